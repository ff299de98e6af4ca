/*
 * Builds a whole key server on temporary files and checks it from outside. The first test uploads
 * a device key and follows it to the key change topic and back through QueryKeyChanges; the second
 * checks that start-up stops when the store cannot be opened.
 */
#include "keyserver/keyserver.h"

#include <gtest/gtest.h>

#include "internal/consumers/log.h"
#include "internal/crypto.h"
#include "internal/log.h"
#include "keyserver/internal/fakes_test.h"
#include "setup/kafka/kafka.h"

namespace korvalin::keyserver {
namespace {

TEST(NewInternalAPITest, PublishesKeyChangesOnThePrefixedTopic) {
  korvalin::testing::TempDir dir;
  config::Global global;
  global.ServerName = "local";
  global.Kafka.Database.ConnectionString = "file:" + dir.File("log.db");
  config::KeyServer cfg;
  cfg.Matrix = &global;
  cfg.Database.ConnectionString = "file:" + dir.File("keys.db");
  // No federation client is given: the test touches only a local user, so no remote server has to
  // be asked.
  std::shared_ptr<api::KeyInternalAPI> keys = NewInternalAPI(cfg, nullptr);
  // NewInternalAPI registered the metrics already; a second call must hand back the family and not
  // fail.
  ASSERT_NE(RegisterMetrics(), nullptr);

  api::PerformUploadKeysRequest req;
  req.UserID = "@alice:local";
  req.DeviceID = "PHONE";
  req.DeviceKeys.push_back({"@alice:local", "PHONE", "", testing::DeviceKeyJSON("@alice:local", "PHONE")});
  api::PerformUploadKeysResponse res;
  keys->PerformUploadKeys(Context::Background(), req, res);
  ASSERT_FALSE(res.Error) << res.Error->Err;

  // A second consumer on the same log database reads what the server's own producer wrote.
  auto log = kafka::SetupConsumerProducer(global.Kafka);
  auto partition = log.Consumer->ConsumePartition("KorvalinOutputKeyChangeEvent", 0, consumers::OldestOffset);
  ASSERT_TRUE(partition.ok()) << partition.error().Message();
  auto msg = (*partition)->Messages().Recv();
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ((*msg)->Key, "@alice:local");
  auto value = api::DeviceMessage::FromJSON(boost::json::parse((*msg)->Value));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->DeviceID, "PHONE");
  // The upload passes stream ID 0 to the store; the published message carries the first one given
  // to this user.
  EXPECT_EQ(value->StreamID, 1);
  EXPECT_FALSE((*partition)->Close());

  // Its position is what the key change log answers with.
  api::QueryKeyChangesResponse changes;
  keys->QueryKeyChanges(Context::Background(), {-1, -1, -1}, changes);
  EXPECT_EQ(changes.UserIDs, (std::vector<std::string>{"@alice:local"}));
  EXPECT_EQ(changes.Offset, (*msg)->Offset);
}

TEST(NewInternalAPITest, AStoreThatCannotBeOpenedStopsStartUp) {
  korvalin::testing::TempDir dir;
  config::Global global;
  // The message log is set up before the store, so it gets a usable file and the failure can come
  // from the store alone.
  global.Kafka.Database.ConnectionString = "file:" + dir.File("log.db");
  config::KeyServer cfg;
  cfg.Matrix = &global;
  cfg.Database.ConnectionString = "file";
  LogCapture logs;
  // In the tests a panic shows as an exception, which lets the log be examined afterwards.
  EXPECT_THROW(NewInternalAPI(cfg, nullptr), PanicException);
  EXPECT_TRUE(logs.Contains(Level::Panic, "failed to connect to key server database"));
}

}  // namespace
}  // namespace korvalin::keyserver
