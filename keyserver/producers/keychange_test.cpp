/*
 * Tests the key change producer against a fake message log and a real store wrapped so that chosen
 * writes fail. What was sent is read from the fake, what was recorded from the store, and the
 * summary and error lines from captured logs. Together the cases fix the order of sending and
 * recording, the retries and the point at which a run stops.
 */
#include "keyserver/producers/keychange.h"

#include <gtest/gtest.h>

#include "internal/crypto.h"
#include "internal/log.h"
#include "keyserver/internal/fakes_test.h"

namespace korvalin::keyserver::producers {
namespace {

using keyserver::testing::FailingStore;
using korvalin::testing::Engine;

// Gives offsets from 10 on; fails the sends the test names (1-based).
class FakeLog final : public consumers::LogProducer {
 public:
  std::set<int> failSends;
  std::vector<consumers::ProducerRecord> sent;

  Error Close() override { return {}; }
  Result<consumers::SendResult> SendMessage(consumers::ProducerRecord& msg) override {
    // sends_ counts attempts, sent holds successes. With failSends = {2} the second attempt fails
    // and uses up no offset.
    if (failSends.count(++sends_) != 0) return NewError("broker gone");
    // The offset is taken before the push, so the first message gets 10, the next 11. It is
    // written into the caller's record as well as returned.
    msg.Offset = 10 + static_cast<int64_t>(sent.size());
    sent.push_back(msg);
    return consumers::SendResult{0, msg.Offset};
  }
  Error SendMessages(std::span<consumers::ProducerRecord> msgs) override {
    // Stops at the first failure; the messages before it stay in sent.
    for (auto& m : msgs) KV_TRY(SendMessage(m).error());
    return {};
  }

 private:
  int sends_ = 0;
};

api::DeviceMessage Msg(const std::string& user, const std::string& device, std::optional<std::string> keyJSON) {
  api::DeviceMessage m;
  m.UserID = user;
  m.DeviceID = device;
  m.KeyJSON = std::move(keyJSON);
  m.StreamID = 1;
  return m;
}

class KeyChangeTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FailingStore>(keyserver::testing::MustOpenStore(GetParam(), dir_));
    log_ = std::make_shared<FakeLog>();
    producer_.Topic = "KorvalinOutputKeyChangeEvent";
    producer_.Producer = log_;
    producer_.DB = store_;
  }
  // Users with a change after offset from in partition 0, the partition the fake reports. The
  // start is exclusive: Changed(9) includes the message at 10.
  std::vector<std::string> Changed(int64_t from) {
    auto got = store_->KeyChanges(Context::Background(), 0, from, -1);
    EXPECT_TRUE(got.ok());
    return got.ok() ? got->UserIDs : std::vector<std::string>{};
  }
  // Keeps just the summary lines, which ProduceKeyChanges writes after its whole loop has
  // succeeded; an empty result therefore also shows an early return.
  std::vector<LogEntry> Produced(LogCapture& logs) {
    std::vector<LogEntry> out;
    for (const auto& e : logs.Entries()) {
      if (e.message.find("Produced to key change topic 'KorvalinOutputKeyChangeEvent'") != std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }

  korvalin::testing::TempDir dir_;
  std::shared_ptr<FailingStore> store_;
  std::shared_ptr<FakeLog> log_;
  KeyChange producer_;
};

TEST_P(KeyChangeTest, SendsAndRecordsEachDeviceInOrder) {
  LogCapture logs;
  // Three forms of KeyJSON: a text, none at all and an empty text. The last two must stay distinct
  // in the message, as null and "".
  ASSERT_FALSE(producer_.ProduceKeyChanges(
      {Msg("@alice:a", "A1", std::string("{}")), Msg("@alice:a", "A2", std::nullopt), Msg("@bob:a", "B1", "")}));
  ASSERT_EQ(log_->sent.size(), 3u);
  EXPECT_EQ(log_->sent[0].Topic, "KorvalinOutputKeyChangeEvent");
  EXPECT_EQ(*log_->sent[0].Key->Encode(), "@alice:a");
  std::vector<std::string> values;
  for (const auto& m : log_->sent) values.push_back(*m.Value->Encode());
  // The key JSON travels as Base64, so "{}" appears as "e30=".
  EXPECT_EQ(values[0], R"({"UserID":"@alice:a","DeviceID":"A1","DisplayName":"","KeyJSON":")" +
                           crypto::Base64Encode("{}") + R"(","StreamID":1})");
  EXPECT_NE(values[1].find(R"("KeyJSON":null)"), std::string::npos);
  EXPECT_NE(values[2].find(R"("KeyJSON":"")"), std::string::npos);

  // Each message's position is in the key change log.
  auto atTen = store_->KeyChanges(Context::Background(), 0, 9, 10);
  ASSERT_TRUE(atTen.ok());
  EXPECT_EQ(atTen->UserIDs, (std::vector<std::string>{"@alice:a"}));
  // Offset 11 is @alice:a's second device. The range from 11 to 12 leaves it out and takes in 12,
  // so only @bob:a is returned.
  auto atTwelve = store_->KeyChanges(Context::Background(), 0, 11, 12);
  ASSERT_TRUE(atTwelve.ok());
  EXPECT_EQ(atTwelve->UserIDs, (std::vector<std::string>{"@bob:a"}));

  // One line per user.
  auto lines = Produced(logs);
  ASSERT_EQ(lines.size(), 2u);
  std::map<std::string, std::string> counts;
  for (const auto& l : lines) counts[logs.Field(l, "user_id")] = logs.Field(l, "num_key_changes");
  EXPECT_EQ(counts, (std::map<std::string, std::string>{{"@alice:a", "2"}, {"@bob:a", "1"}}));
}

TEST_P(KeyChangeTest, AFailedSendStopsTheRest) {
  LogCapture logs;
  // The second send is @bob:a's: @alice:a stays sent and recorded, and @carol:a is never tried.
  log_->failSends = {2};
  Error err = producer_.ProduceKeyChanges(
      {Msg("@alice:a", "A1", "{}"), Msg("@bob:a", "B1", "{}"), Msg("@carol:a", "C1", "{}")});
  EXPECT_TRUE(err);
  ASSERT_EQ(log_->sent.size(), 1u);
  EXPECT_EQ(Changed(0), (std::vector<std::string>{"@alice:a"}));
  EXPECT_TRUE(Produced(logs).empty());
}

TEST_P(KeyChangeTest, ALogEntryIsWrittenAgainAfterAFailure) {
  // Three failures with four attempts allowed: the last attempt for @alice:a succeeds, and @bob:a
  // is recorded at the first.
  store_->Fail("StoreKeyChange", kStoreKeyChangeAttempts - 1);
  EXPECT_FALSE(producer_.ProduceKeyChanges({Msg("@alice:a", "A1", "{}"), Msg("@bob:a", "B1", "{}")}));
  EXPECT_EQ(log_->sent.size(), 2u);
  EXPECT_EQ(Changed(9).size(), 2u);
}

TEST_P(KeyChangeTest, ALogEntryThatCannotBeWrittenIsReported) {
  LogCapture logs;
  // One failure more than above uses up all four attempts. The error comes back before @bob:a's
  // message is sent, so the call count stays at 4.
  store_->Fail("StoreKeyChange", kStoreKeyChangeAttempts);
  EXPECT_TRUE(producer_.ProduceKeyChanges({Msg("@alice:a", "A1", "{}"), Msg("@bob:a", "B1", "{}")}));
  EXPECT_EQ(store_->Calls("StoreKeyChange"), kStoreKeyChangeAttempts);
  // The message is out; its missing log entry is reported with where it
  // went, and nothing more is sent.
  ASSERT_EQ(log_->sent.size(), 1u);
  EXPECT_TRUE(Changed(0).empty());
  bool reported = false;
  for (const auto& e : logs.Entries()) {
    // The entry must name user, partition and offset, which is what is needed to find the
    // unrecorded message on the topic.
    if (e.level == Level::Error && logs.Field(e, "user_id") == "@alice:a" && logs.Field(e, "partition") == "0" &&
        logs.Field(e, "offset") == "10") {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(Produced(logs).empty());
}

TEST_P(KeyChangeTest, NothingToSend) {
  LogCapture logs;
  // An empty list succeeds without a send or a log line.
  EXPECT_FALSE(producer_.ProduceKeyChanges({}));
  EXPECT_TRUE(log_->sent.empty());
  EXPECT_TRUE(Produced(logs).empty());
  EXPECT_EQ(producer_.DefaultPartition(), 0);
}

// Runs the suite with the store engine as its parameter, which SetUp passes to MustOpenStore.
KV_ENGINE_SUITE(KeyChangeTest);

}  // namespace
}  // namespace korvalin::keyserver::producers
