// The alias and user queries against fake services on loopback, and the
// profile lookup that lets a service create a user.

#include "appservice/query/query.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appservice/internal/http.h"
#include "appservice/testing/events_test.h"
#include "appservice/testing/fakeservice_test.h"

namespace korvalin::appservice::query {
namespace {

using testing::FakeService;
using testing::Registration;

const Context kCtx = Context::Background();

// Builds a registration as YAML covering aliases "#bridge_..." and users "@bridge_...". The single
// quotes matter: they keep an empty URL an empty string, stop '#' from starting a comment, and
// allow a value to begin with '@'.
std::string Service(const std::string& id, const std::string& url, const std::string& token = "hs") {
  return "id: " + id + "\nurl: '" + url + "'\nas_token: at\nhs_token: '" + token + "'\nsender_localpart: " + id +
         "\nnamespaces:\n  aliases:\n    - exclusive: true\n      regex: '#bridge_.*'\n  users:\n    - exclusive: "
         "true\n      regex: '@bridge_.*'\n";
}

class QueryTest : public ::testing::Test {
 protected:
  // May be called after api_ exists, because the registrations are read from cfg_ at each query.
  void Services(const std::vector<std::string>& yamls) {
    for (const auto& y : yamls) cfg_.Derived.ApplicationServices.push_back(Registration(y));
  }
  Result<bool> Alias(const std::string& alias) {
    api::RoomAliasExistsResponse res;
    res.AliasExists = true;  // must be written either way
    KV_TRY(api_.RoomAliasExists(kCtx, {alias}, res));
    return res.AliasExists;
  }
  Result<bool> User(const std::string& user) {
    api::UserIDExistsResponse res;
    // Starts as true for the same reason as in Alias: a false answer must really be written.
    res.UserIDExists = true;
    KV_TRY(api_.UserIDExists(kCtx, {user}, res));
    return res.UserIDExists;
  }

  // Declared before api_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  config::Korvalin cfg_;
  AppServiceQueryAPI api_{internal::NewHTTPClient(config::AppServiceAPI{}), cfg_};
};

TEST_F(QueryTest, AddressOfEachQuestion) {
  FakeService svc;
  // The token holds a space and an '&' to show that it is escaped: the expected query has
  // "a+b%26c". The URL's own path must stay in front of "/rooms/" or "/users/".
  Services({Service("a", svc.URL() + "/_matrix/app/v1", "a b&c")});
  struct Case {
    const char* name;
    bool alias;
    std::string subject, path;
  };
  const Case cases[] = {
      {"alias: '#' escaped, ':' kept", true, "#bridge_x:hs.test", "/_matrix/app/v1/rooms/%23bridge_x:hs.test"},
      {"alias: one segment", true, "#bridge_a/../../x:hs.test",
       "/_matrix/app/v1/rooms/%23bridge_a%2F..%2F..%2Fx:hs.test"},
      {"alias: '?' cannot start a query", true, "#bridge_a?x=1:hs.test",
       "/_matrix/app/v1/rooms/%23bridge_a%3Fx=1:hs.test"},
      {"user: '@' and ':' kept", false, "@bridge_u:hs.test", "/_matrix/app/v1/users/@bridge_u:hs.test"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto got = c.alias ? Alias(c.subject) : User(c.subject);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // No answers are scripted in this test, so it relies on the fake service answering 200 by
    // default.
    EXPECT_TRUE(*got);
    // One service receives the requests of all cases, so case i is the request at index i and
    // needs i + 1 to have arrived.
    auto seen = svc.WaitFor(i + 1);
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].path, c.path);
    EXPECT_EQ(seen[i].query, "access_token=a+b%26c");
  }
}

TEST_F(QueryTest, ServicesAreAskedInOrderUntilOneSaysYes) {
  FakeService first, second, third;
  // One answer per query below: the alias query takes the first, the user query the second. Each
  // 404 passes the question on to the second service.
  first.Script({404, 404});
  second.Script({200, 200});
  Services({Service("first", first.URL()), Service("second", second.URL()), Service("third", third.URL())});
  EXPECT_TRUE(*Alias("#bridge_r:hs.test"));
  EXPECT_TRUE(*User("@bridge_u:hs.test"));
  EXPECT_EQ(first.Seen().size(), 2u);
  EXPECT_EQ(second.Seen().size(), 2u);
  // All three services cover both subjects, so the third stays unasked only because the second
  // said yes.
  EXPECT_TRUE(third.Seen().empty());
}

TEST_F(QueryTest, NoServiceAskedWithoutNamespaceOrURL) {
  FakeService svc;
  // Both services have the same namespaces. "nourl" is ruled out by its empty URL, "other" at
  // first only by subjects that lack the "bridge_" prefix.
  Services({Service("nourl", ""), Service("other", svc.URL())});
  EXPECT_FALSE(*Alias("#plain:hs.test"));
  EXPECT_FALSE(*User("@plain:hs.test"));
  EXPECT_TRUE(svc.Seen().empty());
  // Covered, but only the service with a URL is asked.
  svc.Script({404});
  EXPECT_FALSE(*Alias("#bridge_r:hs.test"));
  EXPECT_EQ(svc.Seen().size(), 1u);
}

TEST_F(QueryTest, NotFoundIsLoggedForUsersOnly) {
  FakeService svc;
  // Used up in order by the three queries below: alias 404, user 404, alias 500.
  svc.Script({404, 404, 500});
  Services({Service("a", svc.URL())});
  testing::CapturedLog log;
  EXPECT_FALSE(*Alias("#bridge_r:hs.test"));
  // The searched text leaves out the first word, whose capital differs between the two messages,
  // so neither of them can slip through.
  EXPECT_FALSE(log.Has("non-OK status code"));
  EXPECT_FALSE(*User("@bridge_u:hs.test"));
  EXPECT_TRUE(log.Has("application service responded with non-OK status code appservice_id=a status_code=404"));
  // Only 404 is quiet for aliases. A 500 is logged, yet the query still ends with false and not
  // with an error.
  EXPECT_FALSE(*Alias("#bridge_r:hs.test"));
  EXPECT_TRUE(log.Has("Application service responded with non-OK status code appservice_id=a status_code=500"));
}

TEST_F(QueryTest, TransportFailureEndsTheQueryWithoutTheToken) {
  std::string gone;
  {
    FakeService s;
    // The service is destroyed at the end of this block, so its address remains but nothing
    // listens there and the connection fails.
    gone = s.URL();
  }
  FakeService later;
  Services({Service("gone", gone, "s3cret-token"), Service("later", later.URL())});
  testing::CapturedLog log;
  // Both questions are tried, since each has its own way of logging a transport failure.
  for (bool alias : {true, false}) {
    auto got = alias ? Alias("#bridge_r:hs.test") : User("@bridge_u:hs.test");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().find("s3cret-token"), std::string::npos) << got.error().Message();
    // The marker proves that the address was in the message and was rewritten; the missing token
    // alone would also fit a message without any address.
    EXPECT_NE(got.error().Message().find("access_token=<redacted>"), std::string::npos) << got.error().Message();
  }
  // This service covers both subjects and would have been asked had the failure not ended the
  // query.
  EXPECT_TRUE(later.Seen().empty());
  EXPECT_TRUE(log.Has("Issue querying room alias on application service gone"));
  EXPECT_TRUE(log.Has("issue querying user ID on application service"));
  // The token must be absent from the log as well as from the returned error.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("s3cret-token"), std::string::npos) << line;
}

TEST_F(QueryTest, URLThatDoesNotParseIsSkipped) {
  FakeService svc;
  Services({Service("bad", "no scheme here"), Service("good", svc.URL())});
  testing::CapturedLog log;
  // A bad URL is a configuration problem of one service, so unlike a transport failure it does not
  // stop the next one from being asked.
  EXPECT_TRUE(*Alias("#bridge_r:hs.test"));
  EXPECT_TRUE(log.Has("application service URL does not parse"));
}

TEST(HTTPClientTest, SwitchingOffCertificateChecksIsLogged) {
  for (bool off : {false, true}) {
    // A fresh capture in each round keeps the rounds' messages apart.
    testing::CapturedLog log;
    config::AppServiceAPI cfg;
    cfg.DisableTLSValidation = off;
    (void)internal::NewHTTPClient(cfg);
    EXPECT_EQ(log.Has("disable_tls_validation is on"), off);
  }
}

// Profiles by localpart; a service may add one while it answers.
struct FakeAccounts {
  std::map<std::string, userapi::api::Profile> profiles;
  int reads = 0;
  Result<userapi::api::Profile> GetProfileByLocalpart(Context, const std::string& localpart) {
    ++reads;
    auto it = profiles.find(localpart);
    // This is the one error that makes RetrieveUserProfile turn to the services; any other would
    // be returned at once.
    if (it == profiles.end()) return sqlutil::ErrNoRows;
    return it->second;
  }
};

TEST_F(QueryTest, RetrieveUserProfile) {
  FakeService svc;
  Services({Service("a", svc.URL())});
  FakeAccounts accounts;
  accounts.profiles["stored"] = {"stored", "Stored", ""};

  // A stored profile needs no service.
  auto stored = RetrieveUserProfile(kCtx, "@stored:hs.test", api_, accounts);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->DisplayName, "Stored");
  EXPECT_TRUE(svc.Seen().empty());

  // Outside every namespace: nobody to ask.
  auto unknown = RetrieveUserProfile(kCtx, "@nobody:hs.test", api_, accounts);
  // The ID matches no namespace, so the query succeeds with false, which the lookup turns into
  // this error.
  EXPECT_TRUE(Is(unknown.error(), ErrNoKnownProfile));
  EXPECT_EQ(unknown.error().Message(), "no known profile for given user ID");

  // The service says yes but registers nobody: the second read's answer.
  auto claimed = RetrieveUserProfile(kCtx, "@bridge_ghost:hs.test", api_, accounts);
  // Differs from ErrNoKnownProfile above: the user was claimed, so the store's own error from the
  // second read comes back unchanged.
  EXPECT_TRUE(Is(claimed.error(), sqlutil::ErrNoRows));

  // The service registers the user while it answers.
  svc.OnRequest([&](size_t, const testing::SeenRequest&) {
    // Stands in for a service registering the user. The entry has to exist before the answer
    // arrives, because the second read follows directly after it.
    accounts.profiles["bridge_new"] = {"bridge_new", "bridge_new", ""};
  });
  auto created = RetrieveUserProfile(kCtx, "@bridge_new:hs.test", api_, accounts);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->Localpart, "bridge_new");

  // Splitting the ID fails first, before the store or a service is consulted.
  EXPECT_FALSE(RetrieveUserProfile(kCtx, "not-a-user-id", api_, accounts).ok());
}

}  // namespace
}  // namespace korvalin::appservice::query
