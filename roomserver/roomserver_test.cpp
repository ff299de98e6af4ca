// Building the room server from the process base on both engines.

#include "roomserver/roomserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "internal/log.h"
#include "roomserver/api/output.h"
#include "roomserver/internal/api.h"
#include "roomserver/storage/fixture_test.h"
#include "setup/kafka/kafka.h"
#include "tests/testutil/testutil.h"

namespace korvalin::roomserver {
namespace {

using korvalin::testing::Engine;

// Runs each test once per engine in the suite; GetParam() picks the database and also goes into
// the topic name.
class NewInternalAPITest : public ::testing::TestWithParam<Engine> {
 protected:
  // Takes the defaults and fills in the server's identity, the log, the database and the signing
  // servers. roomserverDSN is used as given, so a test can pass one that cannot be opened.
  config::Korvalin Config(const std::string& roomserverDSN) {
    config::Korvalin cfg = config::Defaults();
    cfg.Global.ServerName = "test";
    cfg.Global.KeyID = "ed25519:1";
    cfg.Global.PrivateKey = storage::testing::Key().private_key;
    // One message log per process: it outlives every test's directory, and
    // each engine's run has topics of its own.
    static korvalin::testing::TempDir logDir;
    cfg.Global.Kafka.TopicPrefix = "Prefix" + korvalin::testing::EngineName(GetParam());
    cfg.Global.Kafka.Database.ConnectionString = config::DataSource("file:" + logDir.File("tolvane.db"));
    cfg.RoomServer.Database.ConnectionString = config::DataSource(roomserverDSN);
    // Listed with b before a, so a list sorted anywhere on the way would fail the order check in
    // the first test.
    cfg.SigningKeyServer.KeyPerspectives = {{"keys.b.example"}, {"keys.a.example"}};
    return cfg;
  }
  korvalin::testing::TempDir dir_;
};

TEST_P(NewInternalAPITest, BuildsTheRoomServerFromTheBase) {
  std::string dsn = korvalin::testing::NewDatabase(GetParam(), dir_);
  ASSERT_FALSE(dsn.empty());
  auto base = setup::TryNewBaseKorvalin(Config(dsn), "Monolith");
  ASSERT_TRUE(base.ok()) << base.error();
  auto rs = NewInternalAPI(**base, nullptr);
  // The fields checked below belong to the concrete type, so the test needs the cast; a null
  // result means that another implementation was built.
  auto* record = dynamic_cast<internal::RoomserverInternalAPI*>(rs.get());
  ASSERT_NE(record, nullptr);

  // No separator between the prefix and the topic's own name.
  const std::string topic = "Prefix" + korvalin::testing::EngineName(GetParam()) + "OutputRoomEvent";
  EXPECT_EQ(record->Inputer->OutputRoomEventTopic, topic);
  // In configuration order: the backfiller prefers these servers.
  EXPECT_EQ(record->PerspectiveServerNames, (std::vector<std::string>{"keys.b.example", "keys.a.example"}));
  EXPECT_EQ(record->ServerName, "test");
  // Compares addresses, not contents: the room server refers to the configuration inside the base,
  // which is why the base has to outlive it.
  EXPECT_EQ(record->Cfg, &(*base)->Cfg.RoomServer);
  ASSERT_NE(record->Producer, nullptr);
  ASSERT_NE(record->Cache, nullptr);

  // The store is open with its tables.
  api::QueryPublishedRoomsResponse published;
  EXPECT_FALSE(rs->QueryPublishedRooms(Context::Background(), {}, published));
  EXPECT_TRUE(published.RoomIDs.empty());
  api::QueryLatestEventsAndStateResponse latest;
  EXPECT_FALSE(rs->QueryLatestEventsAndState(Context::Background(), {"!nowhere:test", {}}, latest));
  EXPECT_FALSE(latest.RoomExists);

  // Events put in come out on the process's message log, in order.
  std::vector<std::string> ids;
  api::InputRoomEventsRequest req;
  // The two events form a chain. The create event is built while ids is empty, so it has no
  // previous or auth events and depth 0 + 1 = 1; the member event then finds one ID in ids, names
  // the create event as both previous and auth event, and gets depth 1 + 1 = 2.
  for (const auto& [type, stateKey, content] : std::vector<std::tuple<std::string, std::string, boost::json::object>>{
           {"m.room.create", "", {{"creator", "@alice:test"}, {"room_version", "6"}}},
           {"m.room.member", "@alice:test", {{"membership", "join"}}}}) {
    auto ev = korvalin::testing::TryBuildEvent(
        {.RoomID = "!log:test",
         .Type = type,
         .StateKey = stateKey,
         .Content = content,
         .Sender = "@alice:test",
         .PrevEvents = ids.empty() ? boost::json::array() : boost::json::array{ids.back()},
         .AuthEvents = ids.empty() ? boost::json::array() : boost::json::array{ids.front()},
         .Depth = static_cast<int64_t>(ids.size()) + 1,
         .Time = std::chrono::system_clock::now()});
    ASSERT_TRUE(ev.ok()) << ev.error();
    ids.push_back(ev->EventID());
    api::InputRoomEvent in;
    in.Kind = api::KindNew;
    in.Event = ev->Headered("6");
    in.AuthEventIDs = ev->AuthEventIDs();
    req.InputRoomEvents.push_back(std::move(in));
  }
  api::InputRoomEventsResponse res;
  rs->InputRoomEvents(Context::Background(), req, res);
  ASSERT_FALSE(res.Err()) << res.Err();

  auto consumer = kafka::SetupConsumerProducer((*base)->Cfg.Global.Kafka).Consumer;
  ASSERT_NE(consumer, nullptr);
  // The events were written before this consumer existed, so it has to read from the oldest
  // offset. The engine-specific topic keeps the other engine's messages out.
  auto partition = consumer->ConsumePartition(topic, 0, consumers::OldestOffset);
  ASSERT_TRUE(partition.ok()) << partition.error();
  std::vector<std::string> got;
  while (got.size() < ids.size()) {
    // Bounds the wait, so a missing message fails the test after 30 seconds instead of blocking
    // it.
    auto msg = (*partition)->Messages().RecvFor(std::chrono::seconds(30));
    ASSERT_TRUE(msg) << "only " << got.size() << " messages on " << topic;
    EXPECT_EQ((*msg)->Key, "!log:test");
    auto out = api::OutputEvent::FromJSON(boost::json::parse((*msg)->Value));
    ASSERT_TRUE(out.ok() && out->NewRoomEvent) << (*msg)->Value;
    got.push_back(out->NewRoomEvent->Event.EventRef().EventID());
  }
  EXPECT_EQ(got, ids);
  (void)(*partition)->Close();
}

TEST_P(NewInternalAPITest, UnopenableDatabaseStopsStartUp) {
  // Both addresses fail at opening: the SQLite file lies in a directory that was not created, and
  // the PostgreSQL address names port 1 with a two-second connection limit.
  const std::string dsn = GetParam() == Engine::SQLite
                              ? "file:" + dir_.File("missing/dir/roomserver.db")
                              : "postgres://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2";
  auto base = setup::TryNewBaseKorvalin(Config(dsn), "Monolith");
  // The base itself must build, which shows that the panic below comes from opening the room
  // server's database.
  ASSERT_TRUE(base.ok()) << base.error();
  // Has to exist before the call, so that it sees the entry logged on the way to the exception.
  LogCapture logs;
  EXPECT_THROW(NewInternalAPI(**base, nullptr), PanicException);
  EXPECT_TRUE(logs.Contains(Level::Panic, "failed to connect to room server db"));
}

KV_ENGINE_SUITE(NewInternalAPITest);

}  // namespace
}  // namespace korvalin::roomserver
