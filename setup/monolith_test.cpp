// Switching the features on through the start-up step, as the entry point
// does: which routes appear, the hook, and the failures that stop start-up.

#include "setup/monolith.h"

#include <gtest/gtest.h>

#include "federationsender/api/nofederation.h"
#include "hollowmere/keyring.h"
#include "hollowmere/testing/federation.h"
#include "internal/sqlutil/fixture_test.h"
#include "mscs/msc2836/storage/storage.h"
#include "mscs/testing/assembly.h"
#include "roomserver/roomserver.h"
#include "setup/base.h"
#include "userapi/api/api.h"

namespace korvalin::mscs {
namespace {

namespace json = boost::json;
namespace ua = userapi::api;

// A user API that knows no token.
class NoUsers final : public ua::UserInternalAPI {
 public:
  Error PerformAvatarURLUpdate(Context, const ua::PerformAvatarURLUpdateRequest&,
                               ua::PerformAvatarURLUpdateResponse&) override {
    return no();
  }
  Error PerformDisplayNameUpdate(Context, const ua::PerformDisplayNameUpdateRequest&,
                                 ua::PerformDisplayNameUpdateResponse&) override {
    return no();
  }
  Error PerformForgetThreePID(Context, const ua::PerformForgetThreePIDRequest&,
                              ua::PerformForgetThreePIDResponse&) override {
    return no();
  }
  Error PerformSaveThreePIDAssociation(Context, const ua::PerformSaveThreePIDAssociationRequest&,
                                       ua::PerformSaveThreePIDAssociationResponse&) override {
    return no();
  }
  Error QueryAccountAvailability(Context, const ua::QueryAccountAvailabilityRequest&,
                                 ua::QueryAccountAvailabilityResponse&) override {
    return no();
  }
  Error QueryAccountByPassword(Context, const ua::QueryAccountByPasswordRequest&,
                               ua::QueryAccountByPasswordResponse&) override {
    return no();
  }
  Error QueryLocalpartForThreePID(Context, const ua::QueryLocalpartForThreePIDRequest&,
                                  ua::QueryLocalpartForThreePIDResponse&) override {
    return no();
  }
  Error QueryThreePIDsForLocalpart(Context, const ua::QueryThreePIDsForLocalpartRequest&,
                                   ua::QueryThreePIDsForLocalpartResponse&) override {
    return no();
  }
  Error PerformAccountDeletion(Context, const ua::PerformAccountDeletionRequest&,
                               ua::PerformAccountDeletionResponse&) override {
    return no();
  }
  Error InputAccountData(Context, const ua::InputAccountDataRequest&, ua::InputAccountDataResponse&) override {
    return no();
  }
  Error PerformAccountCreation(Context, const ua::PerformAccountCreationRequest&,
                               ua::PerformAccountCreationResponse&) override {
    return no();
  }
  Error PerformAccountDeactivation(Context, const ua::PerformAccountDeactivationRequest&,
                                   ua::PerformAccountDeactivationResponse&) override {
    return no();
  }
  Error PerformDeviceCreation(Context, const ua::PerformDeviceCreationRequest&,
                              ua::PerformDeviceCreationResponse&) override {
    return no();
  }
  Error PerformDeviceDeletion(Context, const ua::PerformDeviceDeletionRequest&,
                              ua::PerformDeviceDeletionResponse&) override {
    return no();
  }
  Error PerformDeviceUpdate(Context, const ua::PerformDeviceUpdateRequest&, ua::PerformDeviceUpdateResponse&) override {
    return no();
  }
  Error PerformLastSeenUpdate(Context, const ua::PerformLastSeenUpdateRequest&,
                              ua::PerformLastSeenUpdateResponse&) override {
    return no();
  }
  Error PerformOpenIDTokenCreation(Context, const ua::PerformOpenIDTokenCreationRequest&,
                                   ua::PerformOpenIDTokenCreationResponse&) override {
    return no();
  }
  Error PerformPasswordUpdate(Context, const ua::PerformPasswordUpdateRequest&,
                              ua::PerformPasswordUpdateResponse&) override {
    return no();
  }
  // The one lookup here that does not fail: it returns success and leaves the response untouched,
  // so a caller sees a token that resolves to nobody, not a broken user API. Returning no() would
  // exercise error handling in place of the unauthenticated answer.
  Error QueryAccessToken(Context, const ua::QueryAccessTokenRequest&, ua::QueryAccessTokenResponse&) override {
    return {};
  }
  Error QueryAccountByLocalpart(Context, const ua::QueryAccountByLocalpartRequest&,
                                ua::QueryAccountByLocalpartResponse&) override {
    return no();
  }
  Error QueryAccountData(Context, const ua::QueryAccountDataRequest&, ua::QueryAccountDataResponse&) override {
    return no();
  }
  Error QueryDeviceInfos(Context, const ua::QueryDeviceInfosRequest&, ua::QueryDeviceInfosResponse&) override {
    return no();
  }
  Error QueryDevices(Context, const ua::QueryDevicesRequest&, ua::QueryDevicesResponse&) override { return no(); }
  Error QueryOpenIDToken(Context, const ua::QueryOpenIDTokenRequest&, ua::QueryOpenIDTokenResponse&) override {
    return no();
  }
  Error QueryProfile(Context, const ua::QueryProfileRequest&, ua::QueryProfileResponse&) override { return no(); }
  Error QuerySearchProfiles(Context, const ua::QuerySearchProfilesRequest&, ua::QuerySearchProfilesResponse&) override {
    return no();
  }

 private:
  static Error no() { return NewError("not in this test"); }
};

// Built on first use and shared by the whole test binary. The base's configuration, the federation
// client and the signer of the hook test all take this key, so events signed in a test match the
// server name and key the room server runs with.
hollowmere::testing::TestServerKey& LocalKey() {
  static hollowmere::testing::TestServerKey k{"local.test"};
  return k;
}

// Builds a base and a monolith around it for each test. Call Base first, check the result for
// null, then pass it to Monolith; Status sends requests through the router of that base. The
// fixture keeps the room server, which the monolith refers to only by plain pointer.
class EnableTest : public ::testing::Test {
 protected:
  // Each call names its own room server database in the test's temporary directory, while
  // tolvane.db is shared within a test and only the topic prefix differs. The first call in the
  // binary gives prefix Enable0 with rs1.db and mscs1.db, because seq++ yields the old value and
  // the later reads see the new one. A non-empty mscsDSN replaces the generated feature database,
  // for a test that reopens it or wants it to fail.
  std::unique_ptr<setup::BaseKorvalin> Base(std::vector<std::string> mscs, const std::string& mscsDSN = "") {
    static std::atomic<int> seq{0};
    config::Korvalin cfg = config::Defaults();
    cfg.Global.ServerName = "local.test";
    cfg.Global.KeyID = LocalKey().ID;
    cfg.Global.PrivateKey = LocalKey().Pair.private_key;
    cfg.Global.Kafka.TopicPrefix = "Enable" + std::to_string(seq++);
    cfg.Global.Kafka.Database.ConnectionString = config::DataSource("file:" + dir_.File("tolvane.db"));
    cfg.RoomServer.Database.ConnectionString =
        config::DataSource("file:" + dir_.File("rs" + std::to_string(seq) + ".db"));
    cfg.MSCs.Database.ConnectionString =
        config::DataSource(mscsDSN.empty() ? "file:" + dir_.File("mscs" + std::to_string(seq) + ".db") : mscsDSN);
    cfg.MSCs.MSCs = std::move(mscs);
    // A failure is recorded and null returned. EXPECT does not end the test, so callers assert on
    // the pointer before they use it.
    auto b = setup::TryNewBaseKorvalin(std::move(cfg), "Monolith");
    EXPECT_TRUE(b.ok()) << b.error();
    return b.ok() ? std::move(*b) : nullptr;
  }
  // The monolith's parts the features need.
  setup::Monolith Monolith(setup::BaseKorvalin& base) {
    // KeyAPI, FederationSenderAPI and Client stay null. EnableMSC therefore builds its federation
    // access straight over FedClient unless a test sets a sender first, and AddAllPublicRoutes
    // refuses this monolith.
    setup::Monolith m;
    m.Config = &base.Cfg;
    m.UserAPI = users_;
    m.KeyRing = std::make_shared<hollowmere::KeyRing>();
    m.FedClient = std::make_shared<hollowmere::FederationClient>("local.test", LocalKey().ID,
                                                                 LocalKey().Pair.private_key, nullptr);
    // A second call in the same test destroys the room server of the first. The RoomserverAPI
    // pointer of the earlier monolith then dangles, so only the newest monolith may be used.
    rs_ = roomserver::NewInternalAPI(base, m.KeyRing.get());
    rs_->SetFederationSenderAPI(&sender_);
    m.RoomserverAPI = rs_.get();
    return m;
  }
  // Sends no token and no signature, so a mounted route that needs either answers 401. The path is
  // passed on still percent-encoded, and the router is called directly, with no socket.
  static int Status(setup::BaseKorvalin& base, const std::string& path) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = path;
    req.body = "{}";
    req.headers.Set("Content-Type", "application/json");
    return base.Router.Serve(req).status;
  }

  korvalin::testing::TempDir dir_;
  std::shared_ptr<ua::UserInternalAPI> users_ = std::make_shared<NoUsers>();
  // Declared before rs_, which is given its address: members are destroyed in reverse order, so
  // the room server goes first.
  federationsender::api::NoFederation sender_;
  std::unique_ptr<roomserver::api::RoomserverInternalAPI> rs_;
};

constexpr const char* kThreadsClient = "/_matrix/client/unstable/event_relationships";
constexpr const char* kThreadsFederation = "/_matrix/federation/unstable/event_relationships";
// %21s%3At is the percent-encoded form of the room ID !s:t.
constexpr const char* kSpacesClient = "/_matrix/client/unstable/org.matrix.msc2946/rooms/%21s%3At/spaces";
constexpr const char* kSpacesFederation = "/_matrix/federation/unstable/org.matrix.msc2946/spaces/%21s%3At";

TEST_F(EnableTest, EachNamedFeatureMountsItsRoutes) {
  struct Case {
    std::vector<std::string> mscs;
    int threads, spaces;
  };
  // 401: mounted, and asking for a token or a signature; 404: not mounted.
  for (const auto& c : std::vector<Case>{{{"msc2836"}, 401, 404},
                                         {{"msc2836", "msc2946"}, 401, 401},
                                         {{"msc2946"}, 404, 401},
                                         {{"msc2444", "msc2753"}, 404, 404}}) {
    SCOPED_TRACE(c.mscs.size());
    auto base = Base(c.mscs);
    ASSERT_NE(base, nullptr);
    setup::Monolith m = Monolith(*base);
    ASSERT_FALSE(setup::EnableMSCs(*base, m));
    EXPECT_EQ(Status(*base, kThreadsClient), c.threads);
    EXPECT_EQ(Status(*base, kThreadsFederation), c.threads);
    EXPECT_EQ(Status(*base, kSpacesClient), c.spaces);
    EXPECT_EQ(Status(*base, kSpacesFederation), c.spaces);
  }
}

TEST_F(EnableTest, TheHookRecordsWhatTheRoomServerPersists) {
  // The address is chosen here so that the test can open the same database a second time, beside
  // the running feature, and read what it wrote.
  const std::string dsn = "file:" + dir_.File("hooked-mscs.db");
  auto base = Base({"msc2836"}, dsn);
  ASSERT_NE(base, nullptr);
  setup::Monolith m = Monolith(*base);
  ASSERT_FALSE(setup::EnableMSCs(*base, m));
  testing::RoomBuilder room("!r:local.test");
  const testing::Signer key{"local.test", LocalKey().ID, LocalKey().Pair.private_key};
  // The events go to the room server alone, and nothing here writes to the feature's database. A
  // row found there can only have come through the hook that enabling msc2836 installed.
  ASSERT_FALSE(room.Create(key, "@alice:local.test", {rs_.get()}));
  auto root =
      room.Send(key, "@alice:local.test", "m.room.message", std::nullopt, json::object{{"body", "r"}}, {rs_.get()});
  ASSERT_TRUE(root.ok());
  auto reply = room.Send(key, "@alice:local.test", "m.room.message", std::nullopt, testing::ReplyTo(root->EventID()),
                         {rs_.get()});
  ASSERT_TRUE(reply.ok());
  auto store = msc2836::NewDatabase(sqlutil::testing::OptionsFor(dsn));
  ASSERT_TRUE(store.ok());
  auto children =
      (*store)->ChildrenForParent(Context::Background(), root->EventID(), msc2836::kRelTypeReference, false);
  ASSERT_TRUE(children.ok());
  ASSERT_EQ(children->size(), 1u);
  EXPECT_EQ((*children)[0].EventID, reply->EventID());
}

TEST_F(EnableTest, RemoteCallsGoThroughTheFederationSender) {
  // A federation sender that knows one joined host and refuses every call.
  struct Sender : federationsender::api::NoFederation {
    Error QueryJoinedHostServerNamesInRoom(
        Context, const federationsender::api::QueryJoinedHostServerNamesInRoomRequest&,
        federationsender::api::QueryJoinedHostServerNamesInRoomResponse& res) override {
      res.ServerNames = {"remote.test"};
      return {};
    }
  } sender;
  auto base = Base({"msc2836"});
  ASSERT_NE(base, nullptr);
  setup::Monolith m = Monolith(*base);
  // Must be set before EnableMSCs: NeedMSCDependencies picks the implementation only while
  // MSCFederationAPI is empty, and then keeps it. The sender is declared before the monolith, so
  // it outlives this plain pointer.
  m.FederationSenderAPI = &sender;
  ASSERT_FALSE(setup::EnableMSCs(*base, m));
  ASSERT_NE(dynamic_cast<SenderFederation*>(m.MSCFederationAPI.get()), nullptr);
  QueryJoinedHostServerNamesInRoomResponse hosts;
  ASSERT_FALSE(m.MSCFederationAPI->QueryJoinedHostServerNamesInRoom(Context::Background(), {"!r:local.test"}, hosts));
  EXPECT_EQ(hosts.ServerNames, std::vector<hollowmere::ServerName>{"remote.test"});
  // The refusal must still be recognisable as the sender's own error, which shows that the call
  // went to the sender and not out through FedClient.
  auto spaces = m.MSCFederationAPI->MSC2946Spaces(Context::Background(), "remote.test", "!r:local.test", {});
  ASSERT_FALSE(spaces.ok());
  EXPECT_TRUE(Is(spaces.error(), federationsender::api::ErrNoFederation)) << spaces.error();
}

TEST_F(EnableTest, AMonolithWithoutAComponentRefusesToStart) {
  auto base = Base({});
  ASSERT_NE(base, nullptr);
  setup::Monolith m = Monolith(*base);  // no key server, federation sender or media client
  Error err = m.AddAllPublicRoutes(base->ProcessContext, *base->PublicClientAPIMux, *base->PublicFederationAPIMux,
                                   *base->PublicKeyAPIMux, *base->PublicMediaAPIMux, *base->QuarnelAdminMux);
  // Eight parts are required and the helper fills five: Config, UserAPI, RoomserverAPI, KeyRing
  // and FedClient. The three left are listed in the order AddAllPublicRoutes checks them, so
  // reordering its checks changes this text. The EDU server and the application services are null
  // too, but they are optional and not listed.
  EXPECT_EQ(err.Message(), "Monolith: missing the key server, the federation sender, the media client");
  // Nothing was mounted.
  EXPECT_EQ(Status(*base, "/_matrix/client/r0/login"), 404);
  // With nothing set, the check must return before Config is read, as it is null here. Only the
  // start of the message is compared, which covers the first three of the eight names.
  setup::Monolith bare;
  err = bare.AddAllPublicRoutes(base->ProcessContext, *base->PublicClientAPIMux, *base->PublicFederationAPIMux,
                                *base->PublicKeyAPIMux, *base->PublicMediaAPIMux, *base->QuarnelAdminMux);
  EXPECT_TRUE(err.Message().starts_with("Monolith: missing the configuration, the user API, the room server"))
      << err.Message();
}

TEST_F(EnableTest, FailuresStopStartUp) {
  auto base = Base({"msc2836"});
  ASSERT_NE(base, nullptr);
  setup::Monolith bare;
  Error missing = setup::EnableMSC(*base, bare, "msc2836");
  EXPECT_EQ(missing.Message(), "EnableMSC: msc2836 needs the room server, the user API and the key ring");
  setup::Monolith m = Monolith(*base);
  // This monolith has all that either feature asks for, so the name alone causes the failure.
  EXPECT_EQ(setup::EnableMSC(*base, m, "msc9999").Message(), "EnableMSC: unknown msc 'msc9999'");

  for (const char* msc : {"msc2836", "msc2946"}) {
    SCOPED_TRACE(msc);
    // The directory does not exist, so the feature's database cannot be opened. Building the base
    // still succeeds; the failure appears only when the feature is enabled.
    auto broken = Base({msc}, "file:" + dir_.File("no/such/dir/mscs.db"));
    ASSERT_NE(broken, nullptr);
    setup::Monolith bm = Monolith(*broken);
    Error err = setup::EnableMSCs(*broken, bm);
    ASSERT_TRUE(err);
    // Index 4 is the second digit: '8' in msc2836, '9' in msc2946. Only the prefix is compared,
    // which leaves the wording of the underlying database error free.
    EXPECT_TRUE(err.Message().starts_with(std::string("Cannot enable ") + (msc[4] == '8' ? "MSC2836: " : "MSC2946: ")))
        << err.Message();
  }
}

}  // namespace
}  // namespace korvalin::mscs
