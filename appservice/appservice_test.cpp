// The component as the process builds it, over real user API stores and a
// real message log on both engines: bot accounts and their tokens, what is
// built for which registration, and an event from the room server's topic
// reaching a fake service.

#include "appservice/appservice.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "appservice/testing/events_test.h"
#include "appservice/testing/fakeservice_test.h"
#include "internal/sqlutil/fixture_test.h"
#include "keyserver/api/fakeapi_test.h"
#include "roomserver/api/fakeapi_test.h"
#include "roomserver/api/output.h"
#include "tests/testutil/testutil.h"
#include "tolvane/storage/storage.h"
#include "tolvane/tolvane.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/userapi.h"

namespace korvalin::appservice {
namespace {

using korvalin::testing::Engine;
using testing::FakeService;
using testing::Registration;
namespace uapi = userapi::api;

const Context kCtx = Context::Background();

// Registration YAML for one service. The URL is quoted so that an empty one stays an empty string,
// and each service made here claims the same user namespace, @bridge_.*, so tests can tell
// services apart by ID, URL and token alone.
std::string Service(const std::string& id, const std::string& url, const std::string& asToken,
                    const std::string& senderLocalpart = "bot") {
  return "id: " + id + "\nurl: '" + url + "'\nas_token: " + asToken +
         "\nhs_token: hs\nsender_localpart: " + senderLocalpart +
         "\nnamespaces:\n  users:\n    - exclusive: true\n      regex: '@bridge_.*'\n";
}

// Holds the databases for a whole test and rebuilds everything above them on each Start, which is
// how a test plays a restart. The asserts inside Start leave only Start itself, so a failed build
// shows as a failure there while the test body goes on.
class ComponentTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Only connection strings are set here; nothing is opened until Start. They stay the same for
  // the whole test, so a second Start finds the accounts and devices of the first.
  void SetUp() override {
    auto dsn = [&](const char* name) {
      return config::DataSource(korvalin::testing::NewDatabase(GetParam(), dir_, name));
    };
    cfg_.Global.ServerName = testing::kServer;
    cfg_.AppServiceAPI.Database.ConnectionString = dsn("appservice");
    cfg_.UserAPI.AccountDatabase.ConnectionString = dsn("account");
    cfg_.UserAPI.DeviceDatabase.ConnectionString = dsn("device");
    logDSN_ = dsn("tolvane").str();
  }
  void TearDown() override { Stop(); }

  // Builds the process base, the user API and the component over the
  // registrations (from YAML).
  void Start(const std::vector<std::string>& yamls) {
    // Ends the previous run before the same databases are opened again. The registrations go into
    // a copy of cfg_, so those of an earlier Start do not pile up.
    Stop();
    config::Korvalin cfg = cfg_;
    for (const auto& y : yamls) cfg.Derived.ApplicationServices.push_back(Registration(y));
    auto base = setup::TryNewBaseKorvalin(std::move(cfg), "appservice-test");
    ASSERT_TRUE(base.ok()) << base.error().Message();
    base_ = std::move(*base);
    auto accountDB = userapi::accounts::NewDatabase(base_->Cfg.UserAPI.AccountDatabase, testing::kServer, 4, 3600000);
    ASSERT_TRUE(accountDB.ok()) << accountDB.error().Message();
    accountDB_ = *accountDB;
    userAPI_ = userapi::NewInternalAPI(accountDB_, base_->Cfg.UserAPI, base_->Cfg.Derived.ApplicationServices, &keys_);
    auto logDB = tolvane::storage::NewDatabase(logDSN_);
    ASSERT_TRUE(logDB.ok()) << logDB.error().Message();
    auto broker = tolvane::Tolvane::New(*logDB);
    ASSERT_TRUE(broker.ok()) << broker.error().Message();
    broker_ = *broker;
    Options opts;
    opts.Consumer = broker_;
    as_ = NewInternalAPI(*base_, userAPI_.get(), &rs_, opts);
  }
  // The process context is shut down and waited for first, so the consumer's loop has ended before
  // the component and its store go. The component is then released before the broker, the user API
  // and the base, which it uses without owning all of them. Without a base there is nothing to
  // stop, so a second call does nothing.
  void Stop() {
    if (!base_) return;
    base_->ProcessContext.ShutdownKorvalin();
    base_->ProcessContext.WaitForComponentsToFinish();
    as_.reset();
    broker_.reset();
    userAPI_.reset();
    accountDB_.reset();
    base_.reset();
  }
  // Looks a token up as a request would. An unknown token is no error in either place, only a null
  // device, so callers can test for absence with EXPECT_FALSE.
  std::shared_ptr<uapi::Device> DeviceOf(const std::string& token, const std::string& userIDParam = "") {
    uapi::QueryAccessTokenResponse res;
    EXPECT_FALSE(userAPI_->QueryAccessToken(kCtx, {token, userIDParam}, res));
    EXPECT_FALSE(res.Err) << res.Err.Message();
    return res.Device;
  }
  std::vector<uapi::Device> Devices(const std::string& userID) {
    uapi::QueryDevicesResponse res;
    EXPECT_FALSE(userAPI_->QueryDevices(kCtx, {userID}, res));
    return res.Devices;
  }

  korvalin::testing::TempDir dir_;
  config::Korvalin cfg_;
  std::string logDSN_;
  roomserver::api::testing::FakeRoomserverAPI rs_;
  std::unique_ptr<setup::BaseKorvalin> base_;
  std::shared_ptr<userapi::accounts::Database> accountDB_;
  keyserver::api::testing::IgnoringKeyServer keys_;
  std::shared_ptr<uapi::UserInternalAPI> userAPI_;
  std::shared_ptr<tolvane::Tolvane> broker_;
  std::unique_ptr<InternalAPI> as_;
};

// Two starts over the same stores: the first makes account and device, the second finds the
// account, passes the ownership check because its AppServiceID is still "svc", and puts the new
// token on the same device.
TEST_P(ComponentTest, BotAccountAndDeviceCarryTheCurrentToken) {
  Start({Service("svc", "http://127.0.0.1:1", "token-one")});
  auto acc = accountDB_->GetAccountByLocalpart(kCtx, "bot");
  ASSERT_TRUE(acc.ok()) << acc.error().Message();
  EXPECT_EQ(acc->AppServiceID, "svc");
  auto dev = DeviceOf("token-one");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->UserID, "@bot:hs.test");
  EXPECT_EQ(dev->ID, "bot");
  auto devices = Devices("@bot:hs.test");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].DisplayName, "bot");
  // The store keeps the token's hash, never the token.
  auto raw = sqlutil::Open(base_->Cfg.UserAPI.DeviceDatabase);
  ASSERT_TRUE(raw.ok());
  int64_t clear = -1, all = -1;
  ASSERT_FALSE(
      (*raw)->QueryRow(kCtx, "SELECT COUNT(*) FROM device_devices WHERE access_token = $1", "token-one").Scan(clear));
  // The total is counted too: a zero for the clear token proves nothing unless the device's row is
  // there.
  ASSERT_FALSE((*raw)->QueryRow(kCtx, "SELECT COUNT(*) FROM device_devices").Scan(all));
  EXPECT_EQ(clear, 0);
  EXPECT_EQ(all, 1);

  // A restart with a new token: the same account, the one device, the new
  // token only.
  Start({Service("svc", "http://127.0.0.1:1", "token-two")});
  // The old token has to stop working at once, since a service changes its token in the
  // registration and restarts.
  EXPECT_FALSE(DeviceOf("token-one"));
  ASSERT_TRUE(DeviceOf("token-two"));
  EXPECT_EQ(Devices("@bot:hs.test").size(), 1u);
}

// The service's own token acts as its full user ID, with or without
// naming it; and as a user it registered when it names one.
TEST_P(ComponentTest, ServiceTokenActsAsAFullUserID) {
  Start({Service("svc", "http://127.0.0.1:1", "as-token")});
  uapi::PerformAccountCreationResponse created;
  // Gives svc a user of its own in its namespace, for the last case below.
  ASSERT_FALSE(userAPI_->PerformAccountCreation(kCtx, {uapi::AccountType::User, "bridge_x", "svc", ""}, created));
  struct Case {
    const char* userIDParam;
    const char* want;
  };
  // An empty parameter falls back to the sender's account, and the bare localpart "bot" gives the
  // same full ID as "@bot:hs.test". Naming @bridge_x yields that user, though the token is the
  // bot's.
  const Case cases[] = {
      {"", "@bot:hs.test"},
      {"@bot:hs.test", "@bot:hs.test"},
      {"bot", "@bot:hs.test"},
      {"@bridge_x:hs.test", "@bridge_x:hs.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userIDParam);
    auto dev = DeviceOf("as-token", c.userIDParam);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->UserID, c.want);
    // What lets the client API take the service's "ts" and its namespaces.
    EXPECT_EQ(dev->AppserviceID, "svc");
  }
}

// Covers both ways to fail the ownership check: "admin" belongs to no service, "otherbot" to a
// different one. The check returns before the device is made, so neither account may end up with a
// device or the token.
TEST_P(ComponentTest, AccountOfAnotherOwnerIsRefusedWithoutAddingADevice) {
  // Starts without registrations and calls GenerateAppServiceAccount directly, because the same
  // refusal inside NewInternalAPI is fatal to the process.
  Start({});
  uapi::PerformAccountCreationResponse created;
  ASSERT_FALSE(userAPI_->PerformAccountCreation(kCtx, {uapi::AccountType::User, "admin", "", "pw"}, created));
  uapi::PerformAccountCreationResponse other;
  ASSERT_FALSE(userAPI_->PerformAccountCreation(kCtx, {uapi::AccountType::User, "otherbot", "other", ""}, other));

  for (const char* localpart : {"admin", "otherbot"}) {
    SCOPED_TRACE(localpart);
    Error err = GenerateAppServiceAccount(*userAPI_, Registration(Service("svc", "", "stolen", localpart)));
    EXPECT_TRUE(err);
    // The message ends up in the log, so it must not carry the as_token.
    EXPECT_EQ(err.Message().find("stolen"), std::string::npos) << err.Message();
    EXPECT_TRUE(Devices(std::string("@") + localpart + ":hs.test").empty());
    EXPECT_FALSE(DeviceOf("stolen"));
  }
}

// Registers a service with no URL, one whose URL does not parse and one that can be reached. All
// three get a state and a bot account, but only the last may get events.
TEST_P(ComponentTest, WhatIsBuiltForWhichRegistration) {
  FakeService svc;
  testing::CapturedLog log;
  // The log capture is already in place here, because the URL error is written while the component
  // is built.
  Start({Service("nourl", "", "t1", "nourl_bot"), Service("bad", "no scheme", "t2", "bad_bot"),
         Service("svc", svc.URL(), "t3", "svc_bot")});
  const auto& states = as_->States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_TRUE(states[0]->AppService.URL.empty());
  EXPECT_TRUE(states[1]->AppService.URL.empty());  // skipped: nothing to send to
  EXPECT_EQ(states[2]->AppService.URL, svc.URL());
  EXPECT_TRUE(log.Has("application service URL does not parse"));
  for (const char* token : {"t1", "t2", "t3"}) EXPECT_TRUE(DeviceOf(token)) << token;

  // An event for everyone's namespace reaches the one service with a URL.
  auto ev = testing::MakeEvent("!r:hs.test", "@bridge_a:hs.test");
  // The sender matches the user namespace of all three services, so only the URL can decide who
  // gets the event.
  roomserver::api::OutputEvent out;
  out.Type = roomserver::api::OutputTypeNewRoomEvent;
  out.NewRoomEvent.emplace();
  out.NewRoomEvent->Event = ev;
  korvalin::consumers::ProducerRecord rec;
  // Has to equal the topic name the consumer derives with TopicFor("OutputRoomEvent"); under
  // another name the message would never be read.
  rec.Topic = "KorvalinOutputRoomEvent";
  rec.Key = korvalin::consumers::Bytes("!r:hs.test");
  rec.Value = korvalin::consumers::Bytes(boost::json::serialize(out.ToJSON()));
  ASSERT_TRUE(broker_->SendMessage(rec).ok());
  // Consumer and workers run in tasks of their own, so the test has to wait for the transaction to
  // arrive.
  auto seen = svc.WaitFor(1);
  ASSERT_EQ(seen.size(), 1u);
  const boost::json::value body = boost::json::parse(seen[0].body);
  ASSERT_EQ(body.at("events").as_array().size(), 1u);
  EXPECT_EQ(body.at("events").at(0).at("event_id").as_string(), ev->EventID());
  // The rows of one message are stored in a single write, and svc has its event by now, so a zero
  // here is final and not merely early.
  for (const char* id : {"nourl", "bad"}) EXPECT_EQ(*as_->Store().CountEventsWithAppServiceID(kCtx, id), 0) << id;
}

// With no service to ask, both queries succeed and answer false: not knowing a name is an answer,
// not an error.
TEST_P(ComponentTest, NoRegistrationAnswersNoWithoutAsking) {
  Start({});
  EXPECT_TRUE(as_->States().empty());
  api::RoomAliasExistsResponse alias;
  ASSERT_FALSE(as_->RoomAliasExists(kCtx, {"#a:hs.test"}, alias));
  EXPECT_FALSE(alias.AliasExists);
  api::UserIDExistsResponse user;
  ASSERT_FALSE(as_->UserIDExists(kCtx, {"@a:hs.test"}, user));
  EXPECT_FALSE(user.UserIDExists);
  // No consumer reads the topic: nothing registered with the process.
  EXPECT_EQ(base_->ProcessContext.RunningComponents(), 0);
}

// The TEST_P cases above run only through this instantiation, once per engine.
KV_ENGINE_SUITE(ComponentTest);

}  // namespace
}  // namespace korvalin::appservice
