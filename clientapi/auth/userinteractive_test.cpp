/*
 * Runs Verify against a fake account store and a hand-moved clock to check challenges, error
 * answers, session removal and the refusal of an incomplete flow. Further tests cover the flow
 * comparison functions by table and the routing layer's separate record of completed stages. Since
 * time moves only through Advance, the expiry limits can be tested exactly.
 */
#include "clientapi/auth/userinteractive.h"

#include <gtest/gtest.h>

#include "clientapi/routing/sessions.h"
#include "clientapi/testing/fakes.h"
#include "internal/testing/clock.h"
#include "setup/config/config.h"

namespace korvalin::clientapi::auth {
namespace {

// Two accounts exist, so a test can offer a password that is right but belongs to somebody other
// than the caller.
struct UIATest : ::testing::Test {
  UIATest() : cfg(config::Defaults()), fake("test.local") {
    cfg.Global.ServerName = "test.local";
    fake.accounts["alice"] = {"alicepassword"};
    fake.accounts["bob"] = {"bobpassword"};
    // uia keeps a pointer into cfg and a callback that uses fake; both are declared before it and
    // so are destroyed after it.
    uia =
        std::make_unique<UserInteractive>([this](Context ctx, const std::string& l,
                                                 const std::string& p) { return fake.GetAccountByPassword(ctx, l, p); },
                                          &cfg.ClientAPI, clock);
  }
  const boost::json::object& Body(const util::JSONResponse& r) {
    return std::get<boost::json::value>(r.JSON).as_object();
  }
  // The calling device is alice's in each test that uses this helper.
  std::variant<Login, util::JSONResponse> Verify(const std::string& body) {
    return uia->Verify(Context::Background(), body, alice);
  }

  config::Korvalin cfg;
  testing::FakeUserAPI fake;
  std::shared_ptr<clocks::testing::FakeClock> clock = std::make_shared<clocks::testing::FakeClock>();
  std::unique_ptr<UserInteractive> uia;
  ::korvalin::httputil::Device alice{"DEV", "@alice:test.local"};
};

// A plain challenge has no error members and keeps the order in which Challenge lists its keys,
// unlike the sorted bodies checked in StageAnswers.
TEST_F(UIATest, NoAuthStartsARememberedSession) {
  auto res = Verify(R"({"foo":1})");
  auto& r = std::get<util::JSONResponse>(res);
  EXPECT_EQ(r.Code, 401);
  const auto& b = Body(r);
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"completed", "flows", "session", "params"}));
  EXPECT_EQ(boost::json::serialize(b.at("flows")), R"([{"stages":["m.login.password"]}])");
  // 32 bytes encode to 43 characters: ten groups of three give 40, and the two bytes left over
  // give 3 more.
  EXPECT_EQ(b.at("session").as_string().size(), 43u);
  EXPECT_EQ(uia->SessionCountForTest(), 1u);
  // Forgotten after its lifetime.
  clock->Advance(UserInteractive::kSessionLifetime);
  // The clock stands at exactly the lifetime, which already counts as expired, and thirty minutes
  // is well past the one-minute pause between sweeps.
  EXPECT_EQ(uia->SessionCountForTest(), 0u);
}

// Covers the refusals of a single-stage flow. Those made before the stage runs are plain 400
// answers; those from the stage itself or from the account comparison are 401 with the challenge
// merged in.
TEST_F(UIATest, StageAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string errcode;
    std::string error;
  };
  const std::string wrong = "username or password was incorrect, or the account does not exist";
  // The wrong password and bob's right password must give identical answers, although the first is
  // refused by the stage and the second by the comparison with the caller.
  std::vector<Case> cases = {
      {"wrong password", R"({"auth":{"type":"m.login.password","user":"alice","password":"x"}})", 401, "M_FORBIDDEN",
       wrong},
      {"unknown type", R"({"auth":{"type":"m.login.dummy"}})", 400, "M_BAD_JSON", "unknown auth.type: m.login.dummy"},
      {"non-string type", R"({"auth":{"type":5}})", 400, "M_BAD_JSON", "unknown auth.type: 5"},
      {"null auth", R"({"auth":null})", 400, "M_BAD_JSON", "unknown auth.type: "},
      {"another account's right password",
       R"({"auth":{"type":"m.login.password","user":"bob","password":"bobpassword"}})", 401, "M_FORBIDDEN", wrong},
      {"another server", R"({"auth":{"type":"m.login.password","user":"@alice:elsewhere","password":"alicepassword"}})",
       401, "M_INVALID_USERNAME", "User ID does not belong to this server"},
      {"no user", R"({"auth":{"type":"m.login.password","password":"alicepassword"}})", 401, "M_BAD_JSON",
       "'user' must be supplied."},
      {"password of the wrong type", R"({"auth":{"type":"m.login.password","user":"alice","password":5}})", 400,
       "M_BAD_JSON", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Verify(c.body);
    ASSERT_TRUE(std::holds_alternative<util::JSONResponse>(res));
    auto& r = std::get<util::JSONResponse>(res);
    EXPECT_EQ(r.Code, c.code);
    const auto& b = Body(r);
    EXPECT_EQ(b.at("errcode").as_string(), c.errcode);
    // An empty expected text leaves the message unchecked, as in the case whose wording comes
    // partly from the decoder.
    if (!c.error.empty()) {
      EXPECT_EQ(b.at("error").as_string(), c.error);
    }
    if (c.code == 401) {
      std::vector<std::string> keys;
      for (const auto& kv : b) keys.emplace_back(kv.key());
      // The keys are sorted because the error and the challenge were merged through a map.
      EXPECT_EQ(keys, (std::vector<std::string>{"completed", "errcode", "error", "flows", "params", "session"}));
      // No case sends a session, and a refusal does not open one, so the empty ID is returned as
      // it came.
      EXPECT_EQ(b.at("session").as_string(), "");
    }
  }
}

// The two usernames disagree on purpose: alice's password would fail for the top-level "bob", so
// success shows that the identifier was used.
TEST_F(UIATest, SuccessEndsTheSessionAndIdentifierWins) {
  auto first = std::get<util::JSONResponse>(Verify("{}"));
  std::string session(Body(first).at("session").as_string());
  auto res = Verify(R"({"auth":{"type":"m.login.password","session":")" + session +
                    R"(","identifier":{"type":"m.id.user","user":"@alice:test.local"},"user":"bob",)"
                    R"("password":"alicepassword"}})");
  ASSERT_TRUE(std::holds_alternative<Login>(res));
  EXPECT_EQ(std::get<Login>(res).Username(), "@alice:test.local");
  // The clock has not moved since the session was opened, so the count can drop to zero only
  // through the removal on success.
  EXPECT_EQ(uia->SessionCountForTest(), 0u);
}

// Replacing Flows leaves no flow made of the password stage alone, so the missing session is
// refused even though the password is right.
TEST_F(UIATest, MultiStageFlowNeedsAKnownSession) {
  uia->Flows = {config::AuthFlow{{"m.login.password", "m.login.email.identity"}}};
  auto res = Verify(R"({"auth":{"type":"m.login.password","user":"alice","password":"alicepassword"}})");
  auto& r = std::get<util::JSONResponse>(res);
  EXPECT_EQ(r.Code, 400);
  EXPECT_EQ(Body(r).at("errcode").as_string(), "M_UNKNOWN");
  EXPECT_EQ(Body(r).at("error").as_string(), "missing or unknown auth.session");
}

// The duplicate rows show that entries are used up: one completed "a" matches the first of two
// required and leaves the second open, while two satisfy both. Extra completed stages do no harm.
TEST(CheckFlowsTest, Table) {
  struct Case {
    std::vector<std::string> completed, required;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{{"b", "a"}, {"a", "b"}, true},
                                         {{"a"}, {"a", "a"}, false},
                                         {{"a", "a"}, {"a", "a"}, true},
                                         {{"x"}, {}, true},
                                         {{}, {}, true},
                                         {{}, {"a"}, false},
                                         {{"a", "c"}, {"a", "b"}, false}}) {
    EXPECT_EQ(checkFlows(c.completed, c.required), c.want);
  }
  // The first flow is not met but the second is, and one satisfied flow is enough.
  EXPECT_TRUE(checkFlowCompleted({"m.login.dummy"},
                                 {config::AuthFlow{{"m.login.recaptcha"}}, config::AuthFlow{{"m.login.dummy"}}}));
  EXPECT_FALSE(checkFlowCompleted({}, {config::AuthFlow{{"m.login.dummy"}}}));
}

// Adding a stage twice lists it once, and sessions are kept apart by ID.
TEST(SessionsDictTest, StagesOnceDeletionAndExpiry) {
  auto clock = std::make_shared<clocks::testing::FakeClock>();
  routing::sessionsDict d(clock);
  d.AddCompletedSessionStage("s", "m.login.dummy");
  d.AddCompletedSessionStage("s", "m.login.dummy");
  EXPECT_EQ(d.GetCompletedStages("s"), std::vector<std::string>{"m.login.dummy"});
  EXPECT_TRUE(d.GetCompletedStages("other").empty());
  d.DeleteSession("s");
  EXPECT_TRUE(d.GetCompletedStages("s").empty());
  d.AddCompletedSessionStage("t", "m.login.recaptcha");
  // Tests both sides of the limit: the stage is there one second before the lifetime ends and gone
  // exactly at it. The read in between does not extend it.
  clock->Advance(routing::sessionsDict::kLifetime - std::chrono::seconds(1));
  EXPECT_EQ(d.GetCompletedStages("t").size(), 1u);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(d.GetCompletedStages("t").empty());
  // A new stage after expiry starts from nothing.
  d.AddCompletedSessionStage("t", "m.login.dummy");
  // Only the new stage is listed; the expired "m.login.recaptcha" must not return with the reused
  // ID.
  EXPECT_EQ(d.GetCompletedStages("t"), std::vector<std::string>{"m.login.dummy"});
}

}  // namespace
}  // namespace korvalin::clientapi::auth
