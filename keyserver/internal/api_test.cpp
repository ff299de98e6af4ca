/*
 * Exercises the key server's component object through its public calls, with the store wrapped so
 * that a named operation can be made to fail, and with fakes for federation, publication, clock
 * and user API. The fixture wires these parts together for a server named "local", so the part of
 * a user ID after the colon decides whether a call stays in the store or goes to a remote server.
 * Tests seed state by an upload or by writing to the store, make a call, then compare the response
 * with what the store holds and what the fakes recorded. WithDisplayName is tested on its own,
 * without the fixture.
 */
#include "keyserver/internal/api.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/json/json.h"
#include "internal/log.h"
#include "keyserver/internal/fakes_test.h"

namespace korvalin::keyserver::internal {
namespace {

using korvalin::testing::Engine;
using namespace keyserver::testing;

namespace json = boost::json;

// The server part matters: "local" equals the name SetUp gives the API, so Alice's keys are
// handled here and Bob's are treated as those of another server.
constexpr const char* kAlice = "@alice:local";
constexpr const char* kBob = "@bob:remote";

// keyJSON has three distinct forms in these tests: nullopt for a device announced without keys, an
// empty string, and the key text itself. The name comes last here although DeviceKeys takes it
// before the key JSON.
api::DeviceKeys Device(const std::string& userID, const std::string& deviceID, std::optional<std::string> keyJSON,
                       const std::string& name = "") {
  return api::DeviceKeys{userID, deviceID, name, std::move(keyJSON)};
}

json::value Parse(const std::string& text) { return json::parse(text); }

// The parameter is the storage engine, so each TEST_P body must hold for every engine the suite is
// instantiated with, including the exact stream IDs and error texts.
class KeyAPITest : public ::testing::TestWithParam<Engine> {
 protected:
  // The order follows the dependencies: the store comes first, the updater needs it, and the API
  // needs both. API and updater share the same store, producer and federation fake, so a failure
  // armed on store_ can hit either of them. The user API is set last because the constructor does
  // not take it.
  void SetUp() override {
    store_ = std::make_shared<FailingStore>(MustOpenStore(GetParam(), dir_));
    updater_ = std::make_shared<DeviceListUpdater>(store_, producer_, fed_, nullptr, clock_);
    ASSERT_FALSE(updater_->Start());
    api_ = std::make_unique<KeyInternalAPI>(store_, "local", fed_, producer_, updater_);
    api_->SetUserAPI(&userAPI_);
  }
  // The API object shares ownership of the updater, so the updater cannot be destroyed until api_
  // has been reset. Both go while the fakes are still members of the fixture.
  void TearDown() override {
    api_.reset();
    updater_.reset();
  }

  // The request is made as Alice's PHONE whatever devices the list names, so a test can pass keys
  // of other devices or users without changing the requester.
  api::PerformUploadKeysResponse Upload(std::vector<api::DeviceKeys> keys, bool onlyNames = false) {
    api::PerformUploadKeysRequest req;
    req.UserID = kAlice;
    req.DeviceID = "PHONE";
    req.DeviceKeys = std::move(keys);
    req.OnlyDisplayNameUpdates = onlyNames;
    api::PerformUploadKeysResponse res;
    api_->PerformUploadKeys(ctx_, req, res);
    return res;
  }
  // Each set names its own user and device, while userID and deviceID describe the request itself.
  // With no sets, the request's IDs are what the counts are looked up by.
  api::PerformUploadKeysResponse UploadOneTimeKeys(std::vector<api::OneTimeKeys> sets,
                                                   const std::string& userID = kAlice,
                                                   const std::string& deviceID = "PHONE") {
    api::PerformUploadKeysRequest req;
    req.UserID = userID;
    req.DeviceID = deviceID;
    req.OneTimeKeys = std::move(sets);
    api::PerformUploadKeysResponse res;
    api_->PerformUploadKeys(ctx_, req, res);
    return res;
  }
  // An empty device list asks for all devices of that user. The timeout concerns the requests to
  // other servers; the long default keeps it out of the way of tests about something else.
  api::QueryKeysResponse Query(std::map<std::string, std::vector<std::string>> users,
                               std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    api::QueryKeysRequest req{std::move(users), timeout};
    api::QueryKeysResponse res;
    api_->QueryKeys(ctx_, req, res);
    return res;
  }
  api::PerformClaimKeysResponse Claim(std::map<std::string, std::map<std::string, std::string>> wanted,
                                      std::chrono::nanoseconds timeout = std::chrono::seconds(10)) {
    api::PerformClaimKeysRequest req{std::move(wanted), timeout};
    api::PerformClaimKeysResponse res;
    api_->PerformClaimKeys(ctx_, req, res);
    return res;
  }
  // Fills in a probe that carries just the two IDs. For a device the store does not know, the
  // tests rely on stream ID 0 and an engaged but empty KeyJSON, so "" does not by itself tell an
  // unknown device from one stored without keys; the stream ID does.
  api::DeviceMessage Stored(const std::string& userID, const std::string& deviceID) {
    std::vector<api::DeviceMessage> probe(1);
    probe[0].UserID = userID;
    probe[0].DeviceID = deviceID;
    EXPECT_FALSE(store_->DeviceKeysJSON(ctx_, probe));
    return probe[0];
  }
  // Writes straight to the store, as if an earlier update had brought the device, so nothing is
  // published or fetched. The device gets stream ID 1, which later updates must name as their
  // predecessor. A failed ASSERT here leaves this helper but not the calling test.
  void StoreRemote(const std::string& userID, const std::string& deviceID, const std::string& keyJSON,
                   const std::string& name = "") {
    api::DeviceMessage m = Device(userID, deviceID, keyJSON, name).WithStreamID(1);
    ASSERT_FALSE(store_->StoreRemoteDeviceKeys(ctx_, {m}, {}));
  }
  // Throws when the key has no "unsigned" member, so a test using this also fails if the member
  // was left out instead of being set to {}.
  static json::value Unsigned(const std::string& keyJSON) { return Parse(keyJSON).at("unsigned"); }

  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  std::shared_ptr<FailingStore> store_;
  std::shared_ptr<RecordingProducer> producer_ = std::make_shared<RecordingProducer>();
  std::shared_ptr<FakeFederationClient> fed_ = std::make_shared<FakeFederationClient>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<DeviceListUpdater> updater_;
  // The API keeps a plain pointer to this object, so it is declared before api_ and therefore
  // outlives it.
  FakeUserAPI userAPI_;
  std::unique_ptr<KeyInternalAPI> api_;
};

// ---------------------------------------------------------------------------
// Upload

TEST_P(KeyAPITest, UploadedDeviceKeysGetStreamIDsAndArePublished) {
  auto res = Upload({Device(kAlice, "PHONE", DeviceKeyJSON(kAlice, "PHONE")),
                     Device(kAlice, "TABLET", DeviceKeyJSON(kAlice, "TABLET"))});
  EXPECT_FALSE(res.Error);
  EXPECT_TRUE(res.KeyErrors.empty());
  // Stream IDs are handed out per stored device in upload order, starting at 1 for the user.
  EXPECT_EQ(Stored(kAlice, "PHONE").StreamID, 1);
  EXPECT_EQ(Stored(kAlice, "TABLET").StreamID, 2);
  auto sent = producer_->Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].StreamID, 1);
  EXPECT_EQ(sent[1].StreamID, 2);

  // The same keys again: a new stream ID, nothing published.
  producer_->Clear();
  Upload({Device(kAlice, "PHONE", DeviceKeyJSON(kAlice, "PHONE"))});
  // IDs 1 and 2 are taken, so storing PHONE again moves it to 3 even though its key JSON is equal.
  // Publication is decided separately, by comparison with the JSON stored before the upload.
  EXPECT_EQ(Stored(kAlice, "PHONE").StreamID, 3);
  EXPECT_TRUE(producer_->Messages().empty());
}

TEST_P(KeyAPITest, DevicesWithoutKeysAreAlwaysPublished) {
  // The second round uploads exactly what the first one stored. For devices with keys that would
  // suppress publication, so this shows that the comparison is not applied to those without.
  for (int round = 0; round < 2; ++round) {
    producer_->Clear();
    Upload({Device(kAlice, "NEW", std::nullopt), Device(kAlice, "EMPTY", std::string())});
    auto sent = producer_->Messages();
    ASSERT_EQ(sent.size(), 2u);
    // The published message keeps the difference between no key JSON, which serializes as null,
    // and an empty one.
    EXPECT_FALSE(sent[0].KeyJSON.has_value());
    EXPECT_EQ(json::serialize(sent[0].ToJSON().at("KeyJSON")), "null");
    EXPECT_EQ(sent[1].KeyJSON, "");
  }
  // The store does not keep that difference: nullopt is read back as an empty string.
  EXPECT_EQ(Stored(kAlice, "NEW").KeyJSON, "");
}

TEST_P(KeyAPITest, UploadChecksTheOwnerInTheKeyJSON) {
  struct Case {
    // The expected text lists the owner from the JSON first and the declared one second. A user_id
    // that is not a string (D3) and JSON that does not parse (D4) both count as an empty ID, which
    // then fails the comparison like a wrong one.
    std::string device, keyJSON, want;
  } cases[] = {
      {"D1", DeviceKeyJSON("@mallory:local", "D1"),
       "user_id or device_id mismatch: users: @mallory:local - @alice:local, devices: D1 - D1"},
      {"D2", DeviceKeyJSON(kAlice, "OTHER"),
       "user_id or device_id mismatch: users: @alice:local - @alice:local, devices: OTHER - D2"},
      {"D3", R"({"user_id": 5, "device_id": "D3"})",
       "user_id or device_id mismatch: users:  - @alice:local, devices: D3 - D3"},
      {"D4", "not json", "user_id or device_id mismatch: users:  - @alice:local, devices:  - D4"},
  };
  // A good device shares the request with the bad ones, to show that a mismatch rejects its own
  // device and not the whole upload.
  std::vector<api::DeviceKeys> keys{Device(kAlice, "GOOD", DeviceKeyJSON(kAlice, "GOOD"))};
  for (const auto& c : cases) keys.push_back(Device(kAlice, c.device, c.keyJSON));
  auto res = Upload(keys);
  EXPECT_FALSE(res.Error);
  for (const auto& c : cases) {
    EXPECT_EQ(res.KeyErrors[kAlice][c.device].Err, c.want);
    EXPECT_EQ(Stored(kAlice, c.device).KeyJSON, "") << c.device;
  }
  // GOOD still gets stream ID 1, and one message goes out for five devices: rejected devices use
  // up no stream ID and are not published.
  EXPECT_EQ(Stored(kAlice, "GOOD").StreamID, 1);
  EXPECT_EQ(producer_->Messages().size(), 1u);
}

TEST_P(KeyAPITest, KeysOfOtherServersAreDroppedSilently) {
  // The second ID has no server part at all, and is dropped in the same way as one naming another
  // server.
  auto res = Upload({Device(kBob, "B1", DeviceKeyJSON(kBob, "B1")), Device("not-a-user", "X", std::nullopt)});
  EXPECT_FALSE(res.Error);
  EXPECT_TRUE(res.KeyErrors.empty());
  // Stream ID 0 shows that the device was not written; the key JSON alone would not prove it.
  EXPECT_EQ(Stored(kBob, "B1").StreamID, 0);
  EXPECT_TRUE(producer_->Messages().empty());
}

TEST_P(KeyAPITest, RenamesArePublishedWithTheNewName) {
  Upload({Device(kAlice, "PHONE", DeviceKeyJSON(kAlice, "PHONE"), "Phone"), Device(kAlice, "BARE", std::nullopt)});
  producer_->Clear();

  // A rename carries no key JSON. With the flag set, the missing JSON must not be taken as a
  // device without keys, or the stored keys would be overwritten.
  auto res = Upload({Device(kAlice, "PHONE", std::nullopt, "New phone")}, true);
  EXPECT_FALSE(res.Error);
  api::DeviceMessage phone = Stored(kAlice, "PHONE");
  EXPECT_EQ(phone.KeyJSON, DeviceKeyJSON(kAlice, "PHONE"));
  EXPECT_EQ(phone.DisplayName, "New phone");
  // PHONE and BARE took 1 and 2, so the rename is stored as 3. The message sent must bear the same
  // ID and the stored key JSON.
  EXPECT_EQ(phone.StreamID, 3);
  auto sent = producer_->Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].DisplayName, "New phone");
  EXPECT_EQ(sent[0].StreamID, 3);
  EXPECT_EQ(sent[0].KeyJSON, phone.KeyJSON);

  // The same name again changes nothing others need to hear of.
  producer_->Clear();
  Upload({Device(kAlice, "PHONE", std::nullopt, "New phone")}, true);
  EXPECT_TRUE(producer_->Messages().empty());

  // A device without keys is published with its empty key JSON.
  Upload({Device(kAlice, "BARE", std::nullopt, "Bare")}, true);
  sent = producer_->Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].KeyJSON, "");
  EXPECT_EQ(sent[0].DisplayName, "Bare");
}

TEST_P(KeyAPITest, UploadFailuresOfTheStore) {
  struct Case {
    const char* op;
    const char* want;
  } cases[] = {
      {"DeviceKeysJSON", "failed to query existing device keys: DeviceKeysJSON failed: disk on fire"},
      {"StoreLocalDeviceKeys", "failed to store device keys: StoreLocalDeviceKeys failed: disk on fire"},
  };
  // Each failure is armed for one call. The first case stops the upload before anything is
  // written, the second at the write itself, and both must end with Error set and nothing
  // published.
  for (const auto& c : cases) {
    producer_->Clear();
    store_->Fail(c.op, 1);
    auto res = Upload({Device(kAlice, "PHONE", DeviceKeyJSON(kAlice, "PHONE"))});
    ASSERT_TRUE(res.Error) << c.op;
    EXPECT_EQ(res.Error->Err, c.want);
    EXPECT_TRUE(producer_->Messages().empty());
  }
  // A publication that fails leaves the keys stored.
  producer_->FailNext(1);
  auto res = Upload({Device(kAlice, "PHONE", DeviceKeyJSON(kAlice, "PHONE"))});
  EXPECT_FALSE(res.Error);
  // ID 1 also proves that neither failed upload above stored the device or used up a stream ID.
  EXPECT_EQ(Stored(kAlice, "PHONE").StreamID, 1);
}

TEST_P(KeyAPITest, OneTimeKeysAndTheirCounts) {
  // The part before the colon is the algorithm, and keys are counted by it: AA and CC make 2 for
  // signed_curve25519, BB makes 1 for curve.
  auto res = UploadOneTimeKeys({{kAlice, "PHONE", {{"signed_curve25519:AA", R"({"key":"a"})"}, {"curve:BB", "{}"}}},
                                {kAlice, "PHONE", {{"signed_curve25519:CC", R"({"key":"c"})"}}}});
  EXPECT_FALSE(res.Error);
  EXPECT_TRUE(res.KeyErrors.empty());
  ASSERT_EQ(res.OneTimeKeyCounts.size(), 2u);
  // There is one entry per uploaded set, even for the same device. The second is taken after both
  // sets are stored, so it holds the totals.
  EXPECT_EQ(res.OneTimeKeyCounts[1].KeyCount, (std::map<std::string, int64_t>{{"curve", 1}, {"signed_curve25519", 2}}));

  // Identical JSON again is fine; other JSON is reported and still stored.
  res = UploadOneTimeKeys({{kAlice, "PHONE", {{"signed_curve25519:AA", R"({"key":"a"})"}}}});
  EXPECT_TRUE(res.KeyErrors.empty());
  res = UploadOneTimeKeys({{kAlice, "PHONE", {{"signed_curve25519:AA", R"({"key":"changed"})"}}}});
  EXPECT_EQ(res.KeyErrors[kAlice]["PHONE"].Err,
            "@alice:local device PHONE: algorithm / key ID signed_curve25519:AA one-time key already exists");
  // The error tells the uploader of the clash, but the later JSON has replaced the earlier one
  // under the same key ID. The count therefore stays at 2 below.
  auto stored = store_->ExistingOneTimeKeys(ctx_, kAlice, "PHONE", {"signed_curve25519:AA"});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->at("signed_curve25519:AA"), R"({"key":"changed"})");

  // A device and no keys: its counts only.
  res = UploadOneTimeKeys({});
  EXPECT_FALSE(res.Error);
  ASSERT_EQ(res.OneTimeKeyCounts.size(), 1u);
  EXPECT_EQ(res.OneTimeKeyCounts[0].KeyCount.at("signed_curve25519"), 2);

  api::QueryOneTimeKeysResponse counts;
  api_->QueryOneTimeKeys(ctx_, {kAlice, "PHONE"}, counts);
  EXPECT_FALSE(counts.Error);
  EXPECT_EQ(counts.Count.KeyCount, (std::map<std::string, int64_t>{{"curve", 1}, {"signed_curve25519", 2}}));
}

TEST_P(KeyAPITest, OneTimeKeyProblems) {
  // A name with no algorithm is refused on its own; the rest is stored.
  auto res = UploadOneTimeKeys({{kAlice, "PHONE", {{"noalgorithm", "{}"}, {"curve:ok", "{}"}}}});
  EXPECT_EQ(res.KeyErrors[kAlice]["PHONE"].Err,
            "@alice:local device PHONE: one-time key name noalgorithm is not algorithm:key_id");
  ASSERT_EQ(res.OneTimeKeyCounts.size(), 1u);
  EXPECT_EQ(res.OneTimeKeyCounts[0].KeyCount, (std::map<std::string, int64_t>{{"curve", 1}}));

  // Without a user ID the counts cannot be looked up for anyone, so the whole request fails
  // through Error instead of an entry in KeyErrors.
  res = UploadOneTimeKeys({}, "", "PHONE");
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Err, "user ID  missing");

  // Failures while checking or storing a set are reported in KeyErrors under its user and device.
  // The failed count further down has no set to belong to and goes to Error.
  store_->Fail("ExistingOneTimeKeys", 1);
  res = UploadOneTimeKeys({{kAlice, "PHONE", {{"curve:x", "{}"}}}});
  EXPECT_EQ(res.KeyErrors[kAlice]["PHONE"].Err,
            "failed to query existing one-time keys: ExistingOneTimeKeys failed: disk on fire");
  store_->Fail("StoreOneTimeKeys", 1);
  res = UploadOneTimeKeys({{kAlice, "PHONE", {{"curve:x", "{}"}}}});
  EXPECT_EQ(res.KeyErrors[kAlice]["PHONE"].Err,
            "@alice:local device PHONE : failed to store one-time keys: StoreOneTimeKeys failed: disk on fire");
  // A set that could not be stored yields no counts, so the client is not told a number that
  // leaves out its upload.
  EXPECT_TRUE(res.OneTimeKeyCounts.empty());
  store_->Fail("OneTimeKeysCount", 1);
  res = UploadOneTimeKeys({});
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Err, "a.DB.OneTimeKeysCount: OneTimeKeysCount failed: disk on fire");
}

// ---------------------------------------------------------------------------
// Query

TEST_P(KeyAPITest, LocalKeysCarryTheirDisplayNames) {
  Upload({Device(kAlice, "NAMED", DeviceKeyJSON(kAlice, "NAMED"), "Stored name"),
          Device(kAlice, "RENAMED", DeviceKeyJSON(kAlice, "RENAMED"), "Old name"),
          Device(kAlice, "SHARED", DeviceKeyJSON(kAlice, "SHARED"), "Alice's"),
          Device(kAlice, "NONAME", DeviceKeyJSON(kAlice, "NONAME")), Device(kAlice, "NOKEYS", std::nullopt)});
  // A non-empty name from the user API replaces the stored one, as for RENAMED. An empty name, as
  // for NAMED, does not erase it.
  userAPI_.devices["RENAMED"] = {"New name", kAlice};
  userAPI_.devices["NAMED"] = {"", kAlice};
  // Device IDs are per user: another user's device of the same ID says
  // nothing about Alice's.
  userAPI_.devices["SHARED"] = {"Mallory's", "@mallory:local"};
  auto res = Query({{kAlice, {}}, {"@carol:local", {}}});
  EXPECT_FALSE(res.Error);
  const auto& alice = res.DeviceKeys[kAlice];
  // Five devices were uploaded but NOKEYS has no key JSON, so it is left out of the answer.
  ASSERT_EQ(alice.size(), 4u);
  EXPECT_EQ(Unsigned(alice.at("NAMED")), Parse(R"({"device_display_name":"Stored name"})"));
  EXPECT_EQ(Unsigned(alice.at("RENAMED")), Parse(R"({"device_display_name":"New name"})"));
  EXPECT_EQ(Unsigned(alice.at("SHARED")), Parse(R"({"device_display_name":"Alice's"})"));
  EXPECT_EQ(Unsigned(alice.at("NONAME")), Parse("{}"));
  EXPECT_EQ(Parse(alice.at("NONAME")).at("device_id"), "NONAME");
  // A local user without keys is answered with an empty map.
  ASSERT_EQ(res.DeviceKeys.count("@carol:local"), 1u);
  EXPECT_TRUE(res.DeviceKeys["@carol:local"].empty());
  EXPECT_TRUE(fed_->Recorded().queries.empty());

  // Only the listed devices; without the user API's names the stored ones.
  userAPI_.fail = true;
  // NOKEYS is asked for by name here and is still omitted. A failing user API costs the fresh name
  // but not the answer.
  res = Query({{kAlice, {"RENAMED", "NOKEYS"}}});
  ASSERT_EQ(res.DeviceKeys[kAlice].size(), 1u);
  EXPECT_EQ(Unsigned(res.DeviceKeys[kAlice].at("RENAMED")), Parse(R"({"device_display_name":"Old name"})"));
}

TEST_P(KeyAPITest, StoredKeysThatAreNoObjectAreAnsweredAsTheyAre) {
  // Neither text yields a matching user_id and device_id, so an upload through the API would
  // refuse both. They are written to the store directly to reach the query with them.
  std::vector<api::DeviceMessage> odd{Device(kAlice, "ODD", std::string("[1,2]")).WithStreamID(0),
                                      Device(kAlice, "BROKEN", std::string("{nope")).WithStreamID(0)};
  ASSERT_FALSE(store_->StoreLocalDeviceKeys(ctx_, odd));
  auto res = Query({{kAlice, {}}});
  EXPECT_EQ(res.DeviceKeys[kAlice]["ODD"], "[1,2]");
  EXPECT_EQ(res.DeviceKeys[kAlice]["BROKEN"], "{nope");
}

TEST_P(KeyAPITest, AFailedLocalReadEndsTheQuery) {
  // Bob's device could be answered from the store, so its absence below shows that the local
  // failure ended the query before any remote user was looked at.
  StoreRemote(kBob, "B1", DeviceKeyJSON(kBob, "B1"));
  store_->Fail("DeviceKeysForUser", 1);
  auto res = Query({{kAlice, {}}, {kBob, {"B1"}}});
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Err, "failed to query local device keys: DeviceKeysForUser failed: disk on fire");
  EXPECT_EQ(res.DeviceKeys.count(kBob), 0u);
  EXPECT_TRUE(fed_->Recorded().queries.empty());
}

TEST_P(KeyAPITest, RemoteDevicesAllStoredAreAnsweredFromTheStore) {
  StoreRemote(kBob, "B1", DeviceKeyJSON(kBob, "B1"), "Bob's phone");
  StoreRemote(kBob, "B2", DeviceKeyJSON(kBob, "B2"));
  auto res = Query({{kBob, {"B1", "B2"}}});
  EXPECT_TRUE(res.Failures.empty());
  ASSERT_EQ(res.DeviceKeys[kBob].size(), 2u);
  EXPECT_EQ(Unsigned(res.DeviceKeys[kBob]["B1"]), Parse(R"({"device_display_name":"Bob's phone"})"));
  EXPECT_TRUE(fed_->Recorded().queries.empty());
}

TEST_P(KeyAPITest, MissingRemoteDevicesAreAskedOfTheirServerInOneRequest) {
  const std::string carol = "@carol:remote";
  // One of Bob's two requested devices is stored. That does not satisfy the request, so Bob goes
  // to his server with both IDs, B1 included.
  StoreRemote(kBob, "B1", DeviceKeyJSON(kBob, "B1"));
  hollowmere::RespQueryKeys answer;
  hollowmere::DeviceKeys b1;
  b1.UserID = kBob;
  b1.DeviceID = "B1";
  b1.Keys["curve25519:B1"] = "fresh";
  answer.DeviceKeys[kBob]["B1"] = b1;
  answer.DeviceKeys[carol]["C1"] = b1;
  answer.DeviceKeys["@eve:elsewhere"]["E1"] = b1;  // not asked of this server
  fed_->queryAnswers.emplace("remote", answer);
  // Bob and Carol share a server, so their lists travel in one request to "remote".
  auto res = Query({{kBob, {"B1", "B9"}}, {carol, {"C1"}}});
  auto queries = fed_->Recorded().queries;
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].first, "remote");
  EXPECT_EQ(queries[0].second,
            (std::map<std::string, std::vector<std::string>>{{kBob, {"B1", "B9"}}, {carol, {"C1"}}}));
  EXPECT_TRUE(res.Failures.empty());
  // The server's copy of B1 wins over the stored one, recognisable by the "fresh" key.
  EXPECT_EQ(Parse(res.DeviceKeys[kBob]["B1"]), b1.ToJSON());
  EXPECT_EQ(res.DeviceKeys[carol].size(), 1u);
  EXPECT_EQ(res.DeviceKeys.count("@eve:elsewhere"), 0u);
}

TEST_P(KeyAPITest, AllRemoteDevicesRefreshTheListFirst) {
  hollowmere::RespUserDevice d;
  d.DeviceID = "B1";
  d.DisplayName = "Bob's phone";
  d.Keys.UserID = kBob;
  d.Keys.DeviceID = "B1";
  // The device list is what a refresh fetches. Once it is stored, the query is answered from the
  // store, so no key query is recorded and the name from the list appears in "unsigned".
  fed_->userDevices.emplace(kBob, hollowmere::RespUserDevices{kBob, 5, {d}});
  auto res = Query({{kBob, {}}});
  EXPECT_EQ(fed_->Recorded().devices.size(), 1u);
  EXPECT_TRUE(fed_->Recorded().queries.empty());
  ASSERT_EQ(res.DeviceKeys[kBob].size(), 1u);
  EXPECT_EQ(Unsigned(res.DeviceKeys[kBob]["B1"]), Parse(R"({"device_display_name":"Bob's phone"})"));

  // When the refresh brings nothing, the server is asked directly.
  const std::string dave = "@dave:remote";
  // This refresh succeeds with a list of no devices, which leaves the store with nothing to answer
  // from.
  fed_->Set([&](FakeFederationClient& f) { f.userDevices.emplace(dave, hollowmere::RespUserDevices{dave, 1, {}}); });
  res = Query({{dave, {}}});
  auto queries = fed_->Recorded().queries;
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].second, (std::map<std::string, std::vector<std::string>>{{dave, {}}}));
  // No query answer was prepared for "remote", so the direct request fails and the server is
  // listed.
  EXPECT_EQ(res.Failures.count("remote"), 1u);
}

TEST_P(KeyAPITest, AFailingServerIsListedAndItsUsersAnsweredFromTheStore) {
  StoreRemote(kBob, "B1", DeviceKeyJSON(kBob, "B1"));
  // B2 is missing from the store, so Bob's server has to be asked. When it fails, a partial answer
  // is accepted and the stored B1 is returned alone.
  auto res = Query({{kBob, {"B1", "B2"}}, {"@zed:gone", {"Z1"}}});
  EXPECT_EQ(res.Failures["remote"], Parse(R"({"message":"server unreachable"})"));
  EXPECT_EQ(res.Failures["gone"], Parse(R"({"message":"server unreachable"})"));
  ASSERT_EQ(res.DeviceKeys[kBob].size(), 1u);
  // A remote user about whom nothing is known gets no entry at all, unlike a local user without
  // keys, who gets an empty map.
  EXPECT_EQ(res.DeviceKeys.count("@zed:gone"), 0u);
  EXPECT_FALSE(res.Error);
}

TEST_P(KeyAPITest, ATimeoutOfZeroFailsEveryServerAsked) {
  // The deadline has passed before any server can reply. Each server must still appear in
  // Failures, so that the caller can tell a timeout from a user without keys.
  auto res = Query({{kBob, {"B1"}}, {"@zed:gone", {"Z1"}}}, std::chrono::nanoseconds(0));
  EXPECT_EQ(res.Failures.size(), 2u);
  EXPECT_EQ(res.Failures["remote"].at("message"), "context deadline exceeded");
  auto claimed = Claim({{kBob, {{"B1", "curve"}}}, {"@zed:gone", {{"Z1", "curve"}}}}, std::chrono::nanoseconds(0));
  EXPECT_EQ(claimed.Failures.size(), 2u);
  EXPECT_TRUE(claimed.OneTimeKeys.empty());
}

// ---------------------------------------------------------------------------
// Claims

TEST_P(KeyAPITest, LocalClaimsTakeOneKeyPerDevice) {
  UploadOneTimeKeys({{kAlice, "PHONE", {{"signed_curve25519:AA", R"({"key":"a"})"}, {"signed_curve25519:BB", "{}"}}}});
  LogCapture logs;
  // TABLET has no one-time keys. It is missing from the answer without causing an error.
  auto res = Claim({{kAlice, {{"PHONE", "signed_curve25519"}, {"TABLET", "signed_curve25519"}}}});
  EXPECT_FALSE(res.Error);
  ASSERT_EQ(res.OneTimeKeys[kAlice].size(), 1u);
  ASSERT_EQ(res.OneTimeKeys[kAlice]["PHONE"].size(), 1u);
  // Which of AA and BB comes first is not fixed, so the test remembers the ID and later checks
  // that the next claim returns a different one.
  std::string first = res.OneTimeKeys[kAlice]["PHONE"].begin()->first;
  bool logged = false;
  for (const auto& e : logs.Entries()) {
    if (e.message == "Claimed local keys") {
      logged = logs.Field(e, "keys_claimed") == "1" && logs.Field(e, "num_users") == "1";
    }
  }
  EXPECT_TRUE(logged);

  res = Claim({{kAlice, {{"PHONE", "signed_curve25519"}}}});
  ASSERT_EQ(res.OneTimeKeys[kAlice]["PHONE"].size(), 1u);
  EXPECT_NE(res.OneTimeKeys[kAlice]["PHONE"].begin()->first, first);
  res = Claim({{kAlice, {{"PHONE", "signed_curve25519"}}}});
  // Both keys are used up, and the answer holds no entry even for the user. A claimed key must not
  // be handed out twice.
  EXPECT_TRUE(res.OneTimeKeys.empty());

  store_->Fail("ClaimKeys", 1);
  res = Claim({{kAlice, {{"PHONE", "signed_curve25519"}}}});
  ASSERT_TRUE(res.Error);
  EXPECT_EQ(res.Error->Err, "failed to ClaimKeys locally: ClaimKeys failed: disk on fire");
}

TEST_P(KeyAPITest, RemoteClaimsAreMergedPerServer) {
  hollowmere::RespClaimKeys answer;
  // The spaces in this value are gone in the expected result, because a claimed key is parsed and
  // serialized again. The BAD entry does not parse and is dropped without spoiling AA beside it.
  answer.OneTimeKeys[kBob]["B1"]["signed_curve25519:AA"] = R"({ "key" : "a" })";
  answer.OneTimeKeys[kBob]["B1"]["signed_curve25519:BAD"] = "{not json";
  answer.OneTimeKeys["@eve:elsewhere"]["E1"]["signed_curve25519:EE"] = "{}";
  fed_->claimAnswers.emplace("remote", answer);
  auto res = Claim({{kBob, {{"B1", "signed_curve25519"}}}, {"@zed:gone", {{"Z1", "signed_curve25519"}}}});
  EXPECT_FALSE(res.Error);
  EXPECT_EQ(res.OneTimeKeys[kBob]["B1"],
            (std::map<std::string, std::string>{{"signed_curve25519:AA", R"({"key":"a"})"}}));
  // A server can answer just for the users that were asked of it; Eve's entry is ignored.
  EXPECT_EQ(res.OneTimeKeys.count("@eve:elsewhere"), 0u);
  EXPECT_EQ(res.Failures["gone"], Parse(R"({"message":"server unreachable"})"));
  auto claims = fed_->Recorded().claims;
  // One request went to each of the two servers, the failing one included.
  ASSERT_EQ(claims.size(), 2u);
}

// ---------------------------------------------------------------------------
// The rest

TEST_P(KeyAPITest, DeviceMessagesOfALocalUser) {
  Upload({Device(kAlice, "PHONE", DeviceKeyJSON(kAlice, "PHONE")), Device(kAlice, "GONE", std::nullopt),
          Device(kAlice, "TABLET", DeviceKeyJSON(kAlice, "TABLET"))});
  api::QueryDeviceMessagesResponse res;
  api_->QueryDeviceMessages(ctx_, {kAlice}, res);
  EXPECT_FALSE(res.Error);
  // The devices take stream IDs 1, 2 and 3 in order. The response gives the highest, here
  // TABLET's, while GONE is left out of the list for lack of keys.
  EXPECT_EQ(res.StreamID, 3);
  std::set<std::string> devices;
  for (const auto& d : res.Devices) devices.insert(d.DeviceID);
  EXPECT_EQ(devices, (std::set<std::string>{"PHONE", "TABLET"}));

  api::QueryDeviceMessagesResponse none;
  api_->QueryDeviceMessages(ctx_, {"@nobody:local"}, none);
  EXPECT_EQ(none.StreamID, 0);
  EXPECT_TRUE(none.Devices.empty());

  store_->Fail("DeviceKeysForUser", 1);
  api::QueryDeviceMessagesResponse failed;
  api_->QueryDeviceMessages(ctx_, {kAlice}, failed);
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Err, "failed to query DB for device keys: DeviceKeysForUser failed: disk on fire");
}

TEST_P(KeyAPITest, KeyChangesOfTheDefaultPartition) {
  ASSERT_FALSE(store_->StoreKeyChange(ctx_, 0, 4, kAlice));
  ASSERT_FALSE(store_->StoreKeyChange(ctx_, 0, 6, kBob));
  api::QueryKeyChangesResponse res;
  // Partition -1 is answered as partition 0. The starting offset is exclusive: from 4, Alice's
  // change at 4 is not repeated and Bob's at 6 is returned, with 6 as the offset to go on from.
  // The final -1 does not cut the range short.
  api_->QueryKeyChanges(ctx_, {-1, 4, -1}, res);
  EXPECT_FALSE(res.Error);
  EXPECT_EQ(res.Partition, 0);
  EXPECT_EQ(res.Offset, 6);
  EXPECT_EQ(res.UserIDs, (std::vector<std::string>{kBob}));

  store_->Fail("KeyChanges", 1);
  api::QueryKeyChangesResponse failed;
  api_->QueryKeyChanges(ctx_, {0, 0, -1}, failed);
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Err, "KeyChanges failed: disk on fire");
  EXPECT_EQ(failed.Offset, 0);
}

TEST_P(KeyAPITest, DeviceListUpdatesReachTheUpdater) {
  StoreRemote(kBob, "B1", "{}");
  api::InputDeviceListUpdateRequest req;
  req.Event.UserID = kBob;
  req.Event.DeviceID = "B1";
  req.Event.StreamID = 2;
  // The stored device is at stream ID 1, so naming 1 as predecessor leaves no gap and the update
  // can be applied directly. The second event continues the chain with 2 as predecessor of 3.
  req.Event.PrevID = std::vector<int64_t>{1};
  req.Event.Keys = DeviceKeyJSON(kBob, "B1");
  api::InputDeviceListUpdateResponse res;
  api_->InputDeviceListUpdate(ctx_, req, res);
  EXPECT_FALSE(res.Error);
  // Read right after the call, so the update must be stored by the time InputDeviceListUpdate
  // returns.
  EXPECT_EQ(Stored(kBob, "B1").StreamID, 2);

  store_->Fail("StoreRemoteDeviceKeys", 1);
  req.Event.StreamID = 3;
  req.Event.PrevID = std::vector<int64_t>{2};
  api::InputDeviceListUpdateResponse failed;
  api_->InputDeviceListUpdate(ctx_, req, failed);
  ASSERT_TRUE(failed.Error);
  EXPECT_EQ(failed.Error->Err,
            "failed to update device list: failed to store remote device keys for @bob:remote (B1): "
            "StoreRemoteDeviceKeys failed: disk on fire");
}

TEST_P(KeyAPITest, TheLaterUserAPIIsAsked) {
  Upload({Device(kAlice, "PHONE", DeviceKeyJSON(kAlice, "PHONE"))});
  FakeUserAPI second;
  second.devices["PHONE"] = {"From the second", kAlice};
  userAPI_.devices["PHONE"] = {"From the first", kAlice};
  // SetUp has already set a user API. Setting another replaces it, and the next query has to use
  // the new one.
  api_->SetUserAPI(&second);
  auto res = Query({{kAlice, {}}});
  EXPECT_EQ(Unsigned(res.DeviceKeys[kAlice]["PHONE"]), Parse(R"({"device_display_name":"From the second"})"));
}

// Google Test runs TEST_P bodies for an instantiated suite; the plain TEST below needs no engine
// and stands apart.
KV_ENGINE_SUITE(KeyAPITest);

// An existing "unsigned" value is replaced where it stands: in the first case "old" disappears
// while "a" and "z" keep their places. Without one, the member is inserted just before the closing
// brace, after any space already there, with a comma unless the object is empty. Input that is not
// one complete JSON object, including an object followed by other text, must come back byte for
// byte.
TEST(WithDisplayNameTest, SetsUnsignedInPlace) {
  struct Case {
    std::string in, name, want;
  } cases[] = {
      {R"({"a":1,"unsigned":{"old":true},"z":2})", "Phone",
       R"({"a":1,"unsigned":{"device_display_name":"Phone"},"z":2})"},
      {R"({"a":1})", "", R"({"a":1,"unsigned":{}})"},
      // An escaped name is the same member.
      {R"({"\u0075nsigned":1})", "", R"({"unsigned":{}})"},
      // Only members of the object itself count; the rest keeps its bytes.
      {R"({ "a" : 1 } )", "", R"({ "a" : 1 ,"unsigned":{}} )"},
      {R"({"a":{"unsigned":1}})", "", R"({"a":{"unsigned":1},"unsigned":{}})"},
      {"{}", "\"Quote\"", R"({"unsigned":{"device_display_name":"\"Quote\""}})"},
      {"[1]", "Phone", "[1]"},
      {"{nope", "Phone", "{nope"},
      {R"({"a":1} trailing)", "Phone", R"({"a":1} trailing)"},
      {R"({"\u0061":"unsigned?", "x": [})", "Phone", R"({"\u0061":"unsigned?", "x": [})"},
      {"", "Phone", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithDisplayName(c.in, c.name), c.want) << c.in;
}

}  // namespace
}  // namespace korvalin::keyserver::internal
