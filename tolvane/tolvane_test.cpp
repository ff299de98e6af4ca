/*
 * Runs the broker against the in-memory store and checks what partition consumers receive, which
 * offsets records get and what the store holds afterwards. A test prepares the store first and
 * builds the broker second, because the broker reads the largest stored offsets once, when it is
 * made; messages seeded later would not move a topic's next offset. Delivery to a live consumer
 * happens inside the send call, so tests may poll a queue without waiting, whereas records from a
 * catch-up task need a blocking read. The store is shared with the broker, so failures can be
 * switched on while it runs.
 */
#include "tolvane/tolvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "internal/log.h"
#include "tolvane/testing/memory_database.h"

namespace korvalin::tolvane {
namespace {

using consumers::Bytes;
using consumers::LogPartitionConsumer;
using consumers::NewestOffset;
using consumers::OldestOffset;
using testing::MemoryDatabase;

// A safety net against hangs, never a condition a test relies on.
constexpr auto kWait = std::chrono::seconds(30);

// The one header lets tests check that headers survive both routes, the live queue and the read
// back from the store. Offset and timestamp are left for the broker to fill in.
ProducerRecord Record(const std::string& topic, const std::string& value) {
  ProducerRecord r;
  r.Topic = topic;
  r.Key = Bytes("key");
  r.Value = Bytes(value);
  r.Headers = {{"h", "1"}};
  return r;
}

// Returns null after a timeout, with the failure already recorded, so callers check the pointer
// before they use it.
ConsumerRecordPtr Next(LogPartitionConsumer& c) {
  auto r = c.Messages().RecvFor(kWait);
  if (!r) ADD_FAILURE() << "no record arrived";
  return r ? *r : nullptr;
}

// Reads offsets [from, to) and checks they come once each, in order.
void ExpectOffsets(LogPartitionConsumer& c, int64_t from, int64_t to) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
  for (int64_t want = from; want < to; ++want) {
    auto r = Next(c);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->Offset, want);
  }
}

// Makes a send fail while its records are being encoded, which is before it joins the topic's
// queue, so the store is never called for it.
class FailingEncoder final : public consumers::Encoder {
 public:
  Result<std::string> Encode() const override { return NewError("cannot encode"); }
};

class BrokerTest : public ::testing::Test {
 protected:
  // EXPECT is used because ASSERT cannot return from a function that yields a value; a failure
  // gives the caller null.
  std::shared_ptr<Tolvane> NewBroker(Options opts = {}) {
    auto t = Tolvane::New(db, opts);
    EXPECT_TRUE(t.ok()) << t.error().Message();
    return t.ok() ? *t : nullptr;
  }
  // Each record is a send call of its own. It is a named variable because the broker takes it by
  // reference and writes its offset and timestamp.
  void Publish(Tolvane& t, const std::string& topic, int n) {
    for (int i = 0; i < n; ++i) {
      auto rec = Record(topic, "x");
      ASSERT_TRUE(t.SendMessage(rec).ok());
    }
  }
  std::shared_ptr<LogPartitionConsumer> Consume(Tolvane& t, const std::string& topic, int64_t offset) {
    auto c = t.ConsumePartition(topic, 0, offset);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  std::shared_ptr<MemoryDatabase> db = std::make_shared<MemoryDatabase>();
};

TEST_F(BrokerTest, OldestOffsetReplaysTheStoreInBoundedPassesThenGoesLive) {
  // Offsets 0 to 2999 take three passes: [0, 1024), [1024, 2048) and [2048, 3000), so the recorded
  // fetch sizes are 1024, 1024 and 952.
  db->Seed("t", 3000);
  auto t = NewBroker();
  auto c = Consume(*t, "t", OldestOffset);
  ExpectOffsets(*c, 0, 3000);
  for (int64_t size : db->FetchSizes()) EXPECT_LE(size, 1024);

  // The catch-up task may not yet have marked the consumer live. If so, the publisher skips it and
  // the task reads offset 3000 from the store; either way it arrives once.
  auto rec = Record("t", "live");
  auto sent = t->SendMessage(rec);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->Offset, 3000);
  auto r = Next(*c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Offset, 3000);
  EXPECT_EQ(r->Value, "live");
  EXPECT_EQ(r->Key, "key");
  EXPECT_EQ(r->Topic, "t");
  EXPECT_EQ(r->Partition, 0);
  ASSERT_EQ(r->Headers.size(), 1u);  // live records keep the producer's headers
  EXPECT_EQ(r->Headers[0].Key, "h");
}

TEST_F(BrokerTest, NewestOffsetGetsOnlyLaterRecords) {
  db->Seed("t", 5);
  auto t = NewBroker();
  // The newest offset resolves to 5, the topic's next offset, so no catch-up task starts and the
  // consumer is live at once.
  auto c = Consume(*t, "t", NewestOffset);
  Publish(*t, "t", 2);
  ExpectOffsets(*c, 5, 7);
  EXPECT_FALSE(c->Messages().TryRecv().has_value());
}

TEST_F(BrokerTest, StalledReaderNeverBlocksPublishingAndLosesNothing) {
  auto t = NewBroker();
  auto stalled = Consume(*t, "t", NewestOffset);
  auto live = Consume(*t, "t", NewestOffset);
  // Offsets 0 to 1023 fill the stalled queue. Offset 1024 no longer fits, which starts a catch-up
  // from 1024; later sends skip this consumer while its task runs.
  for (int i = 0; i < 3000; ++i) {
    auto rec = Record("t", std::to_string(i));
    ASSERT_TRUE(t->SendMessage(rec).ok());
    ASSERT_EQ(live->Messages().TryRecv().value()->Offset, i);  // delivered at once
  }
  // The size stays at the capacity because the catch-up task waits for room in the queue before it
  // adds a record.
  EXPECT_EQ(stalled->Messages().Size(), 1024u);
  for (int64_t want = 0; want < 3000; ++want) {
    auto r = Next(*stalled);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->Offset, want);
    // Past its queue the records come from the store, headers and all.
    ASSERT_EQ(r->Headers.size(), 1u) << want;
    ASSERT_EQ(r->Headers[0].Key, "h");
  }
  Publish(*t, "t", 1);
  ExpectOffsets(*stalled, 3000, 3001);
}

TEST_F(BrokerTest, OneCallOverTwoTopicsGivesConsecutiveOffsetsAndOneTimestamp) {
  db->Seed("a", 5);
  auto t = NewBroker();
  std::vector<ProducerRecord> recs = {Record("a", "a5"), Record("b", "b0"), Record("a", "a6"), Record("b", "b1"),
                                      Record("a", "a7")};
  ASSERT_FALSE(t->SendMessages(recs));
  std::vector<int64_t> offsets;
  for (const auto& r : recs) {
    offsets.push_back(r.Offset);
    EXPECT_EQ(r.Timestamp, recs[0].Timestamp);
    EXPECT_NE(r.Timestamp, consumers::TimePoint{});
  }
  // Topic "a" goes on from 5 and topic "b" starts at 0, so the input order a, b, a, b, a reads 5,
  // 0, 6, 1, 7.
  EXPECT_EQ(offsets, (std::vector<int64_t>{5, 0, 6, 1, 7}));
  auto a = db->Stored("a");
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(*a[6].Value, "a6");
  EXPECT_EQ(a[7].Timestamp, recs[0].Timestamp);
}

TEST_F(BrokerTest, RestartContinuesAfterTheLargestStoredOffset) {
  db->Seed("t", 5);
  auto t = NewBroker();
  // The high water mark is the next offset to be given out: the largest stored one is 4, so it is
  // 5.
  EXPECT_EQ(t->HighWaterMarks(), (std::map<std::string, std::map<int32_t, int64_t>>{{"t", {{0, 5}}}}));
  auto rec = Record("t", "x");
  EXPECT_EQ(t->SendMessage(rec)->Offset, 5);
  auto fresh = Record("new", "x");
  EXPECT_EQ(t->SendMessage(fresh)->Offset, 0);
  auto topics = *t->Topics();
  EXPECT_EQ(std::set<std::string>(topics.begin(), topics.end()), (std::set<std::string>{"t", "new"}));
}

TEST_F(BrokerTest, PartitionsAndUnknownPartition) {
  auto t = NewBroker();
  EXPECT_EQ(*t->Partitions("anything"), std::vector<int32_t>{0});
  auto c = t->ConsumePartition("t", 1, OldestOffset);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "Unknown partition ID 1");
}

TEST_F(BrokerTest, HighWaterMarkOffsetFollowsPublishing) {
  auto t = NewBroker();
  auto c = Consume(*t, "t", NewestOffset);
  EXPECT_EQ(c->HighWaterMarkOffset(), 0);
  EXPECT_EQ(c->Errors(), nullptr);
  Publish(*t, "t", 3);
  EXPECT_EQ(c->HighWaterMarkOffset(), 3);
  EXPECT_EQ(t->HighWaterMarks()["t"][0], 3);
}

TEST_F(BrokerTest, FailedSendUsesNoOffsetAndDeliversNothing) {
  auto t = NewBroker();
  auto c = Consume(*t, "t", NewestOffset);

  // The topic's next offset advances only after the store succeeds, so the failed record's offset
  // 0 is given out again below.
  db->FailNextStores(1);
  auto rec = Record("t", "lost");
  auto failed = t->SendMessage(rec);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "disk full");

  auto bad = Record("t", "x");
  bad.Value = std::make_shared<FailingEncoder>();
  // A group is encoded in full before it is queued, so the good first record is not stored either.
  std::vector<ProducerRecord> batch = {Record("t", "never"), bad};
  EXPECT_EQ(t->SendMessages(batch).Message(), "cannot encode");
  EXPECT_TRUE(db->Stored("t").empty());

  auto ok = Record("t", "kept");
  EXPECT_EQ(t->SendMessage(ok)->Offset, 0);
  auto r = Next(*c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Value, "kept");
  EXPECT_FALSE(c->Messages().TryRecv().has_value());
}

// Sends that come while a store runs go to the next store together, each
// with its own consecutive offsets, in queue order; if that store fails,
// each is stored alone, so that only a send whose own store fails fails.
TEST_F(BrokerTest, SendsQueuedBehindAStoreAreStoredTogether) {
  for (bool groupFails : {false, true}) {
    SCOPED_TRACE(groupFails ? "the group's store fails" : "the group is stored");
    // A new store for each round makes offsets start at 0 again.
    db = std::make_shared<MemoryDatabase>();
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    size_t waiting = 0;
    int stores = 0;
    // The hook runs before the store takes its own lock, so it can call FailNextStores, and the
    // failure applies to the very call that is starting.
    db->BeforeStore([&] {
      std::unique_lock lock(mu);
      // The second store is the queued sends' together.
      if (++stores == 2 && groupFails) db->FailNextStores(1);
      // Only the first store waits for the gate; later ones pass straight through.
      if (entered) return;
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    });
    auto t = NewBroker(Options{.OnQueued = [&](size_t n) {
      std::lock_guard lock(mu);
      waiting = n;
      cv.notify_all();
    }});
    auto c = Consume(*t, "t", NewestOffset);

    // The first send holds the store until three more have queued, one,
    // two and three records long.
    std::thread first([&] { Publish(*t, "t", 1); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
    }
    std::vector<std::vector<ProducerRecord>> recs(3);
    std::vector<Error> errs(3);
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i) {
      recs[i].assign(i + 1, Record("t", "s" + std::to_string(i)));
      others.emplace_back([&, i] { errs[i] = t->SendMessages(recs[i]); });
      std::unique_lock lock(mu);
      // Waiting for each send to queue before starting the next fixes the queue order. The first
      // send has already left the queue, so the counts are 1, 2 and 3.
      ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return waiting == size_t(i) + 1; }));
    }
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    first.join();
    for (auto& o : others) o.join();

    for (const Error& e : errs) EXPECT_FALSE(e) << e.Message();
    // The first send stores 1 record and the group 1 + 2 + 3 = 6. When the group fails, its sends
    // follow alone with 1, 2 and 3.
    EXPECT_EQ(db->StoreSizes(), groupFails ? (std::vector<int64_t>{1, 6, 1, 2, 3}) : (std::vector<int64_t>{1, 6}));
    // Offset 0 went to the first send. A failed group store uses up no offsets, so the retries
    // also start at 1.
    int64_t next = 1;
    for (const auto& r : recs) {
      for (const ProducerRecord& rec : r) EXPECT_EQ(rec.Offset, next++);
    }
    ExpectOffsets(*c, 0, 7);
    EXPECT_FALSE(c->Messages().TryRecv().has_value());
    std::vector<Message> stored = db->Stored("t");
    ASSERT_EQ(stored.size(), 7u);
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].Offset, int64_t(i));
      // Index 0 is the first send's record, 1 is "s0", 2 and 3 are "s1", and 4 to 6 are "s2".
      if (i > 0) EXPECT_EQ(*stored[i].Value, i == 1 ? "s0" : i <= 3 ? "s1" : "s2");
    }
  }
}

// A store that throws fails its send; the sends after it are stored.
TEST_F(BrokerTest, AStoreThatThrowsLeavesTheTopicWorking) {
  bool throwOnce = true;
  db->BeforeStore([&] {
    if (std::exchange(throwOnce, false)) throw std::runtime_error("store broke");
  });
  auto t = NewBroker();
  auto c = Consume(*t, "t", NewestOffset);
  auto rec = Record("t", "lost");
  // The exception reaches the thread that ran the store, after the queue has been released for the
  // next send.
  EXPECT_THROW((void)t->SendMessage(rec), std::runtime_error);
  auto next = std::async(std::launch::async, [&] {
    auto ok = Record("t", "kept");
    return t->SendMessage(ok);
  });
  ASSERT_EQ(next.wait_for(kWait), std::future_status::ready) << "the topic stayed blocked";
  auto sent = next.get();
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  // The hook threw before anything was stored or the next offset moved, so this record gets 0.
  EXPECT_EQ(sent->Offset, 0);
  auto r = Next(*c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Value, "kept");
}

// Each topic's group is a separate send, so one call over several topics is not all or nothing.
TEST_F(BrokerTest, FailureInLaterTopicKeepsEarlierGroupsSent) {
  auto t = NewBroker();
  auto bad = Record("b", "x");
  bad.Key = std::make_shared<FailingEncoder>();
  std::vector<ProducerRecord> recs = {Record("a", "a0"), bad};
  // Groups go in no particular order; whichever ran before the failure stays.
  Error err = t->SendMessages(recs);
  EXPECT_EQ(err.Message(), "cannot encode");
  EXPECT_TRUE(db->Stored("b").empty());
  EXPECT_LE(db->Stored("a").size(), 1u);
}

TEST_F(BrokerTest, CatchUpRetriesAFailedStoreRead) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetPlainLogOutput([&](std::string_view l) {
    // Lines are added from the catch-up task's thread, hence the lock.
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  db->Seed("t", 10);
  db->FailNextFetches(2);
  // The short interval replaces the default wait of 10 seconds after each failed read.
  auto t = NewBroker(Options{.RetryInterval = std::chrono::milliseconds(1)});
  auto c = Consume(*t, "t", OldestOffset);
  ExpectOffsets(*c, 0, 10);
  SetPlainLogOutput(nullptr);
  std::lock_guard<std::mutex> g(mu);
  // One line per failed read; the retry asks for the same range, so no offset is skipped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Error reading messages: store unavailable"), std::string::npos) << lines[0];
}

TEST_F(BrokerTest, ConcurrentPublishersAndConsumersSeeEveryOffsetOnceInOrder) {
  auto t = NewBroker();
  auto early = Consume(*t, "t", NewestOffset);
  constexpr int kPublishers = 4, kEach = 1500, kTotal = kPublishers * kEach;
  std::vector<std::thread> pubs;
  for (int p = 0; p < kPublishers; ++p) {
    pubs.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto rec = Record("t", "x");
        ASSERT_TRUE(t->SendMessage(rec).ok());
      }
    });
  }
  // A consumer that joins mid-stream from the start, and one that reads
  // slowly enough to fall behind now and then.
  auto late = Consume(*t, "t", OldestOffset);
  std::thread slow([&] {
    // This consumer joined before any publisher started, when the newest offset was 0, so it too
    // must see all 6000 records.
    for (int64_t want = 0; want < kTotal; ++want) {
      auto r = Next(*early);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(r->Offset, want);
      if (want % 512 == 0) std::this_thread::yield();
    }
  });
  ExpectOffsets(*late, 0, kTotal);
  for (auto& p : pubs) p.join();
  slow.join();
  EXPECT_EQ(late->HighWaterMarkOffset(), kTotal);
}

using BrokerDeathTest = BrokerTest;

TEST_F(BrokerDeathTest, StartBeyondTheEndExitsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The catch-up asks for offsets from 50 up to min(10, 50 + 1024) = 10 and gets nothing. As 50
  // lies past the end, the message adds the stored offset, 50 - 1 = 49, and the process exits with
  // code 1. The blocking receive keeps the statement from finishing before the task gets there.
  EXPECT_EXIT(
      {
        db->Seed("KorvalinOutputRoomEvent", 10);
        auto t = NewBroker();
        auto c = Consume(*t, "KorvalinOutputRoomEvent", 50);
        c->Messages().Recv();  // never returns
      },
      ::testing::ExitedWithCode(1),
      "Corrupt database returned no messages between 50 and 10: topic \"KorvalinOutputRoomEvent\" ends at "
      "offset 10, but a consumer asked to start at offset 50 \\(stored offset 49\\)");
}

}  // namespace
}  // namespace korvalin::tolvane
