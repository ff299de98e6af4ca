/*
 * Runs the identity server client and the third-party invite path against a fake identity server
 * whose canned replies a test can replace. The fixture trusts that fake alone, and its sender
 * records invite events instead of delivering them. After a call, the tests compare its result
 * with the requests the fake counted and the event captured. An invite result of true means the
 * invite was stored and announced by an event; false leaves the caller an ordinary invite to a
 * user ID.
 */
#include "clientapi/threepid/threepid.h"

#include <gtest/gtest.h>

#include "clientapi/testing/fakes.h"
#include "clientapi/threepid/fakeids_test.h"

namespace korvalin::clientapi::threepid {
namespace {

// gtest builds a new fixture for each test, so counters start at zero. Members are destroyed in
// reverse order of declaration: keep client after ids and cfg, whose addresses it is given.
struct IDSTest : ::testing::Test {
  IDSTest() : cfg(config::Defaults()), accounts("test.local") {
    cfg.Global.ServerName = "test.local";
    cfg.Global.TrustedIDServers = {ids.name};
    client = std::make_unique<IdentityClient>(&cfg.ClientAPI, ids.client.get());
  }
  MembershipRequest Invite() { return MembershipRequest{"", "", ids.name, "email", "a@b.c"}; }

  testing::FakeIdentityServer ids;
  config::Korvalin cfg;
  testing::FakeUserAPI accounts;
  std::unique_ptr<IdentityClient> client;
  ::korvalin::httputil::Device alice{"DEV", "@alice:test.local"};
  int sent = 0;
  std::string sentStateKey;
  boost::json::value sentContent;
  ThirdPartyInviteSender sender = [this](Context, const ::korvalin::httputil::Device&, const std::string&,
                                         const std::string& stateKey, const boost::json::value& content) {
    ++sent;
    sentStateKey = stateKey;
    sentContent = content;
    return Error();
  };
};

TEST_F(IDSTest, UntrustedServersAreNeverContacted) {
  // The second name swaps the first nine characters of ids.name for LOCALHOST and keeps the rest,
  // so trust has to be an exact match of the name.
  for (const std::string& server : {std::string("evil.example"), std::string("LOCALHOST") + ids.name.substr(9)}) {
    EXPECT_TRUE(Is(client->CreateSession(Context::Background(), {server, "s", "a@b.c", 1}).error(), ErrNotTrusted));
    EXPECT_TRUE(Is(client->CheckAssociation(Context::Background(), {"sid", server, "s"}).error(), ErrNotTrusted));
    EXPECT_TRUE(Is(client->PublishAssociation({"sid", server, "s"}, "@alice:test.local"), ErrNotTrusted));
    MembershipRequest body{"", "", server, "email", "a@b.c"};
    EXPECT_TRUE(
        Is(CheckAndProcessInvite(Context::Background(), alice, body, *client, &accounts, "!r:s", sender).error(),
           ErrNotTrusted));
  }
  // Checked after both rounds: a refusal must come before any request goes out, not after a failed
  // one.
  EXPECT_EQ(ids.TotalCalls(), 0);
}

TEST_F(IDSTest, InviteParameters) {
  MembershipRequest none;
  none.UserID = "@bob:test.local";
  auto plain = CheckAndProcessInvite(Context::Background(), alice, none, *client, &accounts, "!r:s", sender);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(*plain);
  EXPECT_EQ(none.UserID, "@bob:test.local");
  // Medium and address without an identity server: a half-filled third-party invite is an error,
  // not an ordinary invite.
  MembershipRequest partial{"", "", "", "email", "a@b.c"};
  EXPECT_TRUE(
      Is(CheckAndProcessInvite(Context::Background(), alice, partial, *client, &accounts, "!r:s", sender).error(),
         ErrMissingParameter));
}

TEST_F(IDSTest, BoundAddressBecomesAnOrdinaryInvite) {
  // A field we do not read is part of what the server signed.
  ids.lookupBody = ids.SignedLookup("@carol:other", "", R"(,"extra":"signed too")");
  auto body = Invite();
  auto res = CheckAndProcessInvite(Context::Background(), alice, body, *client, &accounts, "!r:s", sender);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_FALSE(*res);
  EXPECT_EQ(body.UserID, "@carol:other");
  EXPECT_EQ(sent, 0);
  // The key ID ed25519:0 is one path segment, so its colon is escaped as %3A.
  EXPECT_EQ(ids.Calls("pubkey/ed25519%3A0"), 1);
}

TEST_F(IDSTest, SignatureUnderAnotherNameIsRefused) {
  // The reply is signed, but under a name other than the server that was asked, and the error
  // names the server asked.
  ids.lookupBody = ids.SignedLookup("@carol:other", "someone.else");
  auto body = Invite();
  auto res = CheckAndProcessInvite(Context::Background(), alice, body, *client, &accounts, "!r:s", sender);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "No signature for domain " + ids.name);
}

TEST_F(IDSTest, UnboundAddressStoresTheInviteAndSendsOneEvent) {
  // Without an mxid in the reply the address counts as unbound, which leads to store-invite.
  ids.lookupBody = R"({"address":"a@b.c","medium":"email"})";
  auto body = Invite();
  auto res = CheckAndProcessInvite(Context::Background(), alice, body, *client, &accounts, "!r:s", sender);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_TRUE(*res);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(sentStateKey, "tok123");
  EXPECT_EQ(sentContent.as_object().at("key_validity_url").as_string(),
            "https://" + ids.name + "/_matrix/identity/api/v1/pubkey/isvalid");
  // Compared as one string, so the alphabetical order of the fields matters as well as the
  // escaping, such as !r:s becoming %21r%3As.
  EXPECT_EQ(ids.lastBodies["store-invite"],
            "address=a%40b.c&medium=email&room_id=%21r%3As&sender=%40alice%3Atest.local&sender_display_name=alice");
}

TEST_F(IDSTest, LookupOutsideItsWindowIsRetriedABoundedNumberOfTimes) {
  // The window closed long ago and the fake repeats this reply, so only the attempt limit ends the
  // retries.
  ids.lookupBody = R"({"mxid":"@carol:other","not_before":1,"not_after":2})";
  auto body = Invite();
  auto res = CheckAndProcessInvite(Context::Background(), alice, body, *client, &accounts, "!r:s", sender);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(ids.Calls("lookup"), kMaxLookupAttempts);
}

TEST_F(IDSTest, ValidatedAnswers) {
  auto ok = client->CheckAssociation(Context::Background(), {"sid", ids.name, "s&x"});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->verified);
  EXPECT_EQ(ok->address, "a@b.c");
  // This one error code means the user has yet to confirm: the call succeeds with verified false.
  // Another code, as in the next reply, fails with the server's own text.
  ids.validatedBody = R"({"errcode":"M_SESSION_NOT_VALIDATED","error":"not yet"})";
  auto pending = client->CheckAssociation(Context::Background(), {"sid", ids.name, "s"});
  ASSERT_TRUE(pending.ok());
  EXPECT_FALSE(pending->verified);
  ids.validatedBody = R"({"errcode":"M_NO_VALID_SESSION","error":"gone"})";
  auto gone = client->CheckAssociation(Context::Background(), {"sid", ids.name, "s"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "gone");

  auto sid = client->CreateSession(Context::Background(), {ids.name, "sec", "a@b.c", 2});
  ASSERT_TRUE(sid.ok()) << sid.error().Message();
  EXPECT_EQ(*sid, "sid1");
  EXPECT_EQ(ids.lastBodies["validate/email/requestToken"], "client_secret=sec&email=a%40b.c&send_attempt=2");
}

}  // namespace
}  // namespace korvalin::clientapi::threepid
