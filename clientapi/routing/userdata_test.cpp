// Black-box tests of the routes of per-user and ephemeral data: typing,
// receipts, to-device messages, account data, read markers, tags and the
// key routes, over the real room server and user API on both engines.
// What goes to the EDU server and the key server is recorded by stand-ins;
// account-data notices are read from the client-data topic.

#include <gtest/gtest.h>

#include "clientapi/routing/rooms_fixture_test.h"
#include "keyserver/keyserver.h"

namespace korvalin::clientapi::routing {
namespace {

using namespace routing::testing;
namespace ks = keyserver::api;

class UserDataRoutesTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    hs = std::make_unique<RoomsHomeserver>(GetParam());
    alice = hs->Register("alice");
    bob = hs->Register("bob");
    room = hs->CreateRoom(alice, R"({"preset":"public_chat"})");
    hs->Join(bob, room);
  }
  // The client-data notices so far, as (key, value).
  std::vector<std::pair<std::string, std::string>> Notices() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : hs->clientDataLog.Sent()) out.emplace_back(m.key, m.value);
    return out;
  }

  std::unique_ptr<RoomsHomeserver> hs;
  std::string alice, bob, room;
};

// ---- Typing, receipts, to-device ----

TEST_P(UserDataRoutesTest, TypingNotices) {
  std::string carol = hs->Register("carol");
  const std::string path = "/rooms/" + room + "/typing/";
  // Another user's state is refused before membership is looked at.
  ExpectError(hs->Do("PUT", path + "@alice:test.local", R"({"typing":true})", carol), 403, "M_FORBIDDEN",
              "Cannot set another user's typing state");
  ExpectError(hs->Do("PUT", path + "@carol:test.local", R"({"typing":true})", carol), 403, "M_FORBIDDEN",
              "user does not belong to room");
  EXPECT_EQ(hs->Do("PUT", path + "@bob:test.local", R"({"typing":true,"timeout":30000})", bob).body, "{}");
  EXPECT_EQ(hs->Do("PUT", path + "@bob:test.local", R"({"typing":false})", bob).body, "{}");
  ASSERT_EQ(hs->edu.typing.size(), 2u);
  const auto& on = hs->edu.typing[0];
  EXPECT_EQ(on.UserID, hs->UserID("bob"));
  EXPECT_EQ(on.RoomID, room);
  EXPECT_TRUE(on.Typing);
  EXPECT_EQ(on.TimeoutMS, 30000);
  EXPECT_GT(on.OriginServerTS, 0u);
  EXPECT_FALSE(hs->edu.typing[1].Typing);
  EXPECT_EQ(hs->edu.typing[1].TimeoutMS, 0);

  hs->edu.fail = NewError("log down");
  ExpectError(hs->Do("PUT", path + "@bob:test.local", R"({"typing":true})", bob), 500, "M_UNKNOWN",
              "Internal Server Error");
}

TEST_P(UserDataRoutesTest, Receipts) {
  std::string event = hs->Send(alice, room);
  std::string carol = hs->Register("carol");
  auto receipt = [&](const std::string& token, const std::string& type) {
    return hs->Do("POST", "/rooms/" + room + "/receipt/" + type + "/" + event, "", token);
  };
  auto other = receipt(bob, "m.foo");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, R"({"message":"receipt type must be m.read not 'm.foo'"})");
  // Only members say what they have read.
  ExpectError(receipt(carol, "m.read"), 403, "M_FORBIDDEN", "user does not belong to room");
  EXPECT_TRUE(hs->edu.receipts.empty());

  EXPECT_EQ(receipt(bob, "m.read").body, "{}");
  EXPECT_EQ(receipt(alice, "m.read").body, "{}");
  ASSERT_EQ(hs->edu.receipts.size(), 2u);
  const auto& r = hs->edu.receipts[0];
  EXPECT_EQ(r.UserID, hs->UserID("bob"));
  EXPECT_EQ(r.RoomID, room);
  EXPECT_EQ(r.EventID, event);
  EXPECT_EQ(r.Type, "m.read");
  EXPECT_EQ(r.Timestamp, 1'700'000'000'000u);
  EXPECT_EQ(hs->edu.receipts[1].UserID, hs->UserID("alice"));
}

TEST_P(UserDataRoutesTest, ToDeviceMessagesOncePerTokenAndTransaction) {
  const std::string body = R"({"messages":{"@bob:test.local":{"DEV1":{"a":1},"*":{"b":2}},"@zed:far":{"X":{}}}})";
  for (const std::string prefix : {"/_matrix/client/r0", "/_matrix/client/unstable"}) {
    SCOPED_TRACE(prefix);
    hs->edu.toDevice.clear();
    const std::string path = prefix + "/sendToDevice/m.room_key_request/txn-" + prefix.substr(16);
    EXPECT_EQ(hs->Do("PUT", path, body, alice).body, "{}");
    ASSERT_EQ(hs->edu.toDevice.size(), 3u);
    std::set<std::tuple<std::string, std::string, std::string>> sent;
    for (const auto& m : hs->edu.toDevice) {
      EXPECT_EQ(m.SendToDeviceEvent.Sender, hs->UserID("alice"));
      EXPECT_EQ(m.SendToDeviceEvent.Type, "m.room_key_request");
      sent.insert({m.UserID, m.DeviceID, m.SendToDeviceEvent.Content.Text()});
    }
    EXPECT_EQ(sent,
              (std::set<std::tuple<std::string, std::string, std::string>>{{"@bob:test.local", "DEV1", R"({"a":1})"},
                                                                           {"@bob:test.local", "*", R"({"b":2})"},
                                                                           {"@zed:far", "X", "{}"}}));
    // The same transaction again sends nothing; another login sends again.
    EXPECT_EQ(hs->Do("PUT", path, body, alice).body, "{}");
    EXPECT_EQ(hs->edu.toDevice.size(), 3u);
    auto login = hs->Do("POST", "/login", R"({"type":"m.login.password","user":"alice","password":"password123"})");
    EXPECT_EQ(hs->Do("PUT", path, body, login.Str("access_token")).body, "{}");
    EXPECT_EQ(hs->edu.toDevice.size(), 6u);
  }
  hs->edu.toDevice.clear();
  EXPECT_EQ(hs->Do("PUT", "/sendToDevice/m.x/empty", R"({"messages":{}})", alice).body, "{}");
  EXPECT_TRUE(hs->edu.toDevice.empty());
  // A failure is not remembered: the retry sends.
  hs->edu.fail = NewError("log down");
  ExpectError(hs->Do("PUT", "/sendToDevice/m.x/retry", body, alice), 500, "M_UNKNOWN", "Internal Server Error");
  hs->edu.fail = Error();
  EXPECT_EQ(hs->Do("PUT", "/sendToDevice/m.x/retry", body, alice).body, "{}");
  EXPECT_EQ(hs->edu.toDevice.size(), 3u);
}

// ---- Account data, read markers and tags ----

TEST_P(UserDataRoutesTest, AccountDataRoundTrips) {
  const std::string global = "/user/@alice:test.local/account_data/";
  const std::string inRoom = "/user/@alice:test.local/rooms/" + room + "/account_data/";
  EXPECT_EQ(hs->Do("PUT", global + "org.example.number", "42", alice).body, "{}");
  EXPECT_EQ(hs->Do("PUT", inRoom + "org.example.pref", R"({"colour":"teal"})", alice).body, "{}");
  EXPECT_EQ(hs->Do("GET", global + "org.example.number", "", alice).body, "42");
  EXPECT_EQ(hs->Do("GET", inRoom + "org.example.pref", "", alice).body, R"({"colour":"teal"})");
  EXPECT_EQ(Notices(), (std::vector<std::pair<std::string, std::string>>{
                           {"@alice:test.local", R"({"room_id":"","type":"org.example.number"})"},
                           {"@alice:test.local", R"({"room_id":")" + room + R"(","type":"org.example.pref"})"}}));

  struct Case {
    std::string method, path, body, token;
    int status;
    std::string errcode, error;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", global + "org.example.never", "", alice, 404, "M_NOT_FOUND", "data not found"},
           {"GET", inRoom + "org.example.number", "", alice, 404, "M_NOT_FOUND", "data not found"},
           {"GET", global + "org.example.number", "", bob, 403, "M_FORBIDDEN",
            "userID does not match the current user"},
           {"PUT", global + "org.example.x", "1", bob, 403, "M_FORBIDDEN", "userID does not match the current user"},
           {"PUT", global + "org.example.x", "", alice, 400, "M_NOT_JSON", "Content not JSON"},
           {"PUT", global + "org.example.x", "{nope", alice, 400, "M_BAD_JSON", "Bad JSON content"},
           {"PUT", inRoom + "m.fully_read", R"({"event_id":"$x"})", alice, 403, "M_FORBIDDEN",
            "Unable to set read marker"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    ExpectError(hs->Do(c.method, c.path, c.body, c.token), c.status, c.errcode, c.error);
  }
  EXPECT_EQ(Notices().size(), 2u) << "a refused write announces nothing";

  // The data stays stored when its notice cannot be published.
  hs->clientDataLog.fail = NewError("log down");
  ExpectError(hs->Do("PUT", global + "org.example.number", "43", alice), 500, "M_UNKNOWN", "Internal Server Error");
  EXPECT_EQ(hs->Do("GET", global + "org.example.number", "", alice).body, "43");
}

TEST_P(UserDataRoutesTest, ReadMarkers) {
  std::string event = hs->Send(alice, room);
  std::string carol = hs->Register("carol");
  const std::string path = "/rooms/" + room + "/read_markers";
  ExpectError(hs->Do("POST", path, R"({"m.fully_read":")" + event + R"("})", carol), 403, "M_FORBIDDEN",
              "user does not belong to room");
  ExpectError(hs->Do("POST", path, R"({"m.read":")" + event + R"("})", bob), 400, "M_BAD_JSON",
              "Missing m.fully_read mandatory field");
  EXPECT_EQ(hs->Do("POST", path, R"({"m.fully_read":")" + event + R"("})", bob).body, "{}");
  EXPECT_TRUE(hs->edu.receipts.empty()) << "no receipt without m.read";
  EXPECT_EQ(hs->Do("POST", path, R"({"m.fully_read":")" + event + R"(","m.read":")" + event + R"("})", bob).body, "{}");
  EXPECT_EQ(hs->Do("GET", "/user/@bob:test.local/rooms/" + room + "/account_data/m.fully_read", "", bob).body,
            R"({"event_id":")" + event + R"("})");
  ASSERT_EQ(hs->edu.receipts.size(), 1u);
  EXPECT_EQ(hs->edu.receipts[0].EventID, event);
  EXPECT_EQ(hs->edu.receipts[0].Type, "m.read");
  EXPECT_EQ(Notices().back(),
            std::make_pair(std::string("@bob:test.local"), R"({"room_id":")" + room + R"(","type":"m.fully_read"})"));
}

TEST_P(UserDataRoutesTest, Tags) {
  const std::string tags = "/user/@alice:test.local/rooms/" + room + "/tags";
  EXPECT_EQ(hs->Do("GET", tags, "", alice).body, R"({"tags":null})");
  EXPECT_EQ(hs->Do("PUT", tags + "/u.work", R"({"order":0.25})", alice).body, "{}");
  EXPECT_EQ(hs->Do("PUT", tags + "/u.work", R"({"order":0.1,"colour":"red"})", alice).body, "{}");
  EXPECT_EQ(hs->Do("PUT", tags + "/m.favourite", "{}", alice).body, "{}");
  EXPECT_EQ(hs->Do("GET", tags, "", alice).json, json::parse(R"({"tags":{"m.favourite":{},"u.work":{"order":0.1}}})"));
  size_t notices = Notices().size();
  EXPECT_EQ(hs->Do("DELETE", tags + "/u.none", "", alice).body, "{}");
  EXPECT_EQ(Notices().size(), notices) << "deleting an absent tag changes nothing";
  EXPECT_EQ(hs->Do("DELETE", tags + "/u.work", "", alice).body, "{}");
  EXPECT_EQ(hs->Do("GET", tags, "", alice).body, R"({"tags":{"m.favourite":{}}})");
  EXPECT_EQ(Notices().size(), notices + 1);
  EXPECT_EQ(Notices().back().second, R"({"room_id":")" + room + R"(","type":"m.tag"})");

  ExpectError(hs->Do("GET", tags, "", bob), 403, "M_FORBIDDEN", "Cannot retrieve another user's tags");
  ExpectError(hs->Do("PUT", tags + "/x", "{}", bob), 403, "M_FORBIDDEN", "Cannot modify another user's tags");
  ExpectError(hs->Do("DELETE", tags + "/x", "", bob), 403, "M_FORBIDDEN", "Cannot modify another user's tags");
  // A tag is stored even when its notice fails.
  hs->clientDataLog.fail = NewError("log down");
  EXPECT_EQ(hs->Do("PUT", tags + "/u.late", "{}", alice).body, "{}");
  EXPECT_TRUE(hs->Do("GET", tags, "", alice).json.at("tags").as_object().contains("u.late"));
}

// ---- Keys ----

TEST_P(UserDataRoutesTest, KeyUploads) {
  std::string device(hs->Do("GET", "/devices", "", alice).json.at("devices").at(0).at("device_id").as_string());
  hs->keys.upload.OneTimeKeyCounts = {{hs->UserID("alice"), device, {{"signed_curve25519", 2}}}};
  auto up = hs->Do("POST", "/keys/upload/IGNORED",
                   R"({"device_keys":{"user_id":"@alice:test.local","device_id":")" + device +
                       R"(","keys":{}},"one_time_keys":{"signed_curve25519:A":{"key":"k"},"curve25519:B":"b"}})",
                   alice);
  EXPECT_EQ(up.body, R"({"one_time_key_counts":{"signed_curve25519":2}})");
  ASSERT_EQ(hs->keys.uploads.size(), 1u);
  const auto& req = hs->keys.uploads[0];
  EXPECT_EQ(req.UserID, hs->UserID("alice"));
  EXPECT_EQ(req.DeviceID, device);
  ASSERT_EQ(req.DeviceKeys.size(), 1u);
  EXPECT_EQ(req.DeviceKeys[0].DeviceID, device);
  ASSERT_TRUE(req.DeviceKeys[0].KeyJSON);
  EXPECT_EQ(json::parse(*req.DeviceKeys[0].KeyJSON).at("device_id").as_string(), device);
  ASSERT_EQ(req.OneTimeKeys.size(), 1u);
  EXPECT_EQ(req.OneTimeKeys[0].KeyJSON, (std::map<std::string, std::string>{
                                            {"curve25519:B", R"("b")"}, {"signed_curve25519:A", R"({"key":"k"})"}}));

  // Neither part: the key server is still asked, for the counts.
  hs->keys.upload = {};
  EXPECT_EQ(hs->Do("POST", "/keys/upload", "{}", alice).body, R"({"one_time_key_counts":{}})");
  EXPECT_TRUE(hs->keys.uploads.back().DeviceKeys.empty() && hs->keys.uploads.back().OneTimeKeys.empty());

  // Keys naming another device are the key server's to refuse.
  hs->keys.upload.KeyErrors["@alice:test.local"][device] = ks::KeyError{"device ID mismatch"};
  auto refused = hs->Do("POST", "/keys/upload", R"({"device_keys":{"device_id":"OTHER"}})", alice);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json, json::parse(R"({"@alice:test.local":{")" + device + R"(":{"Err":"device ID mismatch"}}})"));
  hs->keys.upload = {};
  hs->keys.upload.Error = ks::KeyError{"store down"};
  ExpectError(hs->Do("POST", "/keys/upload", "{}", alice), 500, "M_UNKNOWN", "Internal Server Error");
}

TEST_P(UserDataRoutesTest, KeyQueriesAndClaims) {
  hs->keys.query.DeviceKeys["@bob:test.local"]["D"] = R"({"device_id":"D"})";
  hs->keys.query.Failures["far.away"] = json::object{{"message", "timed out"}};
  auto q = hs->Do("POST", "/keys/query", R"({"device_keys":{"@bob:test.local":[],"@zed:far.away":["Z"]},"token":"t"})",
                  alice);
  EXPECT_EQ(q.json, json::parse(R"({"device_keys":{"@bob:test.local":{"D":{"device_id":"D"}}},)"
                                R"("failures":{"far.away":{"message":"timed out"}}})"));
  ASSERT_EQ(hs->keys.queries.size(), 1u);
  EXPECT_EQ(hs->keys.queries[0].UserToDevices,
            (std::map<std::string, std::vector<std::string>>{{"@bob:test.local", {}}, {"@zed:far.away", {"Z"}}}));
  EXPECT_EQ(hs->keys.queries[0].Timeout, std::chrono::seconds(10));
  // A failed query is not an answer of no keys.
  hs->keys.query.Error = ks::KeyError{"store down"};
  ExpectError(hs->Do("POST", "/keys/query", R"({"device_keys":{},"timeout":5000})", alice), 500, "M_UNKNOWN",
              "Internal Server Error");
  EXPECT_EQ(hs->keys.queries[1].Timeout, std::chrono::seconds(5));

  hs->keys.claim.OneTimeKeys["@bob:test.local"]["D"]["signed_curve25519:A"] = R"({"key":"k"})";
  auto c = hs->Do("POST", "/keys/claim", R"({"one_time_keys":{"@bob:test.local":{"D":"signed_curve25519"}}})", alice);
  EXPECT_EQ(c.json, json::parse(R"({"one_time_keys":{"@bob:test.local":{"D":{"signed_curve25519:A":{"key":"k"}}}},)"
                                R"("failures":{}})"));
  ASSERT_EQ(hs->keys.claims.size(), 1u);
  EXPECT_EQ(hs->keys.claims[0].OneTimeKeys["@bob:test.local"]["D"], "signed_curve25519");
  EXPECT_EQ(hs->keys.claims[0].Timeout, std::chrono::seconds(10));
  hs->keys.claim.Error = ks::KeyError{"store down"};
  ExpectError(hs->Do("POST", "/keys/claim", R"({"one_time_keys":{},"timeout":5000})", alice), 500, "M_UNKNOWN",
              "Internal Server Error");
  EXPECT_EQ(hs->keys.claims[1].Timeout, std::chrono::seconds(5));
}

// The message log the key server writes its key changes to is the
// process's own, made on first use: its file lives as long as the process.
const korvalin::testing::TempDir& ProcessLogDir() {
  static const korvalin::testing::TempDir* dir = new korvalin::testing::TempDir();
  return *dir;
}

// Uploads, queries and claims through the key server itself, whose own
// check of uploaded device keys is the only one.
TEST_P(UserDataRoutesTest, KeysThroughTheKeyServer) {
  std::shared_ptr<ks::KeyInternalAPI> keyServer;
  korvalin::testing::TempDir dir;
  hs = std::make_unique<RoomsHomeserver>(
      GetParam(),
      [&](config::Korvalin& cfg) {
        cfg.Global.Kafka.Database.ConnectionString = "file:" + ProcessLogDir().File("log.db");
        cfg.KeyServer.Database.ConnectionString =
            config::DataSource(korvalin::testing::NewDatabase(GetParam(), dir, "keyserver"));
        keyServer = keyserver::NewInternalAPI(cfg.KeyServer, nullptr);
      },
      [&](SetupOptions& o) { o.rooms.keyAPI = keyServer.get(); });
  keyServer->SetUserAPI(hs->userAPI.get());
  alice = hs->Register("alice");
  std::string device(hs->Do("GET", "/devices", "", alice).json.at("devices").at(0).at("device_id").as_string());
  const std::string me = hs->UserID("alice");
  const std::string keys = R"({"algorithms":["m.olm.v1.curve25519-aes-sha2"],"device_id":")" + device +
                           R"(","keys":{"curve25519:)" + device + R"(":"k1"},"user_id":")" + me + R"("})";

  auto up = hs->Do("POST", "/keys/upload",
                   R"({"device_keys":)" + keys + R"(,"one_time_keys":{"signed_curve25519:AAA":{"key":"o1"}}})", alice);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json, json::parse(R"({"one_time_key_counts":{"signed_curve25519":1}})"));

  auto q = hs->Do("POST", "/keys/query", R"({"device_keys":{")" + me + R"(":[]}})", alice);
  ASSERT_EQ(q.status, 200) << q.body;
  const auto& mine = q.json.at("device_keys").at(me).at(device);
  EXPECT_EQ(mine.at("keys"), json::parse(R"({"curve25519:)" + device + R"(":"k1"})"));
  EXPECT_EQ(q.json.at("failures"), json::object{});

  auto c = hs->Do("POST", "/keys/claim",
                  R"({"one_time_keys":{")" + me + R"(":{")" + device + R"(":"signed_curve25519"}}})", alice);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.json.at("one_time_keys").at(me).at(device), json::parse(R"({"signed_curve25519:AAA":{"key":"o1"}})"));

  // Keys that name another device are refused by the key server, per
  // device, and nothing of them is stored.
  std::string other = keys;
  for (size_t at = other.find(device); at != std::string::npos; at = other.find(device, at + 5)) {
    other.replace(at, device.size(), "OTHER");
  }
  auto refused = hs->Do("POST", "/keys/upload", R"({"device_keys":)" + other + "}", alice);
  EXPECT_EQ(refused.status, 400) << refused.body;
  ASSERT_TRUE(refused.json.is_object()) << refused.body;
  EXPECT_EQ(refused.json.at(me).at(device).at("Err").as_string(),
            "user_id or device_id mismatch: users: " + me + " - " + me + ", devices: OTHER - " + device);
  q = hs->Do("POST", "/keys/query", R"({"device_keys":{")" + me + R"(":[]}})", alice);
  EXPECT_EQ(q.json.at("device_keys").at(me).at(device).at("keys"),
            json::parse(R"({"curve25519:)" + device + R"(":"k1"})"));
  hs.reset();
}

KV_ENGINE_SUITE(UserDataRoutesTest);

}  // namespace
}  // namespace korvalin::clientapi::routing
