// Black-box tests of the client routes: a real listener on loopback, an
// in-memory user API, and a fake reCAPTCHA verifier.
#include <gtest/gtest.h>

#include <atomic>

#include "clientapi/clientapi.h"
#include "clientapi/routing/homeserver_fixture_test.h"
#include "clientapi/routing/routing.h"
#include "clientapi/routing/sharedsecret.h"
#include "clientapi/testing/fakes.h"
#include "clientapi/threepid/fakeids_test.h"
#include "internal/crypto.h"
#include "internal/http/client.h"
#include "internal/http/testserver_test.h"
#include "internal/testing/clock.h"

namespace korvalin::clientapi::routing {
namespace {

using namespace routing::testing;

// Bodies are compared as whole strings, so the order of keys in a response matters as much as the
// values. No request here carries a token, which also pins that these routes answer without a
// login.
TEST(ClientRoutesTest, VersionsAndFixedAnswers) {
  Homeserver hs;
  auto v = hs.Do("GET", "/_matrix/client/versions");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, R"({"versions":["r0.0.1","r0.1.0","r0.2.0","r0.3.0","r0.4.0","r0.5.0","r0.6.1"],)"
                    R"("unstable_features":{"org.matrix.msc2836":true}})");
  // The versions route sits directly under the client prefix. The same name below r0 has to stay
  // unrouted.
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/versions").status, 404);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/_matrix/client/r0/pushrules/", 200,
            R"({"global":{"content":[],"override":[],"room":[],"sender":[],"underride":[]}})"},
           {"PUT", "/_matrix/client/r0/presence/@a:test.local/status", 200, "{}"},
           {"GET", "/_matrix/client/r0/thirdparty/protocols", 200, "{}"},
           {"GET", "/_matrix/client/r0/rooms/!r:s/initialSync", 403,
            R"({"errcode":"M_GUEST_ACCESS_FORBIDDEN","error":"Guest access not implemented"})"},
           {"GET", "/_matrix/client/r0/events", 200, R"({"chunk":[],"start":"","end":""})"},
           {"GET", "/_matrix/client/r0/initialSync", 200, R"({"end":""})"},
           {"GET", "/_matrix/client/r0/login", 200, R"({"flows":[{"type":"m.login.password"}]})"},
       }) {
    // The PUT row needs a JSON body to reach its fixed answer, while the GET rows send none.
    // Adding the path to each expectation names the failing row, and the loop still goes on to the
    // rest.
    auto r = hs.Do(c.method, c.path, c.method == "PUT" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST(ClientRoutesTest, RoutingRules) {
  Homeserver hs;
  std::string token = hs.Register("alice");
  // Methods the table leaves out are not routed.
  EXPECT_EQ(hs.Do("OPTIONS", "/_matrix/client/r0/admin/whois/@alice:test.local").status, 405);
  // A valid token is sent with both of these requests, so a 404 cannot come from the token check.
  // It means that no route matches the path.
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/unstable/createRoom", "{}", token).status, 404);
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/peek/!r:s", "{}", token).status, 404);
  // A bad escape in a path variable stops before the handler.
  auto bad = hs.Do("GET", "/_matrix/client/r0/devices/%zz", "", token);
  // The letter z is not a hex digit, so %zz cannot be decoded. The reply has just a message and no
  // errcode, unlike the Matrix errors checked elsewhere through ExpectError.
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"message":"Internal Server Error"})");
  // Path variables are decoded.
  auto whois = hs.Do("GET", "/_matrix/client/r0/admin/whois/%40alice%3Atest.local", "", token);
  // %40 is '@' and %3A is ':', so the handler sees @alice:test.local. Whois refuses a user other
  // than the token's own, so a 200 proves that the comparison used the decoded value.
  EXPECT_EQ(whois.status, 200) << whois.body;
  // No shared secret: nothing on the admin router.
  EXPECT_EQ(hs.Do("GET", "/_quarnel/admin/v1/register").status, 404);
}

TEST(ClientRoutesTest, AccessTokens) {
  Homeserver hs;
  std::string token = hs.Register("alice");
  EXPECT_EQ(token.size(), 43u);
  auto who = hs.Do("GET", "/_matrix/client/r0/account/whoami", "", token);
  EXPECT_EQ(who.body, R"({"user_id":"@alice:test.local"})");

  struct Case {
    std::string auth, query;
    int status;
    std::string errcode, error;
  };
  // The rows pin how a token is found. The scheme is case-sensitive, so "bearer" fails. A header
  // together with a query token is refused even when both hold the same token, but an empty
  // access_token= counts as absent. A user_id naming somebody else makes an ordinary user's token
  // unknown.
  for (const auto& c : std::vector<Case>{
           {"bearer " + token, "", 401, "M_MISSING_TOKEN", "invalid Authorization header"},
           {"Bearer", "", 401, "M_MISSING_TOKEN", "invalid Authorization header"},
           {"Token " + token, "", 401, "M_MISSING_TOKEN", "invalid Authorization header"},
           {"", "", 401, "M_MISSING_TOKEN", "missing access token"},
           {"Bearer " + token, "access_token=" + token, 401, "M_MISSING_TOKEN",
            "mixing Authorization headers and access_token query parameters"},
           {"Bearer nope", "", 401, "M_UNKNOWN_TOKEN", "Unknown token"},
           {"Bearer " + token, "user_id=@x:test.local", 401, "M_UNKNOWN_TOKEN", "Unknown token"},
           {"", "access_token=" + token, 200, "<none>", "<none>"},
           {"Bearer " + token, "access_token=", 200, "<none>", "<none>"},
       }) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty auth column sends no header at all, which is what separates "missing access token"
    // from "invalid Authorization header". The header is passed by hand, with the token argument
    // left empty, so that malformed values go out unchanged.
    if (!c.auth.empty()) h.push_back({"Authorization", c.auth});
    auto r = hs.Do("GET", "/_matrix/client/r0/account/whoami" + (c.query.empty() ? "" : "?" + c.query), "", "", h);
    SCOPED_TRACE(c.auth + " ? " + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Str("errcode"), c.errcode);
    EXPECT_EQ(r.Str("error"), c.error);
  }
}

// Registration takes two requests: the first has no auth object and gets a 401 carrying a session
// and the stages to pass, and the second repeats the data with a completed stage for that session.
// The later blocks reuse the same server, so they depend on the accounts made before them.
TEST(ClientRoutesTest, RegistrationFlow) {
  Homeserver hs;
  auto challenge = hs.Do("POST", "/_matrix/client/r0/register", R"({"username":"alice","password":"password123"})");
  EXPECT_EQ(challenge.status, 401);
  std::string session = challenge.Str("session");
  EXPECT_EQ(session.size(), 24u);
  auto& o = challenge.json.as_object();
  EXPECT_EQ(boost::json::serialize(o.at("flows")), R"([{"stages":["m.login.dummy"]}])");
  EXPECT_EQ(boost::json::serialize(o.at("completed")), "[]");
  EXPECT_EQ(boost::json::serialize(o.at("params")), "{}");

  // The name now has a capital letter, and the account still becomes @alice. The challenge above
  // must not have reserved the name, or this request would fail with M_USER_IN_USE.
  auto done = hs.Do("POST", "/_matrix/client/r0/register",
                    R"({"username":"Alice","password":"password123","auth":{"type":"m.login.dummy","session":")" +
                        session + R"("}})");
  ASSERT_EQ(done.status, 200) << done.body;
  // Boost.JSON objects keep insertion order, so the collected keys show the order in which the
  // server wrote them, and the comparison fails if that order changes.
  std::vector<std::string> keys;
  for (const auto& kv : done.json.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "access_token", "home_server", "device_id"}));
  EXPECT_EQ(done.Str("user_id"), "@alice:test.local");
  EXPECT_EQ(done.Str("home_server"), "test.local");
  EXPECT_EQ(hs.Whoami(done.Str("access_token")), 200);
  // The session's stages are used up.
  EXPECT_EQ(hs.state->sessions->Size(), 0u);

  // One request is enough when the stage is supplied up front, even without a session. With
  // inhibit_login the reply must hold neither a token nor a device.
  auto inhibited =
      hs.Do("POST", "/_matrix/client/r0/register",
            R"({"username":"carol","password":"password123","inhibit_login":true,"auth":{"type":"m.login.dummy"}})");
  EXPECT_EQ(inhibited.body, R"({"user_id":"@carol:test.local","home_server":"test.local"})");

  auto numeric =
      hs.Do("POST", "/_matrix/client/r0/register", R"({"password":"password123","auth":{"type":"m.login.dummy"}})");
  EXPECT_EQ(numeric.status, 200);
  // A request without a username gets a number as its name. The named accounts alice and carol
  // used up no number, so the first one handed out is 1.
  EXPECT_EQ(numeric.Str("user_id"), "@1:test.local");

  auto available = hs.Do("GET", "/_matrix/client/r0/register/available?username=BOB");
  EXPECT_EQ(available.body, R"({"available":true})");
  // The lookup ignores case, so ALICE collides with the stored alice. The wording "Desired User
  // ID" differs from the "Desired user ID" of the register route; clients see both texts, and each
  // is pinned as it stands.
  ExpectError(hs.Do("GET", "/_matrix/client/r0/register/available?username=ALICE"), 400, "M_USER_IN_USE",
              "Desired User ID is already taken.");
}

TEST(ClientRoutesTest, RegistrationRefusals) {
  Homeserver hs;
  hs.Register("alice");
  // The values are spliced into the JSON without escaping, so a username or password holding a
  // quote or backslash would break the body. The dummy stage is always included, so a refusal
  // comes from validation and not from a missing auth stage.
  auto reg = [&](const std::string& username, const std::string& password, const std::string& extra = "") {
    return hs.Do("POST", "/_matrix/client/r0/register",
                 R"({"username":")" + username + R"(","password":")" + password +
                     R"(","auth":{"type":"m.login.dummy"})" + extra + "}");
  };
  struct Case {
    std::string username, password, errcode, error;
    // The default lets the rows list four strings and still expect 400.
    int status = 400;
  };
  // The lengths sit one past each limit: 255 for a username whose maximum is 254, and 513 for a
  // password whose maximum is 512. A minus sign does not keep "-12" from counting as numeric. An
  // empty password is reported as missing, while "short", with 5 characters, is reported as weak.
  for (const auto& c : std::vector<Case>{
           {"12345", "password123", "M_INVALID_USERNAME", "Numeric user IDs are reserved"},
           {"-12", "password123", "M_INVALID_USERNAME", "Numeric user IDs are reserved"},
           {"_a", "password123", "M_INVALID_USERNAME", "Username cannot start with a '_'"},
           {std::string(255, 'a'), "password123", "M_BAD_JSON", "'username' >254 characters"},
           {"Bad!", "password123", "M_INVALID_USERNAME", "Username can only contain characters a-z, 0-9, or '_-./='"},
           {"newuser", "short", "M_WEAK_PASSWORD", "password too weak: min 8 chars"},
           {"newuser", std::string(513, 'p'), "M_BAD_JSON", "'password' >512 characters"},
           {"newuser", "", "M_BAD_JSON", "missing password"},
           {"alice", "password123", "M_USER_IN_USE", "Desired user ID is already taken."},
       }) {
    // Cutting the trace to 20 characters keeps the rows with very long values readable.
    SCOPED_TRACE(c.username.substr(0, 20) + "/" + c.password.substr(0, 20));
    ExpectError(reg(c.username, c.password), c.status, c.errcode, c.error);
  }
  // The other side of the boundary: 254 characters is still accepted.
  EXPECT_EQ(reg(std::string(254, 'a'), "password123").status, 200);
  ExpectError(hs.Do("POST", "/_matrix/client/r0/register",
                    R"({"username":"x1","password":"password123","auth":{"type":"m.login.magic"}})"),
              501, "M_UNKNOWN", "unknown/unimplemented auth type");
  // Here "tok" is sent as an access token. A token without a registration type is refused outright
  // and is not treated as an ordinary registration that happens to carry one.
  ExpectError(hs.Do("POST", "/_matrix/client/r0/register", R"({"username":"x2","password":"password123"})", "tok"), 400,
              "M_MISSING_ARGUMENT",
              "A known registration type (e.g. m.login.application_service) must be specified if an access_token is "
              "provided");
  // The string "true" is not converted to a boolean; a wrong JSON type is a 400.
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/register", R"({"inhibit_login":"true"})").status, 400);
}

TEST(ClientRoutesTest, RegistrationDisabledStillAllowsGuests) {
  Homeserver hs([](config::Korvalin& c) { c.ClientAPI.RegistrationDisabled = true; });
  ExpectError(hs.Do("POST", "/_matrix/client/r0/register",
                    R"({"username":"alice","password":"password123","auth":{"type":"m.login.dummy"}})"),
              403, "M_FORBIDDEN", "Registration is disabled");
  // With registration disabled, an auth type that is not implemented still answers 501, where the
  // dummy type above gets 403. Moving the disabled check in front of the type check would change
  // this answer.
  ExpectError(
      hs.Do("POST", "/_matrix/client/r0/register",
            R"({"username":"alice","password":"password123","auth":{"type":"org.matrix.login.shared_secret"}})"),
      501, "M_UNKNOWN", "unknown/unimplemented auth type");
  // The kind=guest query selects the guest path, which needs no auth stage. The two refused
  // requests above consumed no number, so the guest becomes user 1.
  auto guest = hs.Do("POST", "/_matrix/client/r0/register?kind=guest", R"({"initial_device_display_name":"g"})");
  ASSERT_EQ(guest.status, 200) << guest.body;
  EXPECT_EQ(guest.Str("user_id"), "@1:test.local");
  EXPECT_EQ(hs.Whoami(guest.Str("access_token")), 200);
}

TEST(ClientRoutesTest, RecaptchaRegistrationAndFallbackPage) {
  // Declared before the homeserver so that it is destroyed after it; the configuration below
  // points at this verifier's URL.
  FakeRecaptcha verifier;
  Homeserver hs([&](config::Korvalin& c) {
    c.ClientAPI.RecaptchaEnabled = true;
    // The key contains a quote on purpose. It must come out as \" in the JSON challenge and as
    // &#34; in the HTML page, so both ways of escaping are tested with one value.
    c.ClientAPI.RecaptchaPublicKey = "site\"key";
    c.ClientAPI.RecaptchaPrivateKey = "secret";
    c.ClientAPI.RecaptchaSiteVerifyAPI = verifier.server.URL("/verify");
  });
  auto reg = [&](const std::string& name, const std::string& auth) {
    return hs.Do("POST", "/_matrix/client/r0/register",
                 R"({"username":")" + name + R"(","password":"password123","auth":)" + auth + "}");
  };
  // An empty auth object counts as no stage at all and brings the challenge. Its params now carry
  // the public key, where a server without captcha sends an empty object.
  auto challenge = reg("alice", "{}");
  EXPECT_EQ(challenge.status, 401);
  EXPECT_EQ(boost::json::serialize(challenge.json.as_object().at("params")),
            R"({"m.login.recaptcha":{"public_key":"site\"key"}})");
  // A missing response and a rejected one share the errcode M_BAD_JSON; the status, 400 or 401,
  // tells them apart.
  ExpectError(reg("alice", R"({"type":"m.login.recaptcha"})"), 400, "M_BAD_JSON", "Captcha response is required");
  ExpectError(reg("alice", R"({"type":"m.login.recaptcha","response":"bad"})"), 401, "M_BAD_JSON",
              "Invalid captcha response. Please try again.");
  EXPECT_EQ(reg("alice", R"({"type":"m.login.recaptcha","response":"good"})").status, 200);
  // The verifier's last request must be the one for the accepted answer just above, so another
  // captcha call placed in between would break this check. The client address is passed on without
  // its port.
  EXPECT_NE(verifier.lastBody.find("remoteip=127.0.0.1&response=good&secret=secret"), std::string::npos)
      << verifier.lastBody;

  // The fallback page.
  const std::string page = "/_matrix/client/r0/auth/m.login.recaptcha/fallback/web";
  // The page is made for a browser, so its own refusal is plain text. An unknown stage type,
  // checked next, gets a JSON error instead.
  auto noSession = hs.Do("GET", page);
  EXPECT_EQ(noSession.status, 400);
  EXPECT_EQ(noSession.body, "Session ID not provided");
  ExpectError(hs.Do("GET", "/_matrix/client/r0/auth/m.login.foo/fallback/web?session=s"), 404, "M_NOT_FOUND",
              "Unknown auth stage type");
  // OPTIONS is a CORS pre-flight, answered by the JSON writer.
  EXPECT_EQ(hs.Do("OPTIONS", page + "?session=s").status, 200);

  // The session decodes to "><script>, which would close an HTML attribute if it were written out
  // raw. The extra x=1 is there to put an ampersand in the query. The form's action keeps the
  // query percent-encoded and turns & into &amp;, while the hidden field holds the decoded session
  // with HTML escapes.
  auto get = hs.Do("GET", page + "?session=%22%3E%3Cscript%3E&x=1");
  EXPECT_EQ(get.status, 200);
  EXPECT_NE(
      get.body.find(
          R"(action="/_matrix/client/r0/auth/m.login.recaptcha/fallback/web?session=%22%3E%3Cscript%3E&amp;x=1")"),
      std::string::npos)
      << get.body;
  EXPECT_NE(get.body.find(R"(name="session" value="&#34;&gt;&lt;script&gt;")"), std::string::npos);
  EXPECT_NE(get.body.find(R"(data-sitekey="site&#34;key")"), std::string::npos);
  // Written raw, the session would end in <script> and be followed directly by the attribute's
  // closing quote. Searching for that pair finds an unescaped value without matching script tags
  // that belong to the page.
  EXPECT_EQ(get.body.find("<script>\""), std::string::npos);
  EXPECT_EQ(get.body.find("jquery"), std::string::npos);

  // Earlier registrations have already called the verifier, so the count is taken as a difference:
  // one rejected post and one accepted post make callsBefore + 2.
  int callsBefore = verifier.calls;
  // The page posts a form and not JSON, with the answer under g-recaptcha-response. The session
  // stays in the query string, and a rejected answer leaves it usable for the next try.
  auto rejected = hs.Do("POST", page + "?session=fb1", "g-recaptcha-response=bad", "",
                        {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(rejected.status, 401);
  auto post = hs.Do("POST", page + "?session=fb1", "g-recaptcha-response=good", "",
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(post.status, 200);
  // This script tells the window that opened the page that the stage is done, so the client can
  // then repeat its registration with the same session.
  EXPECT_NE(post.body.find(R"(window.opener.postMessage("authDone", "*"))"), std::string::npos);
  EXPECT_EQ(verifier.calls, callsBefore + 2);
  // The stage recorded by the page completes the next registration of that
  // session, without a captcha of its own, and only once.
  EXPECT_EQ(reg("bob", R"({"session":"fb1"})").status, 200);
  EXPECT_EQ(reg("carol", R"({"session":"fb1"})").status, 401);
}

TEST(ClientRoutesTest, FallbackPageWithCaptchaDisabled) {
  Homeserver hs;
  // The disabled check answers both methods alike, so neither the form nor the verification is
  // reached.
  for (const char* m : {"GET", "POST"}) {
    auto r = hs.Do(m, "/_matrix/client/r0/auth/m.login.recaptcha/fallback/web?session=s");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Recaptcha login is disabled on this Homeserver");
  }
  // The register route reports the same condition in its own way: 409 with a JSON error, not the
  // page's 400 with plain text.
  ExpectError(hs.Do("POST", "/_matrix/client/r0/register",
                    R"({"username":"a","password":"password123","auth":{"type":"m.login.recaptcha","response":"x"}})"),
              409, "M_UNKNOWN", "Captcha registration is disabled");
}

TEST(ClientRoutesTest, LoginAndLogout) {
  Homeserver hs;
  hs.Register("bob");
  // The body names a type other than m.login.password and login is still expected to work, with
  // the identifier and password deciding. The user may be given as a full ID here or as a bare
  // name, as in the requests below.
  auto byID = hs.Do(
      "POST", "/_matrix/client/r0/login",
      R"({"type":"m.login.other","identifier":{"type":"m.id.user","user":"@bob:test.local"},"password":"password123"})");
  ASSERT_EQ(byID.status, 200) << byID.body;
  EXPECT_EQ(byID.Str("user_id"), "@bob:test.local");
  EXPECT_EQ(byID.Str("home_server"), "test.local");

  // One text serves for a wrong password and for an account that does not exist, so the reply does
  // not tell a caller which names are registered.
  const std::string wrong = "username or password was incorrect, or the account does not exist";
  ExpectError(hs.Do("POST", "/_matrix/client/r0/login", R"({"user":"bob","password":"nope"})"), 403, "M_FORBIDDEN",
              wrong);
  ExpectError(hs.Do("POST", "/_matrix/client/r0/login", R"({"user":"nobody","password":"nope"})"), 403, "M_FORBIDDEN",
              wrong);
  ExpectError(hs.Do("POST", "/_matrix/client/r0/login", R"({"password":"nope"})"), 401, "M_BAD_JSON",
              "'user' must be supplied.");
  // The password is bob's real one, so this refusal can come only from the foreign server name in
  // the user ID.
  ExpectError(hs.Do("POST", "/_matrix/client/r0/login", R"({"user":"@bob:other","password":"password123"})"), 401,
              "M_INVALID_USERNAME", "User ID does not belong to this server");

  // Each login gets a token of its own, so a plain logout must end t1 and leave t2 working.
  std::string t1 = hs.LoginToken("bob"), t2 = hs.LoginToken("bob");
  EXPECT_NE(t1, t2);
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/logout", "{}", t1).body, "{}");
  EXPECT_EQ(hs.Whoami(t1), 401);
  EXPECT_EQ(hs.Whoami(t2), 200);
  // This third login gives logout/all another session to end besides the one that sends it. Both
  // tokens must be dead afterwards, the caller's included.
  std::string t3 = hs.LoginToken("bob");
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/logout/all", "{}", t2).status, 200);
  EXPECT_EQ(hs.Whoami(t2), 401);
  EXPECT_EQ(hs.Whoami(t3), 401);
}

TEST(ClientRoutesTest, PasswordChange) {
  Homeserver hs;
  std::string token = hs.Register("alice");
  hs.Register("bob");
  // A second session for alice, used below to see whether a password change logs out her other
  // devices.
  std::string other = hs.LoginToken("alice");
  const std::string path = "/_matrix/client/r0/account/password";

  auto challenge = hs.Do("POST", path, R"({"new_password":"newpassword1"})", token);
  EXPECT_EQ(challenge.status, 401);
  // The params are null in this challenge, while registration sends an empty object. The two
  // shapes are pinned separately.
  EXPECT_TRUE(challenge.json.as_object().at("params").is_null());
  EXPECT_EQ(challenge.Str("session").size(), 24u);
  EXPECT_EQ(boost::json::serialize(challenge.json.as_object().at("completed")), "[]");

  // Returns a fragment without outer braces, to be placed after another field. The session "pw1"
  // is chosen by the client and shared by all the calls, so a stage passed in one request stays
  // visible to the checks after it.
  auto stage = [](const std::string& user, const std::string& pw) {
    return R"("auth":{"type":"m.login.password","session":"pw1","user":")" + user + R"(","password":")" + pw + R"("})";
  };
  // Bob's credentials are correct but the token is alice's. Passing the stage as somebody else
  // must not allow a change to her password.
  ExpectError(hs.Do("POST", path, R"({"new_password":"newpassword1",)" + stage("bob", "password123") + "}", token), 403,
              "M_FORBIDDEN", "username or password was incorrect, or the account does not exist");
  // Authentication runs before the password rules: the request fails with 400, yet the next check
  // finds the password stage already recorded for pw1.
  ExpectError(hs.Do("POST", path, R"({"new_password":"short",)" + stage("alice", "password123") + "}", token), 400,
              "M_WEAK_PASSWORD", "password too weak: min 8 chars");
  EXPECT_EQ(hs.state->sessions->GetCompletedStages("pw1"), std::vector<std::string>{"m.login.password"});
  // An empty new password is called weak here, while registration calls an empty password missing.
  ExpectError(hs.Do("POST", path, R"({"new_password":"",)" + stage("alice", "password123") + "}", token), 400,
              "M_WEAK_PASSWORD", "password too weak: min 8 chars");

  // With logout_devices set to false the other session survives. The next request leaves the field
  // out, and then the other session ends while the caller's token stays valid.
  auto kept =
      hs.Do("POST", path,
            R"({"new_password":"newpassword1","logout_devices":false,)" + stage("alice", "password123") + "}", token);
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(hs.Whoami(other), 200);
  // Authenticating with newpassword1 also proves that the first change took effect.
  EXPECT_EQ(
      hs.Do("POST", path, R"({"new_password":"newpassword2",)" + stage("alice", "newpassword1") + "}", token).status,
      200);
  EXPECT_EQ(hs.Whoami(other), 401);
  EXPECT_EQ(hs.Whoami(token), 200);
  EXPECT_EQ(hs.LoginToken("alice", "newpassword2").size(), 43u);
  // bob's password is untouched.
  EXPECT_EQ(hs.LoginToken("bob").size(), 43u);
}

TEST(ClientRoutesTest, OpenIDToken) {
  Homeserver hs;
  std::string token = hs.Register("alice");
  // The user in the path has to be the token's own user; a valid token for alice gives no right to
  // a token for bob.
  ExpectError(hs.Do("POST", "/_matrix/client/r0/user/@bob:test.local/openid/request_token", "{}", token), 403,
              "M_FORBIDDEN", "Cannot request tokens for other users");
  auto ok = hs.Do("POST", "/_matrix/client/r0/user/@alice:test.local/openid/request_token", "{}", token);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Str("token_type"), "Bearer");
  EXPECT_EQ(ok.Str("matrix_server_name"), "test.local");
  int64_t expires = ok.json.as_object().at("expires_in").as_int64();
  // The lower bound leaves 3600 - 3590 = 10 seconds for time that passes before the value is
  // worked out, so a slow run does not fail. The upper bound would catch a lifetime given in
  // milliseconds.
  EXPECT_GE(expires, 3590);
  EXPECT_LE(expires, 3600);
}

// Builds the MAC a client sends: nonce, user, password and the admin word, joined by NUL bytes and
// run through HMAC-SHA1. The separators matter, since without them user "ab" with password "c"
// would give the same input as "a" with "bc". They are appended as characters because a "\0"
// string literal would append nothing. The 20-byte result becomes 40 hex digits.
std::string MacHex(const std::string& secret, const std::string& nonce, const std::string& user, const std::string& pw,
                   bool admin) {
  std::string in = nonce + '\0' + user + '\0' + pw + '\0' + (admin ? "admin" : "notadmin");
  return crypto::HexEncode(crypto::HMACSHA1(secret, in));
}

TEST(ClientRoutesTest, SharedSecretRegistration) {
  // Setting the shared secret is what makes the admin register route exist; without it the same
  // path is a 404, as the routing rules test checks.
  Homeserver hs([](config::Korvalin& c) { c.ClientAPI.RegistrationSharedSecret = "s3cret"; });
  const std::string path = "/_quarnel/admin/v1/register";
  auto nonceRes = hs.Do("GET", path);
  ASSERT_EQ(nonceRes.status, 200);
  std::string nonce = nonceRes.Str("nonce");
  EXPECT_EQ(nonce.size(), 16u);
  // The MAC and the admin flag are separate arguments so that a test can send a pair that does not
  // match.
  auto body = [&](const std::string& user, const std::string& mac, bool admin) {
    return R"({"nonce":")" + nonce + R"(","username":")" + user + R"(","password":"password123","admin":)" +
           (admin ? "true" : "false") + R"(,"mac":")" + mac + R"("})";
  };
  // The MAC was computed for a user who is not an admin, while the body asks for admin. The flag
  // is part of the signed input, so raising it afterwards makes the MAC wrong.
  ExpectError(hs.Do("POST", path, body("carol", MacHex("s3cret", nonce, "carol", "password123", false), true)), 403,
              "M_FORBIDDEN", "bad mac");
  // "zz" is not hex, so the request fails while the body is parsed, with 400, and not in the MAC
  // comparison, which gives 403. The rfind call with position 0 is a prefix test.
  auto bad = hs.Do("POST", path, body("carol", "zz", false));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Str("error").rfind("malformed json: ", 0), 0u);

  // The MAC covers the name exactly as sent, "Carol", although the account becomes carol.
  // Lowercasing the name before the MAC check would make this request fail.
  std::string good = body("Carol", MacHex("s3cret", nonce, "Carol", "password123", false), false);
  auto made = hs.Do("POST", path, good);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.Str("user_id"), "@carol:test.local");
  EXPECT_EQ(made.Str("device_id"), "shared_secret_registration");
  {
    // The running server works on the same fake, so its map is read under the mutex. The block
    // ends before the next request, because holding the lock across a request could leave a
    // handler waiting for it.
    std::lock_guard<std::mutex> g(hs.fake.mu);
    for (auto& [t, d] : hs.fake.devices) {
      if (d.UserID == "@carol:test.local") {
        EXPECT_EQ(d.DisplayName, "carol");
      }
    }
  }
  // The nonce stays usable; the name is then taken.
  ExpectError(hs.Do("POST", path, good), 400, "M_USER_IN_USE", "Desired user ID is already taken.");

  // "00" is valid hex, so the request gets past parsing and fails on the nonce. The reply is a 500
  // with just a message, which repeats the nonce.
  auto unknown = hs.Do("POST", path, R"({"nonce":"nope","username":"d","password":"password123","mac":"00"})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body, R"({"message":"Incorrect or expired nonce: nope"})");
  // OPTIONS is a CORS pre-flight, answered by the JSON writer.
  EXPECT_EQ(hs.Do("OPTIONS", path).status, 200);
}

// Tests the class directly with a fake clock, so five minutes pass without waiting. The object and
// the test share the clock, which lets Advance move the time the object sees.
TEST(SharedSecretTest, NonceExpiresAfterFiveMinutes) {
  auto clock = std::make_shared<clocks::testing::FakeClock>();
  SharedSecretRegistration sr("k", clock);
  std::string nonce = sr.GenerateNonce();
  // This method takes the raw MAC bytes; the hex form made by MacHex belongs to the HTTP body.
  std::string mac = crypto::HMACSHA1("k", nonce + '\0' + "u" + '\0' + "p" + '\0' + "admin");
  // The result has two levels: an error when the check cannot be made, and otherwise a boolean
  // that says whether the MAC matches. The repeated calls also show that a check does not use up
  // the nonce.
  EXPECT_TRUE(*sr.IsValidMacLogin(nonce, "u", "p", true, mac));
  EXPECT_FALSE(*sr.IsValidMacLogin(nonce, "u", "p", false, mac));
  // Dropping one byte leaves 19 of 20. A MAC of the wrong length is a plain mismatch, not an
  // error.
  EXPECT_FALSE(*sr.IsValidMacLogin(nonce, "u", "p", true, mac.substr(1)));
  // The explicit length of 3 keeps the NUL inside the string; without it the name would end at "u"
  // and be valid. NUL separates the fields of the MAC input, so a name containing one would blur
  // where the fields end.
  EXPECT_EQ(sr.IsValidMacLogin(nonce, std::string("u\0x", 3), "p", true, mac).error().Message(),
            "Username contains invalid character");
  // The clock moves by exactly the lifetime, so this pins the boundary: a nonce is already expired
  // at that moment, not just after it.
  clock->Advance(SharedSecretRegistration::kNonceLifetime);
  EXPECT_EQ(sr.IsValidMacLogin(nonce, "u", "p", true, mac).error().Message(), "Incorrect or expired nonce: " + nonce);
}

TEST(ClientRoutesTest, Devices) {
  Homeserver hs;
  std::string token = hs.Register("alice");
  std::string bobToken = hs.Register("bob");
  {
    // The address is written straight into the fake, whose device map is keyed by access token.
    // The bracketed IPv6 form with a port checks that the API returns the bare address, ::1.
    std::lock_guard<std::mutex> g(hs.fake.mu);
    hs.fake.devices[token].LastSeenIP = "[::1]:8080";
  }
  auto list = hs.Do("GET", "/_matrix/client/r0/devices", "", token);
  ASSERT_EQ(list.status, 200);
  // A reference into the parsed reply, so list has to stay alive while devices is in use.
  const auto& devices = list.json.as_object().at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  std::string id(devices[0].as_object().at("device_id").as_string());
  EXPECT_EQ(devices[0].as_object().at("last_seen_ip").as_string(), "::1");
  // An exact field count, so adding a field to the device object fails here.
  EXPECT_EQ(devices[0].as_object().size(), 4u);

  // Device IDs are case-sensitive, so the lowercased ID must be unknown. An ID without capital
  // letters would not change, so an x is added instead: "AB12" gives "ab12", but "12" gives "12x".
  std::string lower = id;
  // The lambda takes an unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string other = lower == id ? id + "x" : lower;
  ExpectError(hs.Do("GET", "/_matrix/client/r0/devices/" + other, "", token), 404, "M_NOT_FOUND", "Unknown device");
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/devices/" + id, "", token).Str("device_id"), id);

  // A missing device is a 404 for reading and for updating, but the errcode differs: M_NOT_FOUND
  // above and M_FORBIDDEN here.
  ExpectError(hs.Do("PUT", "/_matrix/client/r0/devices/NOSUCH", "{}", token), 404, "M_FORBIDDEN",
              "device does not exist");
  EXPECT_EQ(hs.Do("PUT", "/_matrix/client/r0/devices/" + id, R"({"display_name":"phone"})", token).status, 200);
  // Leaving display_name out keeps the old name, as the next read shows. Sending an empty string
  // afterwards clears it, so the handler has to tell an absent field from an empty one.
  EXPECT_EQ(hs.Do("PUT", "/_matrix/client/r0/devices/" + id, "{}", token).status, 200);
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/devices/" + id, "", token).Str("display_name"), "phone");
  EXPECT_EQ(hs.Do("PUT", "/_matrix/client/r0/devices/" + id, R"({"display_name":""})", token).status, 200);
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/devices/" + id, "", token).Str("display_name"), "");

  // Deleting one device needs the password again.
  std::string second = hs.LoginToken("alice");
  std::string secondID;
  {
    std::lock_guard<std::mutex> g(hs.fake.mu);
    secondID = hs.fake.devices[second].ID;
  }
  auto challenge = hs.Do("DELETE", "/_matrix/client/r0/devices/" + secondID, "{}", token);
  EXPECT_EQ(challenge.status, 401);
  // This session ID is longer than the 24 characters that registration and password change hand
  // out, so a shared length must not be assumed.
  EXPECT_EQ(challenge.Str("session").size(), 43u);
  std::string session = challenge.Str("session");
  // Bob's password is right, but the device belongs to alice. The request must fail and leave the
  // device's token working.
  auto asBob = hs.Do(
      "DELETE", "/_matrix/client/r0/devices/" + secondID,
      R"({"auth":{"type":"m.login.password","session":")" + session + R"(","user":"bob","password":"password123"}})",
      token);
  ExpectError(asBob, 401, "M_FORBIDDEN", "username or password was incorrect, or the account does not exist");
  EXPECT_EQ(hs.Whoami(second), 200);
  // The same session is used again, so the failed attempt did not end it. The user is given as a
  // full ID this time, and deleting the device must also end its token.
  auto own = hs.Do("DELETE", "/_matrix/client/r0/devices/" + secondID,
                   R"({"auth":{"type":"m.login.password","session":")" + session +
                       R"(","user":"@alice:test.local","password":"password123"}})",
                   token);
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(hs.Whoami(second), 401);

  // Deleting a list needs it too, and an empty list deletes nothing.
  std::string third = hs.LoginToken("alice");
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/delete_devices", R"({"devices":[]})", token).status, 401);
  // There is no session in this object: a request that brings the right password passes without
  // asking for a challenge first.
  const std::string auth = R"("auth":{"type":"m.login.password","user":"alice","password":"password123"})";
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/delete_devices", R"({"devices":[],)" + auth + "}", token).status, 200);
  EXPECT_EQ(hs.Whoami(third), 200);
  EXPECT_EQ(hs.Whoami(token), 200);
  std::string thirdID;
  {
    std::lock_guard<std::mutex> g(hs.fake.mu);
    thirdID = hs.fake.devices[third].ID;
  }
  // Deleting the third device ends that device's token and leaves bob's session alone.
  EXPECT_EQ(
      hs.Do("POST", "/_matrix/client/r0/delete_devices", R"({"devices":[")" + thirdID + R"("],)" + auth + "}", token)
          .status,
      200);
  EXPECT_EQ(hs.Whoami(third), 401);
  EXPECT_EQ(hs.Whoami(bobToken), 200);
}

TEST(ClientRoutesTest, DeactivationEndsTheAccountsSessions) {
  Homeserver hs;
  std::string token = hs.Register("alice");
  hs.Register("bob");
  const std::string path = "/_matrix/client/r0/account/deactivate";
  auto challenge = hs.Do("POST", path, "{}", token);
  EXPECT_EQ(challenge.status, 401);
  std::string session = challenge.Str("session");
  // Correct credentials of another account do not authorise the deactivation, and alice's token
  // still works afterwards.
  auto asBob = hs.Do(
      "POST", path,
      R"({"auth":{"type":"m.login.password","session":")" + session + R"(","user":"bob","password":"password123"}})",
      token);
  EXPECT_EQ(asBob.status, 401);
  EXPECT_EQ(asBob.Str("errcode"), "M_FORBIDDEN");
  EXPECT_EQ(hs.Whoami(token), 200);
  // The session from the first challenge is still good after the failed attempt. Once the account
  // is gone, its token is unknown, and the old password gets the same 403 as a name that never
  // existed.
  auto ok = hs.Do(
      "POST", path,
      R"({"auth":{"type":"m.login.password","session":")" + session + R"(","user":"alice","password":"password123"}})",
      token);
  EXPECT_EQ(ok.body, "{}");
  ExpectError(hs.Do("GET", "/_matrix/client/r0/account/whoami", "", token), 401, "M_UNKNOWN_TOKEN", "Unknown token");
  ExpectError(hs.Do("POST", "/_matrix/client/r0/login", R"({"user":"alice","password":"password123"})"), 403,
              "M_FORBIDDEN", "username or password was incorrect, or the account does not exist");
}

TEST(ClientRoutesTest, Whois) {
  Homeserver hs;
  std::string token = hs.Register("alice");
  ExpectError(hs.Do("GET", "/_matrix/client/r0/admin/whois/@bob:test.local", "", token), 403, "M_FORBIDDEN",
              "userID does not match the current user");
  // The comparison is case-sensitive even though registration lowercases names, so @Alice is not
  // the same user here.
  ExpectError(hs.Do("GET", "/_matrix/client/r0/admin/whois/@Alice:test.local", "", token), 403, "M_FORBIDDEN",
              "userID does not match the current user");
  // A second login adds a second device, which explains the expected count of 2 below.
  hs.LoginToken("alice");
  auto r = hs.Do("GET", "/_matrix/client/r0/admin/whois/@alice:test.local", "", token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Str("user_id"), "@alice:test.local");
  const auto& devices = r.json.as_object().at("devices").as_object();
  EXPECT_EQ(devices.size(), 2u);
  for (const auto& kv : devices) {
    const auto& sessions = kv.value().as_object().at("sessions").as_array();
    // A fatal assertion, because the next line reads element 0. The same holds for the
    // connections.
    ASSERT_EQ(sessions.size(), 1u);
    const auto& conns = sessions[0].as_object().at("connections").as_array();
    ASSERT_EQ(conns.size(), 1u);
    // The test looks only for the presence of these fields, not for their values.
    EXPECT_TRUE(conns[0].as_object().contains("ip"));
    EXPECT_TRUE(conns[0].as_object().contains("last_seen"));
    EXPECT_TRUE(conns[0].as_object().contains("user_agent"));
  }
}

TEST(ClientRoutesTest, ThirdPartyIdentifiers) {
  // Created before the homeserver and so destroyed after it, because the homeserver is given a raw
  // pointer to this object's client.
  clientapi::testing::FakeIdentityServer ids;
  Homeserver hs([&](config::Korvalin& c) { c.Global.TrustedIDServers = {ids.name}; }, ids.client.get());
  std::string alice = hs.Register("alice");
  std::string bob = hs.Register("bob");
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/account/3pid", "", alice).body, R"({"threepids":[]})");

  auto request = [&](const std::string& which, const std::string& server, const std::string& email) {
    return hs.Do(
        "POST", "/_matrix/client/r0/" + which + "/email/requestToken",
        R"({"id_server":")" + server + R"(","client_secret":"sec","email":")" + email + R"(","send_attempt":1})");
  };
  // The two routes share their rules, so each is run against the trusted server and against an
  // unlisted one.
  for (const char* which : {"register", "account/3pid"}) {
    auto ok = request(which, ids.name, "a@b.c");
    EXPECT_EQ(ok.body, R"({"sid":"sid1"})") << which;
    ExpectError(request(which, "evil.example", "a@b.c"), 400, "M_SERVER_NOT_TRUSTED",
                "Untrusted server 'evil.example'");
  }
  // One call for each of the two trusted requests; the two refused requests add none.
  EXPECT_EQ(ids.Calls("validate/email/requestToken"), 2);

  // The publish flag becomes "bind" in the body. It decides whether the identity server is also
  // told of the link, apart from storing the address on the account.
  auto bind = [&](const std::string& token, bool publish) {
    return hs.Do("POST", "/_matrix/client/r0/account/3pid",
                 R"({"threePidCreds":{"sid":"sid1","id_server":")" + ids.name + R"(","client_secret":"sec"},"bind":)" +
                     (publish ? "true" : "false") + "}",
                 token);
  };
  // The fake now reports an email session that was never confirmed, so nothing may be stored. The
  // next assignment turns it into a confirmed one for the rest of the test.
  ids.validatedBody = R"({"errcode":"M_SESSION_NOT_VALIDATED","error":"not yet"})";
  ExpectError(bind(alice, true), 400, "M_THREEPID_AUTH_FAILED", "Failed to auth 3pid");
  ids.validatedBody = R"({"medium":"email","address":"a@b.c","validated_at":1})";
  EXPECT_EQ(bind(alice, false).status, 200);
  EXPECT_EQ(ids.Calls("3pid/bind"), 0);
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/account/3pid", "", alice).body,
            R"({"threepids":[{"address":"a@b.c","medium":"email"}]})");
  // Bound here already: refused before anything is published.
  ExpectError(bind(bob, true), 400, "M_THREEPID_IN_USE", "This third-party identifier is already in use");
  EXPECT_EQ(ids.Calls("3pid/bind"), 0);

  // An address already in use is refused before the identity server is contacted, so the total
  // number of calls must not move.
  int before = ids.TotalCalls();
  ExpectError(request("register", ids.name, "a@b.c"), 400, "M_THREEPID_IN_USE",
              "This third-party identifier is already in use");
  EXPECT_EQ(ids.TotalCalls(), before);

  const std::string del = "/_matrix/client/unstable/account/3pid/delete";
  const std::string pair = R"({"address":"a@b.c","medium":"email"})";
  // Bob may not remove an address that belongs to alice. The r0 form of the path, tried next, is
  // not routed, as deletion exists only under unstable.
  EXPECT_EQ(hs.Do("POST", del, pair, bob).status, 403);
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/account/3pid/delete", pair, alice).status, 404);
  EXPECT_EQ(hs.Do("POST", del, pair, alice).body, "{}");
  // Deleting an address that is no longer there succeeds with the same body, so a client may
  // repeat the request.
  EXPECT_EQ(hs.Do("POST", del, pair, alice).body, "{}");
  EXPECT_EQ(hs.Do("GET", "/_matrix/client/r0/account/3pid", "", alice).body, R"({"threepids":[]})");
  // Once alice has removed the address, bob can claim it. This is the first accepted request that
  // asks for publishing, so the count goes from 0 to 1.
  EXPECT_EQ(bind(bob, true).status, 200);
  EXPECT_EQ(ids.Calls("3pid/bind"), 1);
}

TEST(ClientRoutesTest, RateLimitedRows) {
  Homeserver hs([](config::Korvalin& c) {
    c.ClientAPI.RateLimiting.Enabled = true;
    // One minute is far longer than the test should run, so a used slot is not expected to come
    // free between requests and turn a 429 into a 200.
    c.ClientAPI.RateLimiting.CooloffMS = 60000;
  });
  std::string token;
  {
    // Registration itself is limited: one fresh client connection for it.
    http::Client fresh;
    http::Request req;
    req.method = "POST";
    req.target = hs.server->URL("/_matrix/client/r0/register");
    req.body = R"({"username":"alice","password":"password123","auth":{"type":"m.login.dummy"}})";
    auto res = fresh.Do(Context::Background(), req);
    ASSERT_TRUE(res.ok());
    // The parsed document is a temporary that ends with this statement, so the token is copied out
    // into a string.
    token = std::string(boost::json::parse(res->body).as_object().at("access_token").as_string());
  }
  struct Row {
    std::string method, path;
    // Tells whether the route needs a token; the next field tells whether it is rate limited. The
    // two vary independently, as the devices row needs a token and has no limit.
    bool auth;
    bool limited;
  };
  for (const auto& row : std::vector<Row>{
           {"GET", "/_matrix/client/r0/account/whoami", true, true},
           {"GET", "/_matrix/client/r0/register/available?username=zz", false, true},
           {"GET", "/_matrix/client/r0/login", false, true},
           {"PUT", "/_matrix/client/r0/presence/@alice:test.local/status", false, true},
           {"GET", "/_matrix/client/r0/devices", true, false},
           {"GET", "/_matrix/client/r0/pushrules/", false, false},
       }) {
    SCOPED_TRACE(row.path);
    http::Client fresh;  // a new connection: a new client for the limiter
    // All calls of a row go through the same client object, so the limiter can count them
    // together. A client for each call would start a new count each time. A transport failure
    // returns 0, which matches no expected status.
    auto call = [&](bool withToken) {
      http::Request req;
      req.method = row.method;
      req.target = hs.server->URL(row.path);
      if (row.method == "PUT") req.body = "{}";
      if (withToken) req.headers.Set("Authorization", "Bearer " + token);
      auto res = fresh.Do(Context::Background(), req);
      EXPECT_TRUE(res.ok());
      return res.ok() ? res->status : 0;
    };
    // Requests refused by the token check use no slot.
    if (row.auth) {
      // If these three refusals took slots, only two of the five requests below would succeed.
      // They all must, so the token check has to run before the limiter.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(call(false), 401);
    }
    // Five requests pass on each row; the sixth is the one that shows whether the route is
    // limited.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(call(row.auth), 200) << i;
    EXPECT_EQ(call(row.auth), row.limited ? 429 : 200);
  }
}

TEST(ClientRoutesTest, LoginLimitCountsEveryConnectionOfARemoteHost) {
  Homeserver hs([](config::Korvalin& c) {
    c.ClientAPI.RateLimiting.Enabled = true;
    c.ClientAPI.RateLimiting.CooloffMS = 60000;
  });
  hs.Register("bob");
  // The same routes behind a listener whose clients show as one remote
  // host, each connection from its own port.
  http::ServerOptions opts;
  opts.body_limit = hs.root.AsBodyLimit();
  // Declared after the homeserver, so this listener is shut down before the router it serves goes
  // away.
  http::testing::TestServer remote(hs.root.AsHandler(), opts,
                                   std::make_unique<http::testing::RemoteAddressListener>([](const std::string& real) {
                                     return "203.0.113.7" + real.substr(real.rfind(':'));
                                   }));
  auto wrongPassword = [](const std::string& url) {
    http::Client fresh;  // a new connection for every attempt
    http::Request req;
    req.method = "POST";
    req.target = url;
    req.body = R"({"type":"m.login.password","user":"bob","password":"wrong"})";
    auto res = fresh.Do(Context::Background(), req);
    EXPECT_TRUE(res.ok());
    return res.ok() ? res->status : 0;
  };
  // Each attempt arrives from a new port, so the sixth can be a 429 only if the limiter counts by
  // host. The first five reach the password check and get 403, which means failed logins use slots
  // too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wrongPassword(remote.URL("/_matrix/client/r0/login")), 403) << i;
  EXPECT_EQ(wrongPassword(remote.URL("/_matrix/client/r0/login")), 429);
  // On loopback each connection is a client of its own: the node's own
  // clients do not throttle each other.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(wrongPassword(hs.server->URL("/_matrix/client/r0/login")), 403) << i;
}

TEST(ClientRoutesTest, OversizedBodyIsRefusedBeforeItIsRead) {
  Homeserver hs;
  const std::string kTooLarge = R"({"errcode":"M_TOO_LARGE","error":"The request body is too large"})";
  // The header block is left open: each case adds its own framing header and the blank line that
  // ends it.
  const std::string head = "POST /_matrix/client/r0/register HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";
  {
    // Declared over the limit: answered at once, with none of it sent.
    http::testing::RawConn c(hs.server->address());
    // The length is one byte over the limit of 1048576, and no body follows. A server that waited
    // for the body would not answer here.
    c.Send(head + "Content-Length: 1048577\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413 ")) << r;
    EXPECT_TRUE(r.ends_with(kTooLarge)) << r;
    // The early refusal must still carry the CORS header, or a script in a browser could not read
    // the error.
    EXPECT_NE(r.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << r;
  }
  {
    // Chunked: cut off at the chunk that passes the limit, before its data.
    http::testing::RawConn c(hs.server->address());
    // Chunk sizes are hex: 100001 is 1048577, one over the limit. Neither the chunk's data nor a
    // closing chunk is sent, so the size line alone has to trigger the refusal.
    c.Send(head + "Transfer-Encoding: chunked\r\n\r\n100001\r\n");
    EXPECT_TRUE(c.ReadResponse().ends_with(kTooLarge));
  }
  // At the limit the handler reads it.
  http::testing::RawConn c(hs.server->address());
  // Exactly 1048576 spaces pass the size check, but white space alone is not JSON. The 400
  // therefore comes from the handler, which proves that the body was let through.
  c.Send(head + "Content-Length: 1048576\r\n\r\n" + std::string(1048576, ' '));
  std::string r = c.ReadResponse();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << r.substr(0, 200);
}

TEST(ClientRoutesTest, InternalFailuresKeepTheirTextInTheLog) {
  const std::string reg = R"({"username":"carol","password":"password123","auth":{"type":"m.login.dummy"}})";
  const std::string login = R"({"type":"m.login.password","user":"bob","password":"password123"})";
  struct Case {
    std::string name, failing, method, path, body;
  };
  // The failing column names the user API call that is made to fail. Registration, for users and
  // for guests, appears twice because it creates an account and then a device, and each step needs
  // its own error handling.
  const Case cases[] = {
      {"account", "PerformAccountCreation", "POST", "/_matrix/client/r0/register", reg},
      {"device", "PerformDeviceCreation", "POST", "/_matrix/client/r0/register", reg},
      {"guest account", "PerformAccountCreation", "POST", "/_matrix/client/r0/register?kind=guest", "{}"},
      {"guest device", "PerformDeviceCreation", "POST", "/_matrix/client/r0/register?kind=guest", "{}"},
      {"login device", "PerformDeviceCreation", "POST", "/_matrix/client/r0/login", login},
      {"availability", "CheckAccountAvailability", "GET", "/_matrix/client/r0/register/available?username=zed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps an injected failure, or a name already registered, from
    // reaching the next case.
    Homeserver hs;
    // Bob must exist for the login case and has to be registered before Fail is set, because
    // registering uses the same calls that are about to break.
    hs.Register("bob");
    hs.fake.Fail(c.failing);
    auto r = hs.Do(c.method, c.path, c.body);
    ExpectError(r, 500, "M_UNKNOWN", "Internal Server Error");
    // The cause of the failure must not show up in the reply; the client gets the general text
    // alone.
    EXPECT_EQ(r.body.find("disk I/O"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace korvalin::clientapi::routing

namespace korvalin::clientapi::routing {
namespace {

// The port and any brackets are removed, and what remains must be an IP address. A bare IPv6
// address is full of colons yet comes back whole, while a host name, an empty string or other text
// gives an empty result.
TEST(StripIPPortTest, Table) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"10.1.2.3:8080", "10.1.2.3"},
           {"[2001:db8::1]:443", "2001:db8::1"},
           {"2001:db8::1", "2001:db8::1"},
           {"10.1.2.3", "10.1.2.3"},
           {"example.org:80", ""},
           {"", ""},
           {"garbage", ""},
       }) {
    EXPECT_EQ(stripIPPort(in), want) << in;
  }
}

TEST(AddPublicRoutesTest, AccountDataTopic) {
  config::Korvalin cfg = config::Defaults();
  // Derive's result is true when something went wrong, so the test goes on only after a clean run.
  ASSERT_FALSE(cfg.Derive());
  clientapi::testing::FakeUserAPI fake("localhost");
  http::Router root;
  // No request is sent in this test, so some dependencies can be null. Setting up the routes is
  // enough to create the producer that is read below.
  auto st = AddPublicRoutes(&root.PathPrefix("/_matrix/client/").Subrouter(), nullptr, &cfg.ClientAPI, &fake, &fake,
                            &cfg.MSCs, nullptr);
  ASSERT_TRUE(st->syncProducer);
  EXPECT_EQ(st->syncProducer->Topic, "KorvalinOutputClientData");
}

}  // namespace
}  // namespace korvalin::clientapi::routing

namespace korvalin::clientapi::routing {
namespace {

using namespace routing::testing;

TEST(ClientRoutesTest, ApplicationServiceRegistration) {
  // Declared before the homeserver so that the directory, and the file written into it, outlast
  // the server configured from it.
  korvalin::testing::TempDir dir;
  // The raw string leaves the backslashes alone, and the double-quoted YAML value then turns \\.
  // into \., a literal dot in the regex. The lines start at the margin because indentation has
  // meaning in YAML.
  korvalin::testing::WriteFile(dir.File("bridge.yaml"), R"(id: bridge
url: http://localhost:9999
as_token: as-token
hs_token: hs-token
sender_localpart: _bridge_bot
namespaces:
  users:
    - exclusive: true
      regex: "@bridge_.*:test\\.local"
)");
  Homeserver hs([&](config::Korvalin& c) { c.AppServiceAPI.ConfigFiles = {dir.File("bridge.yaml")}; });
  // Confirms that the file was loaded. Without it, the refusals below could fail or pass for the
  // wrong reason.
  ASSERT_EQ(hs.cfg.Derived.ApplicationServices.size(), 1u);

  // A bridge registers a user with a type and its token, and sends neither a password nor an auth
  // stage.
  auto reg = [&](const std::string& name, const std::string& token) {
    return hs.Do("POST", "/_matrix/client/r0/register",
                 R"({"type":"m.login.application_service","username":")" + name + R"("})", token);
  };
  auto ok = reg("bridge_alice", "as-token");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Str("user_id"), "@bridge_alice:test.local");
  // The sender localpart is inside the service's namespace, underscore and all.
  EXPECT_EQ(reg("_bridge_bot", "as-token").status, 200);
  ExpectError(reg("bridge_bob", "nope"), 401, "M_UNKNOWN_TOKEN",
              "Supplied access_token does not match any known application service");
  // A valid service token covers only names inside that service's namespaces, and carol matches
  // none of them.
  ExpectError(reg("carol", "as-token"), 400, "M_EXCLUSIVE",
              "Supplied username carol did not match any namespaces for application service ID: bridge");
  // The namespace is exclusive, so an ordinary client cannot take a matching name even with a
  // completed stage.
  ExpectError(hs.Do("POST", "/_matrix/client/r0/register",
                    R"({"username":"bridge_x","password":"password123","auth":{"type":"m.login.dummy"}})"),
              400, "M_EXCLUSIVE", "This username is reserved by an application service.");
  // The pattern is written in lower case, so Bridge_z matches it only after the name has been
  // lowercased.
  ExpectError(hs.Do("GET", "/_matrix/client/r0/register/available?username=Bridge_z"), 400, "M_USER_IN_USE",
              "Desired user ID is reserved by an application service.");
  // Names outside the namespace stay open to ordinary registration while a service is configured.
  EXPECT_EQ(hs.Do("POST", "/_matrix/client/r0/register",
                  R"({"username":"dave","password":"password123","auth":{"type":"m.login.dummy"}})")
                .status,
            200);
}

}  // namespace
}  // namespace korvalin::clientapi::routing
