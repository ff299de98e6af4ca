/*
 * Runs DeviceListUpdater over a store of each engine, with a recording producer, a fake federation
 * client and a fake clock around it. The worker and retry tasks are real, so the tests need points
 * to synchronise on: the return of Update, ManualUpdate or Start, which wait for the pass, or the
 * Await calls of the fakes. Where time matters, a test first waits until a task is blocked on the
 * clock and only then advances it. Worker selection is a static function and is tested without an
 * updater.
 */
#include "keyserver/internal/device_list_update.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "federationsender/api/errors.h"
#include "internal/json/json.h"
#include "keyserver/internal/fakes_test.h"

namespace korvalin::keyserver::internal {
namespace {

using korvalin::testing::Engine;
using namespace keyserver::testing;

// The server part, "remote", is the name under which passes, retries and stale lists are looked up
// below.
constexpr const char* kBob = "@bob:remote";

// A different key changes the marshalled key JSON and so counts as a change. The name lies outside
// d.Keys and does not affect that JSON.
hollowmere::RespUserDevice RemoteDevice(const std::string& userID, const std::string& deviceID,
                                        const std::string& key = "k", const std::string& name = "") {
  hollowmere::RespUserDevice d;
  d.DeviceID = deviceID;
  d.DisplayName = name;
  d.Keys.UserID = userID;
  d.Keys.DeviceID = deviceID;
  d.Keys.Algorithms = {"m.olm.v1.curve25519-aes-sha2"};
  d.Keys.Keys["curve25519:" + deviceID] = key;
  return d;
}

// The user ID is given separately from the one the fake is asked about, so a test can build an
// answer about the wrong user.
hollowmere::RespUserDevices Answer(const std::string& userID, int64_t streamID,
                                   std::vector<hollowmere::RespUserDevice> devices) {
  return hollowmere::RespUserDevices{userID, streamID, std::move(devices)};
}

// Marshals the same way as updateDeviceList, which matters because stored and fetched keys are
// compared byte for byte.
std::string KeysOf(const hollowmere::RespUserDevice& d) { return *json::Marshal(d.Keys.ToJSON()); }

// Builds an update for kBob. prev keeps a missing list (nullopt) apart from an empty one, as the
// updater receives both.
hollowmere::DeviceListUpdateEvent Edu(const std::string& deviceID, int64_t streamID,
                                      std::optional<std::vector<int64_t>> prev, bool deleted = false,
                                      const std::string& keys = "") {
  hollowmere::DeviceListUpdateEvent e;
  e.UserID = kBob;
  e.DeviceID = deviceID;
  e.DeviceDisplayName = "Bob's " + deviceID;
  e.StreamID = streamID;
  e.PrevID = std::move(prev);
  e.Deleted = deleted;
  e.Keys = keys;
  return e;
}

// Each test gets its own store, registry, fakes and updater. The updater is not started here, so
// tests of the direct path run without any worker.
class DeviceListUpdaterTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FailingStore>(MustOpenStore(GetParam(), dir_));
    auto counter = RegisterDeviceListUpdateCounter(registry_);
    ASSERT_TRUE(counter.ok());
    counter_ = *counter;
    updater_ = std::make_unique<DeviceListUpdater>(store_, producer_, fed_, counter_, clock_);
  }
  // Ends the updater's tasks while the store, clock and counter they use still exist.
  void TearDown() override { updater_.reset(); }

  // Indexed by device ID. Devices whose keys were deleted do not appear, so a test that needs to
  // see such a row reads it through DeviceKeysJSON.
  std::map<std::string, api::DeviceMessage> Stored(const std::string& userID) {
    auto got = store_->DeviceKeysForUser(ctx_, userID, {});
    EXPECT_TRUE(got.ok());
    std::map<std::string, api::DeviceMessage> out;
    if (got.ok()) {
      for (auto& k : *got) out[k.DeviceID] = k;
    }
    return out;
  }
  std::vector<std::string> Stale(const std::string& server) {
    auto got = store_->StaleDeviceLists(ctx_, {server});
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::vector<std::string>{};
  }
  void StoreRemote(std::vector<api::DeviceMessage> keys) {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE expects success here and
    // throughout the tests.
    ASSERT_FALSE(store_->StoreRemoteDeviceKeys(ctx_, keys, {}));
  }
  static api::DeviceMessage Remote(const std::string& deviceID, const std::string& keyJSON, int64_t streamID) {
    api::DeviceMessage m;
    m.UserID = kBob;
    m.DeviceID = deviceID;
    m.KeyJSON = keyJSON;
    m.StreamID = streamID;
    return m;
  }
  // Add returns the existing counter for a known label set and creates one at zero otherwise, so a
  // server without passes reads as 0.
  double Passes(const std::string& server) { return counter_->Add({{"server", server}}).Value(); }

  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  metrics::Registry registry_;
  prometheus::Family<prometheus::Counter>* counter_ = nullptr;
  std::shared_ptr<FailingStore> store_;
  std::shared_ptr<RecordingProducer> producer_ = std::make_shared<RecordingProducer>();
  std::shared_ptr<FakeFederationClient> fed_ = std::make_shared<FakeFederationClient>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<DeviceListUpdater> updater_;
};

TEST_P(DeviceListUpdaterTest, AnUpdateFollowingStoredVersionsIsAppliedAtOnce) {
  StoreRemote({Remote("B1", "{old}", 4), Remote("B2", "{}", 5)});
  // Versions 4 and 5 are each stored once, so both previous IDs are found and the event is applied
  // without a fetch. Start was never called, so Update has to do all of it itself.
  ASSERT_FALSE(updater_->Update(ctx_, Edu("B1", 6, std::vector<int64_t>{4, 5}, false, R"({"new":1})")));
  auto stored = Stored(kBob);
  EXPECT_EQ(stored["B1"].KeyJSON, R"({"new":1})");
  EXPECT_EQ(stored["B1"].StreamID, 6);
  EXPECT_EQ(stored["B1"].DisplayName, "Bob's B1");
  auto sent = producer_->Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].DeviceID, "B1");
  EXPECT_EQ(sent[0].StreamID, 6);
  EXPECT_TRUE(fed_->Recorded().devices.empty());
  EXPECT_TRUE(Stale("remote").empty());
}

TEST_P(DeviceListUpdaterTest, ADeletionFollowingStoredVersionsEmptiesTheKeys) {
  StoreRemote({Remote("B1", "{old}", 4)});
  ASSERT_FALSE(updater_->Update(ctx_, Edu("B1", 5, std::vector<int64_t>{4}, true, R"({"ignored":1})")));
  EXPECT_TRUE(Stored(kBob).empty());
  // The probe starts with stream ID 0 and is filled in place. Getting 5 back with empty key JSON
  // shows that the deleted device keeps a row carrying its version.
  std::vector<api::DeviceMessage> probe{Remote("B1", "", 0)};
  ASSERT_FALSE(store_->DeviceKeysJSON(ctx_, probe));
  EXPECT_EQ(probe[0].KeyJSON, "");
  EXPECT_EQ(probe[0].StreamID, 5);
  auto sent = producer_->Messages();
  ASSERT_EQ(sent.size(), 1u);
  // The event did carry keys, but a deletion is published without them.
  EXPECT_FALSE(sent[0].KeyJSON.has_value());
}

TEST_P(DeviceListUpdaterTest, UnknownPreviousVersionsFetchTheWholeList) {
  ASSERT_FALSE(updater_->Start());
  auto b1 = RemoteDevice(kBob, "B1", "k1", "Phone"), b2 = RemoteDevice(kBob, "B2", "k2");
  fed_->Set([&](FakeFederationClient& f) { f.userDevices.emplace(kBob, Answer(kBob, 9, {b1, b2})); });
  struct Case {
    const char* name;
    std::optional<std::vector<int64_t>> prev;
  } cases[] = {
      {"no previous IDs", std::nullopt},
      {"an empty list", std::vector<int64_t>{}},
      {"IDs the store lacks", std::vector<int64_t>{3}},
      // After a refresh both devices carry 9: one listed 9 counts as two.
      {"a shared refresh ID", std::vector<int64_t>{9}},
  };
  size_t fetches = 0;
  // The store is kept across the cases. Each fetch writes version 9 from the answer, never the
  // event's 10, so the later cases still meet the state they were written for.
  for (const auto& c : cases) {
    producer_->Clear();
    // Returns once the pass over the server has released it.
    ASSERT_FALSE(updater_->Update(ctx_, Edu("B1", 10, c.prev)));
    // Every case has to cause exactly one more fetch, so the running count is raised as part of
    // the comparison.
    EXPECT_EQ(fed_->Recorded().devices.size(), ++fetches) << c.name;
    auto stored = Stored(kBob);
    ASSERT_EQ(stored.size(), 2u) << c.name;
    EXPECT_EQ(stored["B1"].StreamID, 9);
    EXPECT_EQ(stored["B1"].DisplayName, "Phone");
    EXPECT_EQ(stored["B2"].StreamID, 9);
    EXPECT_EQ(stored["B1"].KeyJSON, KeysOf(b1));
    EXPECT_TRUE(Stale("remote").empty()) << c.name;
    // Only the first fetch changed anything.
    EXPECT_EQ(producer_->Messages().size(), fetches == 1 ? 2u : 0u) << c.name;
  }
  EXPECT_EQ(Passes("remote"), static_cast<double>(fetches));
}

TEST_P(DeviceListUpdaterTest, ARefreshDropsVanishedDevicesWithoutPublishingThem) {
  ASSERT_FALSE(updater_->Start());
  auto b1 = RemoteDevice(kBob, "B1", "k1"), b2 = RemoteDevice(kBob, "B2", "changed");
  // B1 already holds the keys the server will send, B2 holds others, and GONE is missing from the
  // answer. Only B2 may be published, although the stream ID of B1 moves from 3 to 4 as well.
  StoreRemote({Remote("B1", KeysOf(b1), 3), Remote("B2", "{old}", 3), Remote("GONE", "{}", 3)});
  fed_->userDevices.emplace(kBob, Answer(kBob, 4, {b1, b2}));
  ASSERT_FALSE(updater_->ManualUpdate(ctx_, "remote", kBob));
  auto stored = Stored(kBob);
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.count("GONE"), 0u);
  auto sent = producer_->Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].DeviceID, "B2");
  EXPECT_EQ(sent[0].StreamID, 4);
}

TEST_P(DeviceListUpdaterTest, AnAnswerAboutSomeoneElseIsNotStored) {
  ASSERT_FALSE(updater_->Start());
  // Asked about Bob, the fake answers about another user of the same server. Neither user may gain
  // a device, and Bob's list has to stay stale.
  fed_->userDevices.emplace(kBob, Answer("@mallory:remote", 4, {RemoteDevice("@mallory:remote", "M1")}));
  ASSERT_FALSE(updater_->ManualUpdate(ctx_, "remote", kBob));
  EXPECT_TRUE(Stored(kBob).empty());
  EXPECT_TRUE(Stored("@mallory:remote").empty());
  EXPECT_EQ(Stale("remote"), (std::vector<std::string>{kBob}));
  // No failure, so nothing brings the server back by itself.
  EXPECT_FALSE(updater_->RetryAt("remote").has_value());
}

TEST_P(DeviceListUpdaterTest, AFailedFetchBringsTheServerBackAfterItsWait) {
  using federationsender::api::FederationClientError;
  struct Case {
    const char* name;
    Error err;
    Clock::duration wait;
  } cases[] = {
      {"plain error", NewError("connection refused"), std::chrono::hours(1)},
      {"retry after", MakeError<FederationClientError>("busy", std::chrono::minutes(5), false),
       std::chrono::minutes(5)},
      {"blacklisted", MakeError<FederationClientError>("dead", std::chrono::nanoseconds(0), true),
       std::chrono::hours(8)},
      {"neither", MakeError<FederationClientError>("meh", std::chrono::nanoseconds(0), false), std::chrono::seconds(2)},
  };
  // Store, client and updater are new for each case, so no stale mark or retry time carries over.
  // The clock is shared and keeps moving forward, which is why the wait is measured from a fresh
  // reading.
  for (const auto& c : cases) {
    korvalin::testing::TempDir dir;
    auto store = std::make_shared<FailingStore>(MustOpenStore(GetParam(), dir));
    auto fed = std::make_shared<FakeFederationClient>();
    fed->userDevices.emplace(kBob, c.err);
    DeviceListUpdater updater(store, producer_, fed, nullptr, clock_);
    ASSERT_FALSE(updater.Start());
    // The fake clock moves only when advanced, so the wait can be compared exactly rather than
    // within a tolerance.
    Clock::time_point before = clock_->Steady();
    ASSERT_FALSE(updater.ManualUpdate(ctx_, "remote", kBob));
    auto stale = store->StaleDeviceLists(ctx_, {"remote"});
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(*stale, (std::vector<std::string>{kBob})) << c.name;
    auto at = updater.RetryAt("remote");
    ASSERT_TRUE(at.has_value()) << c.name;
    EXPECT_EQ(*at - before, c.wait) << c.name;

    // At its time the server is not due yet; a second later the retry
    // task (its worker's, started by the failed pass) queues it again.
    clock_->AwaitWaiters(kRetryTick);
    // Now equals the due time, and the strict comparison in runRetries keeps the entry.
    clock_->Advance(c.wait);
    // Once the retry task is waiting for its next tick again, it has finished looking at the map,
    // so the check below cannot run too early.
    clock_->AwaitWaiters(kRetryTick);
    EXPECT_TRUE(updater.RetryAt("remote").has_value()) << c.name;
    clock_->Advance(kRetryTick);
    // The first fetch came from ManualUpdate; the second can only come from the retry.
    fed->AwaitDeviceFetches(2);
  }
}

TEST_P(DeviceListUpdaterTest, WaitersOfOnePassAreReleasedTogether) {
  ASSERT_FALSE(updater_->Start());
  const std::string carol = "@carol:remote";
  fed_->userDevices.emplace(kBob, Answer(kBob, 1, {RemoteDevice(kBob, "B1")}));
  fed_->userDevices.emplace(carol, Answer(carol, 1, {RemoteDevice(carol, "C1")}));
  // Marked directly in the store and after Start, so nothing queues the server on Carol's behalf.
  // Her list is fetched only because the pass for Bob loads all stale users of the server.
  ASSERT_FALSE(store_->MarkDeviceListStale(ctx_, carol, true));
  ASSERT_FALSE(updater_->ManualUpdate(ctx_, "remote", kBob));
  // One pass fetched both stale users of the server.
  auto devices = fed_->Recorded().devices;
  std::set<std::string> fetched;
  for (const auto& [server, user] : devices) fetched.insert(user);
  EXPECT_EQ(fetched, (std::set<std::string>{kBob, carol}));
  EXPECT_EQ(Passes("remote"), 1.0);
  EXPECT_TRUE(Stale("remote").empty());
}

TEST_P(DeviceListUpdaterTest, WaitersGiveUpAfterTenSecondsWhenNoPassLoadsThem) {
  ASSERT_FALSE(updater_->Start());
  // Set after Start, which reads the stale lists itself and would otherwise fail. With the load
  // failing, the pass learns of no users and releases nobody.
  store_->Fail("StaleDeviceLists", -1);
  // ManualUpdate blocks until the clock moves, so it needs its own thread while this one advances
  // the time. Giving up is not an error for the caller.
  std::thread waiter([&] { EXPECT_FALSE(updater_->ManualUpdate(ctx_, "remote", kBob)); });
  // Advancing before the waiter is blocked would leave it waiting for ten seconds that never pass.
  clock_->AwaitWaiters(kNotifyWait);
  clock_->Advance(kNotifyWait);
  waiter.join();
  EXPECT_TRUE(fed_->Recorded().devices.empty());
}

TEST_P(DeviceListUpdaterTest, StartQueuesTheListsLeftStale) {
  const std::string alice = "@alice:one", carol = "@carol:two";
  ASSERT_FALSE(store_->MarkDeviceListStale(ctx_, alice, true));
  ASSERT_FALSE(store_->MarkDeviceListStale(ctx_, carol, true));
  fed_->userDevices.emplace(alice, Answer(alice, 1, {RemoteDevice(alice, "A1")}));
  fed_->userDevices.emplace(carol, Answer(carol, 1, {RemoteDevice(carol, "C1")}));
  // Start waits for each user's pass in turn, so the results can be checked as soon as it returns.
  // The two users live on different servers and therefore need two passes.
  ASSERT_FALSE(updater_->Start());
  EXPECT_EQ(Stored(alice).size(), 1u);
  EXPECT_EQ(Stored(carol).size(), 1u);
  EXPECT_TRUE(Stale("one").empty());
  EXPECT_TRUE(Stale("two").empty());

  // A second updater on the same store shows that a failed load of the stale lists is returned by
  // Start.
  store_->Fail("StaleDeviceLists", 1);
  DeviceListUpdater again(store_, producer_, fed_, nullptr, clock_);
  EXPECT_TRUE(again.Start());
}

TEST_P(DeviceListUpdaterTest, FailuresOfTheStoreReachTheCaller) {
  struct Case {
    const char* op;
    hollowmere::DeviceListUpdateEvent edu;
    const char* prefix;
  } cases[] = {
      {"PrevIDsExists", Edu("B1", 2, std::vector<int64_t>{1}), "failed to check prev IDs exist for @bob:remote (B1): "},
      {"StoreRemoteDeviceKeys", Edu("B1", 2, std::vector<int64_t>{1}),
       "failed to store remote device keys for @bob:remote (B1): "},
      {"MarkDeviceListStale", Edu("B1", 2, std::nullopt), "failed to mark device list for @bob:remote as stale: "},
  };
  // Stored version 1 makes the previous ID of the first two cases known, which leads them to the
  // direct path. The third has no previous IDs and reaches the stale mark instead.
  StoreRemote({Remote("B1", "{}", 1)});
  for (const auto& c : cases) {
    store_->Fail(c.op, 1);
    Error err = updater_->Update(ctx_, c.edu);
    ASSERT_TRUE(err) << c.op;
    // Only the start of the message is compared, since the rest is the text of the underlying
    // error.
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
  }
  producer_->FailNext(1);
  // Version 1 is still a valid predecessor here, because none of the failed calls above replaced
  // it. The store now succeeds, so the error comes from the producer.
  Error err = updater_->Update(ctx_, Edu("B1", 3, std::vector<int64_t>{1}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("failed to produce device key changes for @bob:remote (B1): ", 0), 0u);

  store_->Fail("MarkDeviceListStale", 1);
  err = updater_->ManualUpdate(ctx_, "remote", kBob);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("ManualUpdate: failed to mark device list for @bob:remote as stale: ", 0), 0u);
}

KV_ENGINE_SUITE(DeviceListUpdaterTest);

// The expected values are full hashes reduced by 8: the empty name gives 5, "a" gives 4 and
// "example.org" gives 1. A changed hash would move servers to other workers.
TEST(DeviceListUpdaterWorkerTest, AServerAlwaysMapsToTheSameWorker) {
  // 32-bit FNV-1a of the name, modulo 8.
  struct Case {
    const char* server;
    size_t worker;
  } cases[] = {
      {"", 0x811c9dc5u % 8},
      {"a", 0xe40c292cu % 8},
      {"example.org", 0x2d8e29b1u % 8},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceListUpdater::WorkerFor(c.server), c.worker) << c.server;
}

}  // namespace
}  // namespace korvalin::keyserver::internal
