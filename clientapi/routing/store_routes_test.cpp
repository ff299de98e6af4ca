// The acceptance flows of the client routes over the user API with its real
// stores, on a real loopback listener.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "clientapi/routing/homeserver_fixture_test.h"
#include "clientapi/threepid/fakeids_test.h"
#include "internal/sqlutil/fixture_test.h"

namespace korvalin::clientapi::routing {
namespace {

using namespace routing::testing;

// Runs a homeserver on SQLite whose one trusted identity server is the fake. GoogleTest builds a
// new fixture for each test, so the tests can all register "alice" without meeting each other's
// accounts.
struct StoreRoutesTest : ::testing::Test {
  StoreRoutesTest()
      : hs([this](config::Korvalin& c) { c.Global.TrustedIDServers = {ids.name}; }, ids.client.get(), Backend::SQLite) {
  }

  // Sorted, so that the order does not depend on the server. A failed request gives an empty list,
  // which the size assertions in the tests then catch.
  std::vector<std::string> DeviceIDs(const std::string& token) {
    auto r = hs.Do("GET", "/_matrix/client/r0/devices", "", token);
    std::vector<std::string> out;
    if (r.status != 200) return out;
    for (const auto& d : r.json.as_object().at("devices").as_array()) {
      out.emplace_back(d.as_object().at("device_id").as_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Builds the "auth" member without outer braces, to be spliced into a larger body. The values
  // are not escaped, so a JSON escape inside the password reaches the server as written.
  std::string Auth(const std::string& user, const std::string& password, const std::string& session = "") {
    return R"("auth":{"type":"m.login.password","session":")" + session + R"(","user":")" + user + R"(","password":")" +
           password + R"("})";
  }

  // Must stay above hs: members are constructed in this order, and the constructor of hs is given
  // the client and name of ids. Destruction runs in reverse, so hs goes first.
  clientapi::testing::FakeIdentityServer ids;
  Homeserver hs;
};

TEST_F(StoreRoutesTest, RegisterLoginLogout) {
  auto challenge = hs.Do("POST", "/_matrix/client/r0/register", R"({"username":"alice","password":"password123"})");
  ASSERT_EQ(challenge.status, 401);
  // Finishes the session opened by the 401. The name is now spelled "Alice", yet the account must
  // come out as "@alice:test.local".
  auto done = hs.Do("POST", "/_matrix/client/r0/register",
                    R"({"username":"Alice","password":"password123","auth":{"type":"m.login.dummy","session":")" +
                        challenge.Str("session") + R"("}})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Str("user_id"), "@alice:test.local");
  EXPECT_EQ(done.Str("access_token").size(), 43u);
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/account/whoami", "", done.Str("access_token")).body,
            R"({"user_id":"@alice:test.local"})");
  // A taken name is answered with 400 even though this request carries no session.
  ExpectError(hs.Do("POST", "/_matrix/client/r0/register",
                    R"({"username":"alice","password":"password123","auth":{"type":"m.login.dummy"}})"),
              400, "M_USER_IN_USE", "Desired user ID is already taken.");
  // The name is compared without regard to case. Note the wording: "User ID" here, "user ID" from
  // the register route.
  ExpectError(hs.Do("GET", "/_matrix/client/r0/register/available?username=ALICE"), 400, "M_USER_IN_USE",
              "Desired User ID is already taken.");
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/register/available?username=bob").body, R"({"available":true})");

  // A guest gets an account in one request, with no 401 round first.
  auto guest = hs.Do("POST", "/_matrix/client/r0/register?kind=guest", "{}");
  ASSERT_EQ(guest.status, 200) << guest.body;
  EXPECT_EQ(hs.Whoami(guest.Str("access_token")), 200);

  ExpectError(hs.Do("POST", "/_matrix/client/r0/login", R"({"user":"alice","password":"wrong-password"})"), 403,
              "M_FORBIDDEN", "username or password was incorrect, or the account does not exist");
  auto byID = hs.Do("POST", "/_matrix/client/r0/login",
                    R"({"identifier":{"type":"m.id.user","user":"@alice:test.local"},"password":"password123"})");
  ASSERT_EQ(byID.status, 200) << byID.body;
  std::string t1 = byID.Str("access_token"), t2 = hs.LoginToken("alice");
  // A plain logout ends just the token that made it, so t2 must survive. logout/all then ends the
  // others too, including the token from the registration.
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/logout", "{}", t1).status, 200);
  EXPECT_EQ(hs.Whoami(t1), 401);
  EXPECT_EQ(hs.Whoami(t2), 200);
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/logout/all", "{}", t2).status, 200);
  EXPECT_EQ(hs.Whoami(t2), 401);
  EXPECT_EQ(hs.Whoami(done.Str("access_token")), 401);
}

TEST_F(StoreRoutesTest, PasswordChangeAndOpenID) {
  std::string token = hs.Register("alice");
  std::string other = hs.LoginToken("alice");
  const std::string path = "/_matrix/client/r0/account/password";
  // The credentials come with the first request, so there is no 401 challenge to answer.
  EXPECT_EQ(
      hs.Do("POST", path, R"({"new_password":"newpassword1",)" + Auth("alice", "password123") + "}", token).status,
      200);
  // Changing the password logs out the account's other devices but keeps the one that asked for
  // the change.
  EXPECT_EQ(hs.Whoami(other), 401);
  EXPECT_EQ(hs.Whoami(token), 200);
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/login", R"({"user":"alice","password":"password123"})").status, 403);
  EXPECT_EQ(hs.LoginToken("alice", "newpassword1").size(), 43u);

  auto openid = hs.Do("POST", "/_matrix/client/r0/user/@alice:test.local/openid/request_token", "{}", token);
  ASSERT_EQ(openid.status, 200);
  int64_t expires = openid.json.as_object().at("expires_in").as_int64();
  // A range rather than an exact value, with ten seconds of slack below 3600.
  EXPECT_GE(expires, 3590);
  EXPECT_LE(expires, 3600);
}

TEST_F(StoreRoutesTest, DevicesAndWhois) {
  std::string token = hs.Register("alice");
  std::string second = hs.LoginToken("alice");
  std::vector<std::string> ids2 = DeviceIDs(token);
  // One device from the registration and one from the login.
  ASSERT_EQ(ids2.size(), 2u);
  // Choosing the device ID at login gives the later requests a known path; this is the account's
  // third device.
  std::string mine =
      hs.Do("POST", "/_matrix/client/r0/login", R"({"user":"alice","password":"password123","device_id":"PHONE"})")
          .Str("access_token");
  EXPECT_EQ(hs.Do("PUT", "/_matrix/client/r0/devices/PHONE", R"({"display_name":"phone"})", token).status, 200);
  // An update without "display_name" must leave the name alone, which the next GET confirms.
  EXPECT_EQ(hs.Do("PUT", "/_matrix/client/r0/devices/PHONE", "{}", token).status, 200);
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/devices/PHONE", "", token).Str("display_name"), "phone");
  // Device IDs are case-sensitive: "phone" is not "PHONE".
  ExpectError(hs.Do("GET", "/_matrix/client/r0/devices/phone", "", token), 404, "M_NOT_FOUND", "Unknown device");
  // An unknown device is a 404 for both methods, but PUT carries M_FORBIDDEN where GET carries
  // M_NOT_FOUND.
  ExpectError(hs.Do("PUT", "/_matrix/client/r0/devices/NOSUCH", "{}", token), 404, "M_FORBIDDEN",
              "device does not exist");

  auto whois = hs.Do("GET", "/_matrix/client/r0/admin/whois/@alice:test.local", "", token);
  ASSERT_EQ(whois.status, 200);
  EXPECT_EQ(whois.json.as_object().at("devices").as_object().size(), 3u);

  // Deletion needs the password again: the first request yields a session, and the second repeats
  // it with the credentials.
  auto challenge = hs.Do("DELETE", "/_matrix/client/r0/devices/PHONE", "{}", token);
  ASSERT_EQ(challenge.status, 401);
  EXPECT_EQ(hs.Do("DELETE", "/_matrix/client/r0/devices/PHONE",
                  "{" + Auth("alice", "password123", challenge.Str("session")) + "}", token)
                .status,
            200);
  EXPECT_EQ(hs.Whoami(mine), 401);

  // An empty list must delete nothing, rather than being taken as all devices.
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/delete_devices", R"({"devices":[],)" + Auth("alice", "password123") + "}",
                  token)
                .status,
            200);
  EXPECT_EQ(hs.Whoami(second), 200);
  std::vector<std::string> left = DeviceIDs(token);
  ASSERT_EQ(left.size(), 2u);
  // The list includes the device that sends the request, so its own token must stop working along
  // with the second one.
  EXPECT_EQ(
      hs.Do("POST", "/_matrix/client/r0/delete_devices",
            R"({"devices":[")" + left[0] + R"(",")" + left[1] + R"("],)" + Auth("alice", "password123") + "}", token)
          .status,
      200);
  EXPECT_EQ(hs.Whoami(second), 401);
  EXPECT_EQ(hs.Whoami(token), 401);
}

TEST_F(StoreRoutesTest, Deactivation) {
  std::string token = hs.Register("alice");
  hs.Register("bob");
  const std::string path = "/_matrix/client/r0/account/deactivate";
  auto challenge = hs.Do("POST", path, "{}", token);
  ASSERT_EQ(challenge.status, 401);
  // Bob's password is correct, but it must not confirm an action on alice's account. The same
  // session is used again below, so a failed attempt must not spoil it.
  EXPECT_EQ(hs.Do("POST", path, "{" + Auth("bob", "password123", challenge.Str("session")) + "}", token).status, 401);
  EXPECT_EQ(hs.Whoami(token), 200);
  EXPECT_EQ(hs.Do("POST", path, "{" + Auth("alice", "password123", challenge.Str("session")) + "}", token).body, "{}");
  ExpectError(hs.Do("GET", "/_matrix/client/r0/account/whoami", "", token), 401, "M_UNKNOWN_TOKEN", "Unknown token");
  // A deactivated account answers a login just as a wrong password does, so the reply does not
  // reveal the deactivation.
  ExpectError(hs.Do("POST", "/_matrix/client/r0/login", R"({"user":"alice","password":"password123"})"), 403,
              "M_FORBIDDEN", "username or password was incorrect, or the account does not exist");
  // Bob's account must be untouched by his failed attempt and by alice's deactivation.
  EXPECT_EQ(hs.LoginToken("bob").size(), 43u);
}

// A password holding a NUL byte is a bad request wherever a password is set,
// and never matches anything (bcrypt would read only the part before it).
TEST_F(StoreRoutesTest, PasswordsWithANULByte) {
  std::string token = hs.Register("alice");
  // In a raw string the escape stays as six characters; the server's JSON parser turns it into the
  // NUL byte. A real NUL in the body would be invalid JSON instead.
  const std::string nul = R"(password123\u0000tail)";
  const std::string noNUL = "'password' must not contain a NUL character";
  struct Case {
    const char* name;
    std::string path, body, token;
    int status;
    std::string errcode, error;
  };
  // The first two cases set a password and get 400. The last two offer one for comparison and get
  // the same 403 as any wrong password.
  const std::vector<Case> cases = {
      {"registration", "/_matrix/client/r0/register",
       R"({"username":"bob","password":")" + nul + R"(","auth":{"type":"m.login.dummy"}})", "", 400, "M_BAD_JSON",
       noNUL},
      {"new password", "/_matrix/client/r0/account/password",
       R"({"new_password":")" + nul + R"(",)" + Auth("alice", "password123") + "}", token, 400, "M_BAD_JSON", noNUL},
      {"login", "/_matrix/client/r0/login", R"({"user":"alice","password":")" + nul + R"("})", "", 403, "M_FORBIDDEN",
       "username or password was incorrect, or the account does not exist"},
      {"password stage", "/_matrix/client/r0/account/password",
       R"({"new_password":"newpassword1",)" + Auth("alice", nul) + "}", token, 403, "M_FORBIDDEN",
       "username or password was incorrect, or the account does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(hs.Do("POST", c.path, c.body, c.token), c.status, c.errcode, c.error);
  }
  // Nothing changed: bob does not exist, alice keeps her password and token.
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/register/available?username=bob").body, R"({"available":true})");
  EXPECT_EQ(hs.Whoami(token), 200);
  EXPECT_EQ(hs.LoginToken("alice").size(), 43u);
}

TEST_F(StoreRoutesTest, ThirdPartyIdentifiers) {
  std::string alice = hs.Register("alice");
  std::string bob = hs.Register("bob");
  // Both users present the same session at the identity server, so both claim the same address;
  // publish becomes the "bind" flag.
  auto bind = [&](const std::string& token, bool publish) {
    return hs.Do("POST", "/_matrix/client/r0/account/3pid",
                 R"({"threePidCreds":{"sid":"sid1","id_server":")" + ids.name + R"(","client_secret":"sec"},"bind":)" +
                     (publish ? "true" : "false") + "}",
                 token);
  };
  EXPECT_EQ(bind(alice, true).status, 200);
  EXPECT_EQ(ids.Calls("3pid/bind"), 1);
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/account/3pid", "", alice).body,
            R"({"threepids":[{"address":"a@b.c","medium":"email"}]})");
  ExpectError(bind(bob, true), 400, "M_THREEPID_IN_USE", "This third-party identifier is already in use");
  // Still one call: bob's request must be refused before the identity server is asked to bind
  // anything.
  EXPECT_EQ(ids.Calls("3pid/bind"), 1);
  // An address that belongs to an account cannot be used to start another registration by email.
  ExpectError(hs.Do("POST", "/_matrix/client/r0/register/email/requestToken",
                    R"({"id_server":")" + ids.name + R"(","client_secret":"s","email":"a@b.c","send_attempt":1})"),
              400, "M_THREEPID_IN_USE", "This third-party identifier is already in use");
  const std::string del = "/_matrix/client/unstable/account/3pid/delete";
  // Only the owner may remove an address: bob gets 403 and the entry stays, so that alice's own
  // request can still succeed.
  EXPECT_EQ(hs.Do("POST", del, R"({"address":"a@b.c","medium":"email"})", bob).status, 403);
  EXPECT_EQ(hs.Do("POST", del, R"({"address":"a@b.c","medium":"email"})", alice).status, 200);
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/account/3pid", "", alice).body, R"({"threepids":[]})");
}

// Registrations without a username, all at once: each gets a number of its
// own and a working login, on both engines.
class RegisterTest : public ::testing::TestWithParam<korvalin::testing::Engine> {
 protected:
  // The test parameter picks the database engine. These tests need neither a configuration change
  // nor an identity server, hence the two null arguments.
  Homeserver hs{nullptr, nullptr,
                GetParam() == korvalin::testing::Engine::SQLite ? Backend::SQLite : Backend::Postgres};
};

TEST_P(RegisterTest, ConcurrentRegistrationsWithoutAUsernameGetDistinctLocalparts) {
  constexpr int kN = 12;
  // Sized in advance so that each thread writes an element of its own and the vector never
  // reallocates; this is why no lock is needed.
  std::vector<Resp> answers(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      answers[i] =
          hs.Do("POST", "/_matrix/client/r0/register", R"({"password":"password123","auth":{"type":"m.login.dummy"}})");
    });
  }
  // The answers may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  std::set<std::string> users;
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    users.insert(a.Str("user_id"));
    EXPECT_EQ(hs.Whoami(a.Str("access_token")), 200);
  }
  // The set drops duplicates, so 12 entries prove that no number was given out twice.
  EXPECT_EQ(users.size(), static_cast<size_t>(kN));
  // A numbered account logs in with its password and is named after itself.
  const std::string first = *users.begin();
  // Cuts the localpart out of the user ID: in "@7:test.local" the colon is at index 2, so one
  // character is taken from index 1, giving "7".
  const std::string localpart = first.substr(1, first.find(':') - 1);
  EXPECT_EQ(hs.LoginToken(localpart).size(), 43u);
  auto profile = hs.accountStore->GetProfileByLocalpart(Context::Background(), localpart);
  ASSERT_TRUE(profile.ok()) << profile.error().Message();
  EXPECT_EQ(profile->DisplayName, localpart);
}

// A key server that fails once: the registration answers an error and
// keeps nothing, so the same request succeeds next; a login that fails
// there leaves no device.
TEST_P(RegisterTest, AFailedKeyStepLeavesNothingThatBlocksTheRetry) {
  const std::string path = "/_matrix/client/r0/register";
  const std::string alice = R"({"username":"alice","password":"password123","auth":{"type":"m.login.dummy"}})";
  // Makes the next key upload fail and then lets uploads work again. It has to be set anew before
  // each expected failure.
  hs.keys.failUploads = 1;
  ExpectError(hs.Do("POST", path, alice), 500, "M_UNKNOWN", "Internal Server Error");
  // The failed registration must have released the name, or the retry below would meet
  // M_USER_IN_USE.
  EXPECT_EQ(hs.Do("GET", path + "/available?username=alice").body, R"({"available":true})");
  auto again = hs.Do("POST", path, alice);
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string token = again.Str("access_token");
  EXPECT_EQ(hs.Whoami(token), 200);
  auto profile = hs.accountStore->GetProfileByLocalpart(Context::Background(), "alice");
  ASSERT_TRUE(profile.ok()) << profile.error().Message();
  EXPECT_EQ(profile->DisplayName, "alice");

  // Without a username and as a guest: no account is left behind either.
  hs.keys.failUploads = 1;
  ExpectError(hs.Do("POST", path, R"({"password":"password123","auth":{"type":"m.login.dummy"}})"), 500, "M_UNKNOWN",
              "Internal Server Error");
  hs.keys.failUploads = 1;
  ExpectError(hs.Do("POST", path + "?kind=guest", "{}"), 500, "M_UNKNOWN", "Internal Server Error");
  // Two numbered registrations failed above, so at most these two numbers could have been left
  // behind. A store error counts as not available and fails the check.
  for (const char* numbered : {"1", "2"}) {
    EXPECT_TRUE(hs.accountStore->CheckAccountAvailability(Context::Background(), numbered).value_or(false)) << numbered;
  }

  // Counts alice's devices through the API; a failed request is reported and counts as 0.
  auto devices = [&] {
    auto r = hs.Do("GET", "/_matrix/client/r0/devices", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.json.as_object().at("devices").as_array().size() : 0;
  };
  const std::string login = R"({"type":"m.login.password","user":"alice","password":"password123"})";
  hs.keys.failUploads = 1;
  ExpectError(hs.Do("POST", "/_matrix/client/r0/login", login), 500, "M_UNKNOWN", "Internal Server Error");
  // Just the device from the registration: the failed login must not have added one. The
  // successful login after it brings the count to 2.
  EXPECT_EQ(devices(), 1u);
  ASSERT_EQ(hs.Do("POST", "/_matrix/client/r0/login", login).status, 200);
  EXPECT_EQ(devices(), 2u);
}

// TEST_P bodies run only for the parameters their suite is instantiated with; this line supplies
// the engines.
KV_ENGINE_SUITE(RegisterTest);

}  // namespace
}  // namespace korvalin::clientapi::routing
