/*
 * Runs the user API against real account and device databases, once per database engine, with a
 * fake key server in place of the real one. The fixture opens new databases, registers one
 * application service and wires both stores and the fake into the API object. Tests then act
 * through the API and check three places: the response, the stores behind it, and the uploads the
 * fake has recorded. Device calls add to that record, so a test that counts uploads first clears
 * what its own preparation sent. The failure tests make the key server or a database table refuse,
 * then check what is left in the stores and that a retry works.
 */
#include "userapi/internal/api.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/httputil/auth.h"
#include "internal/sqlutil/fixture_test.h"
#include "userapi/storage/accounts/bcrypt.h"
#include "userapi/userapi.h"

namespace korvalin::userapi::internal {
namespace {

using korvalin::testing::Engine;
using sqlutil::testing::OptionsFor;
namespace ks = keyserver::api;

// Records every upload and answers what the test sets.
class FakeKeyAPI final : public ks::KeyInternalAPI {
 public:
  // The request is recorded before either failure is set, so an upload that is answered with an
  // error still counts in uploads. The two flags are independent: one fills the overall error, the
  // other the errors per device.
  void PerformUploadKeys(Context ctx, const ks::PerformUploadKeysRequest& req,
                         ks::PerformUploadKeysResponse& res) override {
    uploads.push_back(req);
    if (fail) res.Error = ks::KeyError{"key store down"};
    // The entry is filed under the requesting user and the fixed device DEV, whatever devices were
    // sent. That is why the expected messages read map[@alice:example.org:map[DEV:{Err:bad}]] even
    // when the device is called WATCH.
    if (keyErrors) res.KeyErrors[req.UserID]["DEV"] = ks::KeyError{"bad"};
  }
  // The user API calls nothing else.
  void InputDeviceListUpdate(Context, const ks::InputDeviceListUpdateRequest&,
                             ks::InputDeviceListUpdateResponse&) override {}
  void PerformClaimKeys(Context, const ks::PerformClaimKeysRequest&, ks::PerformClaimKeysResponse&) override {}
  void QueryDeviceMessages(Context, const ks::QueryDeviceMessagesRequest&, ks::QueryDeviceMessagesResponse&) override {}
  void QueryKeyChanges(Context, const ks::QueryKeyChangesRequest&, ks::QueryKeyChangesResponse&) override {}
  void QueryKeys(Context, const ks::QueryKeysRequest&, ks::QueryKeysResponse&) override {}
  void QueryOneTimeKeys(Context, const ks::QueryOneTimeKeysRequest&, ks::QueryOneTimeKeysResponse&) override {}
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}
  // Grows with every upload until a test clears it. MustCreateDevice adds one entry per call, so
  // clear it between preparing devices and the call whose uploads are counted.
  std::vector<ks::PerformUploadKeysRequest> uploads;
  // Both flags stay set until the test resets them, so a later device call in the same test would
  // fail as well.
  bool fail = false;
  bool keyErrors = false;
};

// The one application service the fixture registers. Its three ways of covering a user are all
// used below: the sender ircbot, names that match the namespace, and accounts created with the
// service ID irc.
config::ApplicationService IRCBridge() {
  config::ApplicationService as;
  as.ID = "irc";
  as.ASToken = "as-secret";
  as.SenderLocalpart = "ircbot";
  config::ApplicationServiceNamespace ns;
  ns.Exclusive = true;
  ns.Regex = "@irc_.*";
  // The service is built in code, so the compiled expression has to be filled in here beside its
  // text. The pattern starts with @ and is therefore written for full user IDs, not for bare
  // localparts.
  ns.RegexpObject = *config::Regexp::Compile(ns.Regex);
  as.NamespaceMap["users"].push_back(ns);
  return as;
}

// GoogleTest builds a new fixture object for each test and engine, so accounts, devices and
// recorded uploads do not carry over from one test to the next.
class UserAPITest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // The DSN is kept because one test opens a second handle on the same accounts database to
    // install a trigger there.
    accountsDSN_ = korvalin::testing::NewDatabase(GetParam(), dir_, "accounts");
    auto acc = accounts::NewDatabase(OptionsFor(accountsDSN_), "example.org", 4, 3600000);
    // A fatal failure in SetUp returns at once and keeps GoogleTest from running the test body, so
    // the results are not dereferenced after a failed open.
    ASSERT_TRUE(acc.ok()) << acc.error();
    auto dev =
        devices::NewDatabase(OptionsFor(korvalin::testing::NewDatabase(GetParam(), dir_, "devices")), "example.org");
    ASSERT_TRUE(dev.ok()) << dev.error();
    accountDB_ = *acc;
    deviceDB_ = *dev;
    // The API gets a plain pointer to keys_, so the test can change the fake's flags after
    // construction and the next call sees them.
    api_ = std::make_unique<UserInternalAPI>(*acc, *dev, "example.org",
                                             std::vector<config::ApplicationService>{IRCBridge()}, &keys_);
  }
  // Creates a device without needing an account of that name; several tests never make one. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value, so a
  // caller that reads the result must check it for null first.
  std::shared_ptr<api::Device> MustCreateDevice(const std::string& localpart, const std::string& id,
                                                const std::string& token, std::optional<std::string> name = {}) {
    api::PerformDeviceCreationResponse res;
    // The fixed address and user agent are checked again in DeviceCreationNotifiesTheKeyServer, so
    // change them together.
    Error err = api_->PerformDeviceCreation(ctx_, {localpart, token, id, name, "10.1.1.1", "ua"}, res);
    EXPECT_FALSE(err) << err;
    return res.Device;
  }
  // Gives each account the password pw, which later password checks rely on. An ASSERT that fails
  // here leaves only this helper; the calling test goes on.
  void MustCreateAccount(const std::string& localpart, const std::string& appservice = "") {
    api::PerformAccountCreationRequest req;
    req.Localpart = localpart;
    req.AppServiceID = appservice;
    req.Password = "pw";
    api::PerformAccountCreationResponse res;
    Error err = api_->PerformAccountCreation(ctx_, req, res);
    ASSERT_FALSE(err) << err;
    ASSERT_TRUE(res.AccountCreated);
  }
  // Expects the call itself to succeed even for a refused token: a refusal is carried in res.Err,
  // which the caller checks, while the returned error stands for a failed lookup.
  api::QueryAccessTokenResponse Resolve(const std::string& token, const std::string& userID = "") {
    api::QueryAccessTokenResponse res;
    Error err = api_->QueryAccessToken(ctx_, {token, userID}, res);
    EXPECT_FALSE(err) << err;
    return res;
  }
  // Returns a set so that comparisons do not depend on the order in which the store lists devices.
  std::set<std::string> DeviceIDs(const std::string& userID) {
    api::QueryDevicesResponse res;
    Error err = api_->QueryDevices(ctx_, {userID}, res);
    EXPECT_FALSE(err) << err;
    std::set<std::string> out;
    for (const auto& d : res.Devices) out.insert(d.ID);
    return out;
  }

  // Members are destroyed in reverse order, so api_ goes first, then the stores and the fake it
  // uses, and the temporary directory after them. Keep dir_ and keys_ above api_.
  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  std::string accountsDSN_;
  FakeKeyAPI keys_;
  // Shared with the API, so tests can look at the stores directly and confirm what a call really
  // wrote.
  std::shared_ptr<accounts::Database> accountDB_;
  std::shared_ptr<devices::Database> deviceDB_;
  std::unique_ptr<UserInternalAPI> api_;
};

// A stored token resolves to its device, while a token that matches nothing gives neither a device
// nor a refusal.
TEST_P(UserAPITest, AccessTokens) {
  auto dev = MustCreateDevice("alice", "PHONE", "tok-alice", "Phone");
  ASSERT_TRUE(dev);

  auto res = Resolve("tok-alice");
  ASSERT_TRUE(res.Device);
  EXPECT_EQ(res.Device->ID, "PHONE");
  EXPECT_EQ(res.Device->UserID, "@alice:example.org");
  EXPECT_EQ(res.Device->AccessToken, "tok-alice");
  // The session ID must be the one creation returned, which ties the looked-up row to that same
  // creation.
  EXPECT_EQ(res.Device->SessionID, dev->SessionID);
  // The device was created with the name Phone, yet a token lookup leaves the name empty. Code
  // that needs the name must get it another way, such as QueryDeviceInfos.
  EXPECT_EQ(res.Device->DisplayName, "");
  EXPECT_FALSE(res.Err);

  // Unknown token: nothing, and no refusal.
  res = Resolve("nope");
  EXPECT_FALSE(res.Device);
  EXPECT_FALSE(res.Err);
  // An ordinary token with a user to act for is looked for among the
  // application services only.
  res = Resolve("tok-alice", "@alice:example.org");
  EXPECT_FALSE(res.Device);
  EXPECT_FALSE(res.Err);
}

// Covers whom a service may act for. The account bridged does not match the namespace and is
// accepted through its service ID, irc_alice is accepted through the namespace alone, and carol
// has neither.
TEST_P(UserAPITest, ApplicationServiceTokens) {
  MustCreateAccount("bridged", "irc");
  MustCreateAccount("irc_alice");  // covered by the namespace
  MustCreateAccount("carol");

  // A case expects either a user or a refusal text; wantErr is compared only when wantUser is
  // empty.
  struct Case {
    std::string userID;
    std::string wantUser;  // empty: no device
    std::string wantErr;
  };
  // Short forms are completed before the rules apply: irc_alice becomes @irc_alice:example.org and
  // then matches the pattern. An empty localpart, as in @:example.org, means the service's sender.
  // The sender needs no account here. A name that was never created, ghost, gets the same refusal
  // as an existing account outside the service. A name with @ but no server part is malformed and
  // is not treated as a localpart.
  for (const Case& c : std::vector<Case>{
           {"@bridged:example.org", "@bridged:example.org", ""},
           {"bridged", "@bridged:example.org", ""},  // a bare localpart acts as the full ID
           {"@irc_alice:example.org", "@irc_alice:example.org", ""},
           {"irc_alice", "@irc_alice:example.org", ""},         // the namespace sees the full ID
           {"@ircbot:example.org", "@ircbot:example.org", ""},  // the service's sender
           {"ircbot", "@ircbot:example.org", ""},
           {"@:example.org", "@ircbot:example.org", ""},
           {"@carol:example.org", "", "Forbidden: appservice has not registered this user"},
           {"@ghost:example.org", "", "Forbidden: appservice has not registered this user"},
           {"@carol:elsewhere.org", "", "User ID does not belong to this server"},
           {"@carol", "", "Invalid username"},
       }) {
    auto res = Resolve("as-secret", c.userID);
    if (c.wantUser.empty()) {
      EXPECT_FALSE(res.Device) << c.userID;
      EXPECT_EQ(res.Err.Message(), c.wantErr) << c.userID;
    } else {
      ASSERT_TRUE(res.Device) << c.userID << ": " << res.Err;
      // This test has created no device by this point, so AS_Device with session 0 is made up by
      // the API for the request and is not read from the device store.
      EXPECT_EQ(res.Device->ID, "AS_Device");
      EXPECT_EQ(res.Device->UserID, c.wantUser);
      EXPECT_EQ(res.Device->AppserviceID, "irc");
      EXPECT_EQ(res.Device->AccessToken, "as-secret");
      EXPECT_EQ(res.Device->SessionID, 0);
    }
  }
  // The table compares only the text of refusals; this checks the error type, which callers use to
  // tell a forbidden user from other refusals.
  auto forbidden = Resolve("as-secret", "@carol:example.org");
  EXPECT_TRUE(As<api::ErrorForbidden>(forbidden.Err));

  // Without a user to act for, the service's own token acts as its sender.
  auto sender = Resolve("as-secret");
  ASSERT_TRUE(sender.Device);
  EXPECT_FALSE(sender.Err);
  EXPECT_EQ(sender.Device->ID, "AS_Device");
  EXPECT_EQ(sender.Device->UserID, "@ircbot:example.org");
  EXPECT_EQ(sender.Device->AppserviceID, "irc");
  // A device that holds the token (the service's bot device) comes first.
  MustCreateDevice("ircbot", "BOT", "as-secret");
  sender = Resolve("as-secret");
  ASSERT_TRUE(sender.Device);
  EXPECT_EQ(sender.Device->ID, "BOT");
  EXPECT_EQ(sender.Device->UserID, "@ircbot:example.org");

  // With no application services every request naming a user resolves to nothing.
  UserInternalAPI bare(accountDB_, deviceDB_, "example.org", {}, &keys_);
  api::QueryAccessTokenResponse res;
  ASSERT_FALSE(bare.QueryAccessToken(ctx_, {"as-secret", "@bridged:example.org"}, res));
  EXPECT_FALSE(res.Device);
  EXPECT_FALSE(res.Err);
}

// The adapter turns the user API's token answer into the types of the HTTP auth check. The test
// follows device, guest flag and refusal through that conversion.
TEST_P(UserAPITest, AccessTokenAdapterFeedsTheAuthCheck) {
  MustCreateDevice("alice", "PHONE", "tok-alice");
  api::AccessTokenAdapter adapter(api_.get());
  httputil::QueryAccessTokenResponse res;
  ASSERT_FALSE(adapter.QueryAccessToken(ctx_, {"tok-alice", ""}, res));
  ASSERT_TRUE(res.Device);
  EXPECT_EQ(res.Device->ID, "PHONE");
  EXPECT_EQ(res.Device->UserID, "@alice:example.org");
  EXPECT_FALSE(res.Device->IsGuest);

  // A guest's token says so, every time it is checked.
  api::PerformAccountCreationRequest guestReq;
  // The guest request names no localpart, so the device below has to use the one found in the
  // returned account.
  guestReq.AccountType = api::AccountType::Guest;
  api::PerformAccountCreationResponse guest;
  ASSERT_FALSE(api_->PerformAccountCreation(ctx_, guestReq, guest));
  ASSERT_TRUE(guest.Account);
  MustCreateDevice(guest.Account->Localpart, "GUEST", "tok-guest");
  // The second pass would catch a guest flag that is right only for the first lookup of a token.
  for (int i = 0; i < 2; ++i) {
    httputil::QueryAccessTokenResponse g;
    ASSERT_FALSE(adapter.QueryAccessToken(ctx_, {"tok-guest", ""}, g));
    ASSERT_TRUE(g.Device);
    EXPECT_TRUE(g.Device->IsGuest);
  }

  MustCreateAccount("carol");
  httputil::QueryAccessTokenResponse refused;
  ASSERT_FALSE(adapter.QueryAccessToken(ctx_, {"as-secret", "@carol:example.org"}, refused));
  // The refusal must arrive as the httputil type, not the api one, or the auth check could not
  // recognise it. Its message field holds the bare text, without the Forbidden prefix seen in
  // Message().
  const auto* forbidden = As<httputil::ErrorForbidden>(refused.Err);
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->message, "appservice has not registered this user");
}

// Goes through creation by conflict mode and account type: a taken name is an error under Abort
// and an ordinary answer under Update, and a request without a localpart is given one.
TEST_P(UserAPITest, AccountCreation) {
  MustCreateAccount("alice");
  api::QueryProfileResponse prof;
  ASSERT_FALSE(api_->QueryProfile(ctx_, {"@alice:example.org"}, prof));
  EXPECT_TRUE(prof.UserExists);
  // A new ordinary account starts with its localpart as display name, although the request set
  // none.
  EXPECT_EQ(prof.DisplayName, "alice");

  api::PerformAccountCreationRequest req;
  req.Localpart = "alice";
  req.OnConflict = api::Conflict::Abort;
  api::PerformAccountCreationResponse res;
  Error err = api_->PerformAccountCreation(ctx_, req, res);
  ASSERT_TRUE(As<api::ErrorConflict>(err));
  EXPECT_EQ(err.Message(), "Conflict: Username already exists");

  req.OnConflict = api::Conflict::Update;
  req.AppServiceID = "irc";
  // Response objects are reused in this test, so each is reset first; otherwise a value from the
  // previous call could satisfy a check.
  res = {};
  ASSERT_FALSE(api_->PerformAccountCreation(ctx_, req, res));
  // Under Update the existing account is returned with AccountCreated false, so callers must read
  // that flag, not the presence of an account, to learn whether it is new.
  EXPECT_FALSE(res.AccountCreated);
  ASSERT_TRUE(res.Account);
  EXPECT_EQ(res.Account->UserID, "@alice:example.org");
  EXPECT_EQ(res.Account->AppServiceID, "irc");  // as requested

  api::PerformAccountCreationRequest guest;
  guest.AccountType = api::AccountType::Guest;
  res = {};
  ASSERT_FALSE(api_->PerformAccountCreation(ctx_, guest, res));
  ASSERT_TRUE(res.AccountCreated);
  prof = {};
  ASSERT_FALSE(api_->QueryProfile(ctx_, {res.Account->UserID}, prof));
  EXPECT_TRUE(prof.UserExists);
  EXPECT_EQ(prof.DisplayName, "");  // guests keep the store's empty name

  // No localpart: the next number, with the password and a display name.
  api::PerformAccountCreationRequest numbered;
  numbered.Password = "pw";
  numbered.OnConflict = api::Conflict::Abort;
  res = {};
  ASSERT_FALSE(api_->PerformAccountCreation(ctx_, numbered, res));
  ASSERT_TRUE(res.AccountCreated);
  const std::string num = res.Account->Localpart;
  // The engines count differently: with one guest made before it, Postgres gives this account 2
  // and the other engine gives 1. The checks below use num so that they hold for both.
  EXPECT_EQ(num, GetParam() == Engine::Postgres ? "2" : "1");  // after the guest's
  EXPECT_EQ(res.Account->UserID, "@" + num + ":example.org");
  EXPECT_TRUE(accountDB_->GetAccountByPassword(ctx_, num, "pw").ok());
  prof = {};
  ASSERT_FALSE(api_->QueryProfile(ctx_, {res.Account->UserID}, prof));
  EXPECT_EQ(prof.DisplayName, num);

  prof = {};
  ASSERT_FALSE(api_->QueryProfile(ctx_, {"@nobody:example.org"}, prof));
  // An unknown local user is a normal answer with UserExists false; a user of another server is an
  // error.
  EXPECT_FALSE(prof.UserExists);
  EXPECT_EQ(api_->QueryProfile(ctx_, {"@alice:remote.org"}, prof).Message(),
            "cannot query profile of remote users: got remote.org want example.org");
}

// A store failure after the account row is written must not leave the
// name taken: the caller answers an error and its retry needs the name.
TEST_P(UserAPITest, AccountCreationThatFailsAtTheDisplayNameKeepsNoAccount) {
  // A separate handle on the same accounts database, used to make it refuse a write while the API
  // keeps its own connection.
  auto raw = sqlutil::Open(OptionsFor(accountsDSN_));
  ASSERT_TRUE(raw.ok()) << raw.error();
  // The ASSERT inside returns only from the lambda, so a statement that fails is reported but does
  // not end the test.
  auto exec = [&](const std::string& sql) {
    auto r = (*raw)->Exec(ctx_, sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  };
  // The trigger fires on UPDATE only, so rows can still be inserted and creation gets as far as
  // setting the display name before it fails. Postgres needs a function for the trigger to call,
  // while SQLite can raise the error in the trigger body.
  if (GetParam() == Engine::Postgres) {
    exec(
        "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ LANGUAGE plpgsql; "
        "CREATE TRIGGER refuse_names BEFORE UPDATE ON account_profiles FOR EACH ROW EXECUTE FUNCTION refuse()");
  } else {
    exec("CREATE TRIGGER refuse_names BEFORE UPDATE ON account_profiles BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  api::PerformAccountCreationRequest req;
  req.Localpart = "frank";
  req.Password = "pw";
  req.OnConflict = api::Conflict::Abort;
  api::PerformAccountCreationResponse res;
  Error err = api_->PerformAccountCreation(ctx_, req, res);
  ASSERT_TRUE(err);
  // A store failure must not look like a taken name, or the caller would tell the user to choose
  // another one.
  EXPECT_FALSE(As<api::ErrorConflict>(err)) << err;
  EXPECT_FALSE(res.AccountCreated);
  // A failed availability query counts as not available, so the check cannot pass by accident.
  EXPECT_TRUE(accountDB_->CheckAccountAvailability(ctx_, "frank").value_or(false));

  // Postgres wants the table named when a trigger is dropped; SQLite takes the trigger name alone.
  exec("DROP TRIGGER refuse_names" + std::string(GetParam() == Engine::Postgres ? " ON account_profiles" : ""));
  res = {};
  // The same request still says Abort, so it would end in a conflict if the failed attempt had
  // left its account row behind.
  ASSERT_FALSE(api_->PerformAccountCreation(ctx_, req, res));
  EXPECT_TRUE(res.AccountCreated);
  api::QueryProfileResponse prof;
  ASSERT_FALSE(api_->QueryProfile(ctx_, {"@frank:example.org"}, prof));
  EXPECT_EQ(prof.DisplayName, "frank");
}

// Changes a password, then deactivates the account and checks that neither its tokens nor its
// password work any longer.
TEST_P(UserAPITest, PasswordsAndDeactivation) {
  MustCreateAccount("dave");
  api::PerformPasswordUpdateResponse pw;
  ASSERT_FALSE(api_->PerformPasswordUpdate(ctx_, {"dave", "new-pw"}, pw));
  EXPECT_TRUE(pw.PasswordUpdated);
  EXPECT_TRUE(accountDB_->GetAccountByPassword(ctx_, "dave", "new-pw").ok());

  MustCreateDevice("dave", "D1", "tok-d1");
  MustCreateDevice("dave", "D2", "tok-d2");
  // Drops the two uploads made by creating D1 and D2, so that the count below covers deactivation
  // alone.
  keys_.uploads.clear();
  api::PerformAccountDeactivationResponse res;
  ASSERT_FALSE(api_->PerformAccountDeactivation(ctx_, {"dave"}, res));
  EXPECT_TRUE(res.AccountDeactivated);
  // No token of a deactivated account still works.
  EXPECT_FALSE(Resolve("tok-d1").Device);
  EXPECT_FALSE(Resolve("tok-d2").Device);
  EXPECT_TRUE(DeviceIDs("@dave:example.org").empty());
  // Both devices go to the key server in a single request, not in one request each.
  ASSERT_EQ(keys_.uploads.size(), 1u);
  EXPECT_EQ(keys_.uploads[0].DeviceKeys.size(), 2u);
  // The password is the current one, so the missing row comes from the deactivation and not from a
  // wrong password.
  EXPECT_TRUE(Is(accountDB_->GetAccountByPassword(ctx_, "dave", "new-pw").error(), sqlutil::ErrNoRows));
}

// Walks one account through password check, name availability, profile and third-party identifier
// calls, reading each change back through the matching query.
TEST_P(UserAPITest, AccountOperationsOfTheClientAPI) {
  MustCreateAccount("erin");
  // Passwords.
  api::QueryAccountByPasswordResponse byPassword;
  ASSERT_FALSE(api_->QueryAccountByPassword(ctx_, {"erin", "pw"}, byPassword));
  ASSERT_TRUE(byPassword.Account);
  EXPECT_EQ(byPassword.Account->UserID, "@erin:example.org");
  api::QueryAccountByPasswordResponse wrong;
  // A wrong password is a returned error with no account in the response; an unknown name is an
  // error too, recognisable as ErrNoRows.
  EXPECT_TRUE(api_->QueryAccountByPassword(ctx_, {"erin", "not-pw"}, wrong));
  EXPECT_FALSE(wrong.Account);
  EXPECT_TRUE(Is(api_->QueryAccountByPassword(ctx_, {"nobody", "pw"}, wrong), sqlutil::ErrNoRows));
  // Names.
  api::QueryAccountAvailabilityResponse taken, free;
  ASSERT_FALSE(api_->QueryAccountAvailability(ctx_, {"erin"}, taken));
  ASSERT_FALSE(api_->QueryAccountAvailability(ctx_, {"frank"}, free));
  EXPECT_FALSE(taken.Available);
  EXPECT_TRUE(free.Available);
  // The profile fields, as QueryProfile then reads them.
  api::PerformDisplayNameUpdateResponse named;
  api::PerformAvatarURLUpdateResponse pictured;
  ASSERT_FALSE(api_->PerformDisplayNameUpdate(ctx_, {"erin", "Erin E."}, named));
  ASSERT_FALSE(api_->PerformAvatarURLUpdate(ctx_, {"erin", "mxc://example.org/erin"}, pictured));
  api::QueryProfileResponse profile;
  ASSERT_FALSE(api_->QueryProfile(ctx_, {"@erin:example.org"}, profile));
  EXPECT_TRUE(profile.UserExists);
  EXPECT_EQ(profile.DisplayName, "Erin E.");
  EXPECT_EQ(profile.AvatarURL, "mxc://example.org/erin");
  // Third-party identifiers: a pair bound already is an answer, not a
  // failure, so that it reads the same across the internal API call.
  api::PerformSaveThreePIDAssociationResponse saved, again;
  ASSERT_FALSE(api_->PerformSaveThreePIDAssociation(ctx_, {"erin@example.org", "erin", "email"}, saved));
  EXPECT_FALSE(saved.InUse);
  // The second save names another localpart for the same address. It is answered with InUse, and
  // the lookup below shows that the address still belongs to erin.
  ASSERT_FALSE(api_->PerformSaveThreePIDAssociation(ctx_, {"erin@example.org", "frank", "email"}, again));
  EXPECT_TRUE(again.InUse);
  api::QueryLocalpartForThreePIDResponse owner;
  ASSERT_FALSE(api_->QueryLocalpartForThreePID(ctx_, {"erin@example.org", "email"}, owner));
  EXPECT_EQ(owner.Localpart, "erin");
  api::QueryThreePIDsForLocalpartResponse bound;
  ASSERT_FALSE(api_->QueryThreePIDsForLocalpart(ctx_, {"erin"}, bound));
  ASSERT_EQ(bound.ThreePIDs.size(), 1u);
  EXPECT_EQ(bound.ThreePIDs[0].Address, "erin@example.org");
  EXPECT_EQ(bound.ThreePIDs[0].Medium, "email");
  api::PerformForgetThreePIDResponse forgot;
  ASSERT_FALSE(api_->PerformForgetThreePID(ctx_, {"erin@example.org", "email"}, forgot));
  api::QueryLocalpartForThreePIDResponse none;
  // An address that is bound to nobody gives an empty localpart and no error, so callers must test
  // for the empty string.
  ASSERT_FALSE(api_->QueryLocalpartForThreePID(ctx_, {"erin@example.org", "email"}, none));
  EXPECT_EQ(none.Localpart, "");
}

// Creating a device sends the key server one request with one entry for the new device.
TEST_P(UserAPITest, DeviceCreationNotifiesTheKeyServer) {
  auto dev = MustCreateDevice("alice", "PHONE", "tok", "Phone");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->DisplayName, "");  // not echoed
  EXPECT_EQ(dev->LastSeenIP, "10.1.1.1");
  EXPECT_EQ(dev->UserAgent, "ua");
  ASSERT_EQ(keys_.uploads.size(), 1u);
  const auto& up = keys_.uploads[0];
  EXPECT_EQ(up.UserID, "@alice:example.org");
  ASSERT_EQ(up.DeviceKeys.size(), 1u);
  EXPECT_EQ(up.DeviceKeys[0].UserID, "@alice:example.org");
  EXPECT_EQ(up.DeviceKeys[0].DeviceID, "PHONE");
  EXPECT_EQ(up.DeviceKeys[0].DisplayName, "");
  // An entry without key JSON is also what DeviceDeletion expects for removed devices, and the
  // error text of this step speaks of deleting device keys. A new device thus starts without keys
  // kept under the same ID.
  EXPECT_FALSE(up.DeviceKeys[0].KeyJSON.has_value());
  EXPECT_FALSE(up.OnlyDisplayNameUpdates);
}

// A failed key step leaves no device behind: the caller answers an error
// and hands out no token, so a retry must start from nothing.
TEST_P(UserAPITest, DeviceCreationThatTheKeyServerFailsLeavesNoDevice) {
  // This device exists before any failure and must survive all of them, which shows that undoing a
  // creation removes the new device only.
  ASSERT_TRUE(MustCreateDevice("alice", "PHONE", "tok", "Phone"));
  // With no deviceID the API draws one itself. The undo then has to work with an ID the caller
  // never learned.
  struct Case {
    std::string name;
    bool fail, keyErrors;
    std::optional<std::string> deviceID;
    std::string want;
  };
  const Case cases[] = {
      {"error, given ID", true, false, "TABLET", "Failed to delete device keys: key store down"},
      {"error, drawn ID", true, false, std::nullopt, "Failed to delete device keys: key store down"},
      {"key errors", false, true, "WATCH",
       "Failed to delete device keys, key errors: map[@alice:example.org:map[DEV:{Err:bad}]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.fail = c.fail;
    keys_.keyErrors = c.keyErrors;
    keys_.uploads.clear();
    api::PerformDeviceCreationResponse res;
    // The token is built from the case name, so each case looks up a token that no other case has
    // used.
    Error err = api_->PerformDeviceCreation(ctx_, {"alice", "tok-" + c.name, c.deviceID, {}, "", ""}, res);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_FALSE(res.DeviceCreated);
    EXPECT_FALSE(res.Device);
    EXPECT_FALSE(Resolve("tok-" + c.name).Device);
    // Comparing the whole set also catches a leftover device with a drawn ID, which the test could
    // not name.
    EXPECT_EQ(DeviceIDs("@alice:example.org"), (std::set<std::string>{"PHONE"}));
    // One upload means that the failed request was not repeated and that undoing the device sent
    // nothing more.
    ASSERT_EQ(keys_.uploads.size(), 1u);

    // Once the key server takes it, the same creation succeeds.
    keys_.fail = keys_.keyErrors = false;
    res = {};
    ASSERT_FALSE(api_->PerformDeviceCreation(ctx_, {"alice", "tok-" + c.name, c.deviceID, {}, "", ""}, res));
    ASSERT_TRUE(res.Device);
    EXPECT_TRUE(Resolve("tok-" + c.name).Device);
    api::PerformDeviceDeletionResponse del;
    // Removes the device again so that the next case starts with PHONE alone, as its set
    // comparison expects.
    ASSERT_FALSE(api_->PerformDeviceDeletion(ctx_, {"@alice:example.org", {res.Device->ID}, ""}, del));
  }
}

// Deletion removes the account with its profile and account data, so the name can be registered
// again; deactivation, tested above, is a separate call.
TEST_P(UserAPITest, AccountDeletionFreesTheName) {
  MustCreateAccount("carol");
  api::PerformAccountDeletionResponse res;
  ASSERT_FALSE(api_->PerformAccountDeletion(ctx_, {"carol"}, res));
  api::QueryProfileResponse prof;
  ASSERT_FALSE(api_->QueryProfile(ctx_, {"@carol:example.org"}, prof));
  EXPECT_FALSE(prof.UserExists);
  api::QueryAccountDataResponse data;
  ASSERT_FALSE(api_->QueryAccountData(ctx_, {"@carol:example.org", "", ""}, data));
  // Creation stores push rules as account data, as the last part of this test shows, so an empty
  // result means that deletion removed them.
  EXPECT_TRUE(data.GlobalAccountData.empty());
  EXPECT_TRUE(accountDB_->CheckAccountAvailability(ctx_, "carol").value_or(false));
  // Created again, the account is whole: its profile and push rules.
  MustCreateAccount("carol");
  EXPECT_TRUE(accountDB_->GetAccountByPassword(ctx_, "carol", "pw").ok());
  data = {};
  ASSERT_FALSE(api_->QueryAccountData(ctx_, {"@carol:example.org", "", ""}, data));
  EXPECT_EQ(data.GlobalAccountData.count("m.push_rules"), 1u);
  // An account never made is no error.
  EXPECT_FALSE(api_->PerformAccountDeletion(ctx_, {"nobody"}, res));
}

// Covers the two ways to delete, all devices but one or a list of IDs, and what the key server is
// told in each case.
TEST_P(UserAPITest, DeviceDeletion) {
  for (const char* id : {"A", "B", "C"}) MustCreateDevice("alice", id, std::string("tok") + id);
  // Bob has a device with the same ID as one of Alice's, so a deletion that matched on the ID
  // alone would be noticed.
  MustCreateDevice("bob", "A", "bobA");
  keys_.uploads.clear();

  api::PerformDeviceDeletionResponse res;
  // An empty list means every device of the user except the one named last: of A, B and C only B
  // stays. A caller that passes an empty list by mistake therefore deletes nearly everything.
  ASSERT_FALSE(api_->PerformDeviceDeletion(ctx_, {"@alice:example.org", {}, "B"}, res));
  EXPECT_EQ(DeviceIDs("@alice:example.org"), (std::set<std::string>{"B"}));
  EXPECT_EQ(DeviceIDs("@bob:example.org"), (std::set<std::string>{"A"}));
  ASSERT_EQ(keys_.uploads.size(), 1u);
  std::set<std::string> notified;
  for (const auto& k : keys_.uploads[0].DeviceKeys) {
    notified.insert(k.DeviceID);
    EXPECT_EQ(k.UserID, "@alice:example.org");
    EXPECT_FALSE(k.KeyJSON.has_value());
  }
  EXPECT_EQ(notified, (std::set<std::string>{"A", "C"}));

  // Listed IDs are notified whether they existed or not.
  keys_.uploads.clear();
  ASSERT_FALSE(api_->PerformDeviceDeletion(ctx_, {"@alice:example.org", {"B", "ZZZ"}, ""}, res));
  EXPECT_TRUE(DeviceIDs("@alice:example.org").empty());
  ASSERT_EQ(keys_.uploads.size(), 1u);
  EXPECT_EQ(keys_.uploads[0].DeviceKeys.size(), 2u);

  keys_.uploads.clear();
  Error err = api_->PerformDeviceDeletion(ctx_, {"@bob:remote.org", {}, ""}, res);
  EXPECT_EQ(err.Message(), "cannot PerformDeviceDeletion of remote users: got remote.org want example.org");
  // The local bob shares the localpart of the refused remote user, so this shows that the server
  // name is checked before anything is deleted.
  EXPECT_EQ(DeviceIDs("@bob:example.org"), (std::set<std::string>{"A"}));
  EXPECT_TRUE(keys_.uploads.empty());
  EXPECT_TRUE(api_->PerformDeviceDeletion(ctx_, {"bob", {}, ""}, res));  // not a user ID

  keys_.fail = true;
  // The same ID serves both failure checks, because listed IDs are sent to the key server whether
  // or not the device is still there.
  err = api_->PerformDeviceDeletion(ctx_, {"@bob:example.org", {"A"}, ""}, res);
  EXPECT_EQ(err.Message(), "Failed to delete device keys: key store down");
  keys_.fail = false;
  keys_.keyErrors = true;
  err = api_->PerformDeviceDeletion(ctx_, {"@bob:example.org", {"A"}, ""}, res);
  EXPECT_EQ(err.Message(), "Failed to delete device keys, key errors: map[@bob:example.org:map[DEV:{Err:bad}]]");
}

// A rename reaches the key server only when the name really changes. The test also covers missing
// devices and users of another server.
TEST_P(UserAPITest, DeviceUpdate) {
  MustCreateDevice("alice", "PHONE", "tok", "Phone");
  keys_.uploads.clear();
  auto update = [&](const std::string& user, const std::string& id, std::optional<std::string> name) {
    api::PerformDeviceUpdateResponse res;
    Error err = api_->PerformDeviceUpdate(ctx_, {user, id, name}, res);
    EXPECT_FALSE(err) << err;
    return res;
  };
  // Reads the name from the device store directly, so the checks do not rest on the API's own
  // answer.
  auto name = [&] { return deviceDB_->GetDeviceByID(ctx_, "alice", "PHONE")->DisplayName; };

  auto res = update("@alice:example.org", "PHONE", "Phone");  // unchanged: nothing sent
  EXPECT_TRUE(res.DeviceExists);
  EXPECT_FALSE(res.Forbidden);
  EXPECT_TRUE(keys_.uploads.empty());

  update("@alice:example.org", "PHONE", std::nullopt);  // no name: left as it is, nothing sent
  EXPECT_EQ(name(), "Phone");
  EXPECT_TRUE(keys_.uploads.empty());

  update("@alice:example.org", "PHONE", "New phone");
  EXPECT_EQ(name(), "New phone");
  ASSERT_EQ(keys_.uploads.size(), 1u);
  // This flag separates a rename from the upload made at creation, where it is false; both carry
  // an entry for the device.
  EXPECT_TRUE(keys_.uploads[0].OnlyDisplayNameUpdates);
  EXPECT_EQ(keys_.uploads[0].UserID, "@alice:example.org");
  ASSERT_EQ(keys_.uploads[0].DeviceKeys.size(), 1u);
  EXPECT_EQ(keys_.uploads[0].DeviceKeys[0].DisplayName, "New phone");
  EXPECT_EQ(keys_.uploads[0].DeviceKeys[0].DeviceID, "PHONE");

  res = update("@alice:example.org", "TABLET", "x");
  EXPECT_FALSE(res.DeviceExists);
  EXPECT_FALSE(res.Forbidden);

  // Another server's user with the same localpart may not rename it.
  res = update("@alice:remote.org", "PHONE", "Hijacked");
  EXPECT_TRUE(res.DeviceExists);
  EXPECT_TRUE(res.Forbidden);
  EXPECT_EQ(name(), "New phone");

  keys_.fail = true;
  api::PerformDeviceUpdateResponse failed;
  // The store is written before the key server is told. Unlike a failed creation, a failed notice
  // is not undone, so the caller sees an error while the new name is already in place.
  EXPECT_EQ(api_->PerformDeviceUpdate(ctx_, {"@alice:example.org", "PHONE", std::string("Again")}, failed).Message(),
            "Failed to update device key display name: key store down");
  EXPECT_EQ(name(), "Again");  // the change stays
  EXPECT_TRUE(api_->PerformDeviceUpdate(ctx_, {"alice", "PHONE", std::string("x")}, failed));
}

// Updates the last seen address and reads it back through the device list.
TEST_P(UserAPITest, LastSeen) {
  MustCreateDevice("alice", "PHONE", "tok");
  api::PerformLastSeenUpdateResponse res;
  ASSERT_FALSE(api_->PerformLastSeenUpdate(ctx_, {"@alice:example.org", "PHONE", "192.0.2.1"}, res));
  api::QueryDevicesResponse devs;
  ASSERT_FALSE(api_->QueryDevices(ctx_, {"@alice:example.org"}, devs));
  ASSERT_EQ(devs.Devices.size(), 1u);
  EXPECT_EQ(devs.Devices[0].LastSeenIP, "192.0.2.1");
  EXPECT_EQ(devs.Devices[0].AccessToken, "");  // never listed
  // An unknown device is no error, so success here does not prove that the device exists.
  EXPECT_FALSE(api_->PerformLastSeenUpdate(ctx_, {"@alice:example.org", "UNKNOWN", "x"}, res));
  // A rfind from position 0 that returns 0 means the message starts with this prefix; the rest of
  // the text is left open.
  EXPECT_EQ(api_->PerformLastSeenUpdate(ctx_, {"alice", "PHONE", "x"}, res).Message().rfind("hollowmere.SplitID: ", 0),
            0u);
  EXPECT_EQ(api_->QueryDevices(ctx_, {"@alice:remote.org"}, devs).Message(),
            "cannot query devices of remote users: got remote.org want example.org");
}

// Stores one global and one room entry and reads them back singly and together. No account named
// erin is created, and the calls do not need one.
TEST_P(UserAPITest, AccountData) {
  api::InputAccountDataResponse in;
  EXPECT_EQ(api_->InputAccountData(ctx_, {"@erin:example.org", "", "", "{}"}, in).Message(),
            "data type must not be empty");
  ASSERT_FALSE(api_->InputAccountData(ctx_, {"@erin:example.org", "", "m.direct", R"({"a":1})"}, in));
  ASSERT_FALSE(api_->InputAccountData(ctx_, {"@erin:example.org", "!r:x", "m.tag", R"({"t":1})"}, in));
  EXPECT_TRUE(api_->InputAccountData(ctx_, {"@erin:remote.org", "", "m.direct", "{}"}, in));

  api::QueryAccountDataResponse res;
  // An empty room ID selects global data, so only that map is filled; with a room ID only the room
  // map is.
  ASSERT_FALSE(api_->QueryAccountData(ctx_, {"@erin:example.org", "", "m.direct"}, res));
  EXPECT_EQ(res.GlobalAccountData, (std::map<std::string, std::string>{{"m.direct", R"({"a":1})"}}));
  EXPECT_TRUE(res.RoomAccountData.empty());

  res = {};
  ASSERT_FALSE(api_->QueryAccountData(ctx_, {"@erin:example.org", "!r:x", "m.tag"}, res));
  EXPECT_TRUE(res.GlobalAccountData.empty());
  EXPECT_EQ(res.RoomAccountData["!r:x"]["m.tag"], R"({"t":1})");

  res = {};
  // A type that was never stored gives two empty maps and no error.
  ASSERT_FALSE(api_->QueryAccountData(ctx_, {"@erin:example.org", "", "m.never"}, res));
  EXPECT_TRUE(res.GlobalAccountData.empty());
  EXPECT_TRUE(res.RoomAccountData.empty());

  res = {};
  // With an empty type all data of the user is returned, global and per room, and the room ID
  // given has no effect.
  ASSERT_FALSE(api_->QueryAccountData(ctx_, {"@erin:example.org", "ignored", ""}, res));
  EXPECT_EQ(res.GlobalAccountData.size(), 1u);
  EXPECT_EQ(res.RoomAccountData.size(), 1u);
  EXPECT_EQ(api_->QueryAccountData(ctx_, {"@erin:remote.org", "", ""}, res).Message(),
            "cannot query account data of remote users: got remote.org want example.org");
}

// Creates a token, checks its form and resolves it back to the same user and expiry time.
TEST_P(UserAPITest, OpenIDTokens) {
  api::PerformOpenIDTokenCreationResponse res;
  ASSERT_FALSE(api_->PerformOpenIDTokenCreation(ctx_, {"@alice:example.org"}, res));
  EXPECT_EQ(res.Token.Token.size(), 24u);
  // No character outside the set is found, so the token consists of letters and digits only.
  EXPECT_EQ(res.Token.Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_EQ(res.Token.UserID, "@alice:example.org");

  api::QueryOpenIDTokenResponse q;
  ASSERT_FALSE(api_->QueryOpenIDToken(ctx_, {res.Token.Token}, q));
  EXPECT_EQ(q.Sub, "@alice:example.org");
  EXPECT_EQ(q.ExpiresAtMS, res.Token.ExpiresAtMS);
  EXPECT_TRUE(Is(api_->QueryOpenIDToken(ctx_, {"unknown"}, q), sqlutil::ErrNoRows));
}

// Looks up devices by ID across users, then searches profiles by part of a name.
TEST_P(UserAPITest, DeviceInfosAndSearch) {
  MustCreateDevice("alice", "SHARED", "t1", "Alice's");
  MustCreateDevice("bob", "OWN", "t2", "Bob's");
  api::QueryDeviceInfosResponse infos;
  ASSERT_FALSE(api_->QueryDeviceInfos(ctx_, {{"SHARED", "OWN", "NONE"}}, infos));
  // Three IDs are asked for and two come back: an unknown ID is left out of the map, without an
  // error. Check for the key before reading it, since operator[] on a std::map would insert an
  // empty entry.
  ASSERT_EQ(infos.DeviceInfo.size(), 2u);
  EXPECT_EQ(infos.DeviceInfo["OWN"].UserID, "@bob:example.org");
  EXPECT_EQ(infos.DeviceInfo["OWN"].DisplayName, "Bob's");

  MustCreateAccount("alice");
  MustCreateAccount("alina");
  api::QuerySearchProfilesResponse found;
  ASSERT_FALSE(api_->QuerySearchProfiles(ctx_, {"ali", 10}, found));
  EXPECT_EQ(found.Profiles.size(), 2u);
}

// NewInternalAPI is handed the account store but opens the device store itself from the
// configuration, here a separate database from the fixture's.
TEST_P(UserAPITest, NewInternalAPIOpensTheDeviceStore) {
  config::Global global;
  global.ServerName = "example.org";
  config::UserAPI cfg;
  // The configuration only points to the global part, so global must stay alive while cfg is used.
  // The server name in the resolved user ID comes from there.
  cfg.Matrix = &global;
  cfg.DeviceDatabase = OptionsFor(korvalin::testing::NewDatabase(GetParam(), dir_, "devices2"));
  auto userAPI = NewInternalAPI(accountDB_, cfg, {}, &keys_);
  api::PerformDeviceCreationResponse res;
  ASSERT_FALSE(userAPI->PerformDeviceCreation(ctx_, {"zed", "tok-z", {}, {}, "", ""}, res));
  api::QueryAccessTokenResponse q;
  ASSERT_FALSE(userAPI->QueryAccessToken(ctx_, {"tok-z", ""}, q));
  ASSERT_TRUE(q.Device);
  EXPECT_EQ(q.Device->UserID, "@zed:example.org");

  // The directory does not exist, so the store cannot be opened. The constructor function reports
  // that by throwing, not by returning null or an error. The file DSN is used in every engine's
  // run.
  cfg.DeviceDatabase = OptionsFor("file:" + dir_.File("missing-dir/x.db"));
  EXPECT_THROW(NewInternalAPI(accountDB_, cfg, {}, &keys_), PanicException);
}

// GoogleTest runs TEST_P bodies only for an instantiated suite, so without an instantiation none
// of the tests above would run.
KV_ENGINE_SUITE(UserAPITest);

}  // namespace
}  // namespace korvalin::userapi::internal
