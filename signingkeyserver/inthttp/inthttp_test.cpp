/*
 * Tests the HTTP client and routes of the signing-key server against a scripted implementation of
 * its API. The parameterized suite sends each operation of Cases() over both transports and checks
 * that fields and failures arrive. The key database tests join a real client, a cache and a test
 * server in KeyServerFixture, script the answers through impl.ops, then compare what the server
 * saw, what the client returned and what the cache holds. The last test points a client at a
 * recording server to pin names, paths and spans.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/caching/caching.h"
#include "internal/httputil/internalapi_fixture_test.h"
#include "signingkeyserver/inthttp/client.h"
#include "signingkeyserver/inthttp/server.h"

namespace hollowmere {
// These overloads sit in the namespace of the types they fill, where argument-dependent lookup
// finds them for an unqualified call.
void PopulateSample(PublicKeyLookupRequest& r) { r = {"b", "ed25519:1"}; }
void PopulateSample(PublicKeyLookupResult& r) {
  // An ed25519 public key is 32 bytes long.
  r.VerifyKey.Key = Base64Bytes{std::string(32, 'k')};
  // The two timestamps differ from each other and from zero, so a dropped or swapped field shows
  // up in a comparison.
  r.ExpiredTS = 5;
  r.ValidUntilTS = 1234;
}
}  // namespace hollowmere

namespace korvalin::signingkeyserver::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using API = api::SigningKeyServerAPI;
using ::testing::HasSubstr;

// The two operations that have routes go through ops, which takes the request and gives the
// scripted answer or failure. The other overrides are stubs that complete the interface.
class FakeSigningKeyServerAPI final : public API {
 public:
  httputil::testing::ScriptedOps ops;
  Error InputPublicKeys(Context, const api::InputPublicKeysRequest& req, api::InputPublicKeysResponse& res) override {
    return ops.Serve("InputPublicKeys", req, res);
  }
  Error QueryPublicKeys(Context, const api::QueryPublicKeysRequest& req, api::QueryPublicKeysResponse& res) override {
    return ops.Serve("QueryPublicKeys", req, res);
  }
  std::shared_ptr<hollowmere::KeyRing> KeyRing() override { return nullptr; }
  std::string FetcherName() const override { return "scripted"; }
  // Records nothing and returns no keys, so the key database tests can get keys from the server
  // only through QueryPublicKeys.
  Result<hollowmere::KeyLookupResults> FetchKeys(Context, const hollowmere::KeyLookupRequests&) override {
    return hollowmere::KeyLookupResults{};
  }
  Error StoreKeys(Context, const hollowmere::KeyLookupResults&) override { return Error(); }
};

// The field, failure and route tests share this list. An operation added here also needs its path
// and span name in the map of the last test.
std::vector<OpCase<API>> Cases() {
  return {Case<API>("InputPublicKeys", &API::InputPublicKeys), Case<API>("QueryPublicKeys", &API::QueryPublicKeys)};
}

std::shared_ptr<caching::Caches> NewCaches() {
  auto caches = caching::NewInMemoryLRUCache(false);
  EXPECT_TRUE(caches.ok());
  return *caches;
}

class SigningKeyServerAPITest : public httputil::testing::InternalAPITransportTest<API, FakeSigningKeyServerAPI> {
 protected:
  std::shared_ptr<API> NewClient(const std::string& connect, http::Client& httpClient) override {
    return NewSigningKeyServerClient(connect, httpClient, *caches_);
  }
  // The call must be qualified: inside this method the plain name AddRoutes finds the method
  // itself.
  void AddRoutes(http::Router& router, FakeSigningKeyServerAPI& impl) override { inthttp::AddRoutes(router, impl); }
  std::shared_ptr<caching::Caches> caches_ = NewCaches();
};

TEST_P(SigningKeyServerAPITest, EveryFieldOfEveryOperationArrives) {
  httputil::testing::ExpectEveryFieldArrives(Target(), impl_, Cases());
}

TEST_P(SigningKeyServerAPITest, FailuresArrive) { httputil::testing::ExpectFailuresArrive(Target(), impl_, Cases()); }

// Each TEST_P above runs once per transport, so two tests make four runs.
INSTANTIATE_TEST_SUITE_P(Transports, SigningKeyServerAPITest,
                         ::testing::Values(httputil::testing::Transport::kInProcess,
                                           httputil::testing::Transport::kHTTP),
                         httputil::testing::TransportName);

// The key is valid for an hour (3600 * 1000 ms) from the call. Two calls with the same fill give
// equal VerifyKey values but may differ in ValidUntilTS, which is why the tests compare VerifyKey
// alone.
hollowmere::PublicKeyLookupResult ValidKey(char fill) {
  hollowmere::PublicKeyLookupResult r;
  r.VerifyKey.Key = hollowmere::Base64Bytes{std::string(32, fill)};
  r.ValidUntilTS = hollowmere::TimestampNow() + 3600 * 1000;
  return r;
}

// The signing-key server's side of the key database tests.
struct KeyServerFixture {
  KeyServerFixture() {
    // The client comes last because it needs the address of the started server.
    AddRoutes(server.API(), impl);
    server.Start();
    client = NewSigningKeyServerClient(server.Connect(), server.Client(), *caches);
  }
  // Members are destroyed in reverse order, and that order matters: the client goes before the
  // cache and HTTP client it refers to, and impl goes after the server whose routes call it.
  FakeSigningKeyServerAPI impl;
  httputil::testing::InternalAPITestServer server;
  std::shared_ptr<caching::Caches> caches = NewCaches();
  std::shared_ptr<API> client;
};

TEST(SigningKeyServerClientTest, FetchKeysAsksForWhatTheCacheLacksAndAlwaysAsks) {
  KeyServerFixture f;
  const hollowmere::PublicKeyLookupRequest cached{"b", "ed25519:1"}, missing{"c", "ed25519:2"};
  ASSERT_FALSE(f.caches->StoreServerKey(cached, ValidKey('a')));
  hollowmere::Timestamp now = hollowmere::TimestampNow();

  // Everything cached: still asked, with no requests.
  auto all = f.client->FetchKeys(Context::Background(), {{cached, now}});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_EQ(f.impl.ops.Seen("QueryPublicKeys"), (boost::json::object{{"requests", boost::json::object{}}}));
  // No answer was scripted, so this key can only have come from the cache.
  EXPECT_EQ(all->at(cached).VerifyKey, ValidKey('a').VerifyKey);

  // A miss is asked for; the answer replaces a cached entry and is cached.
  api::QueryPublicKeysResponse answer;
  answer.Results[missing] = ValidKey('m');
  // This key is not in the request, since the cache holds it. The answer carries it anyway to show
  // that 'n' wins over the cached 'a'.
  answer.Results[cached] = ValidKey('n');
  f.impl.ops.Answer("QueryPublicKeys", eventutil::ToJSON(answer));
  auto some = f.client->FetchKeys(Context::Background(), {{cached, now}, {missing, now}});
  ASSERT_TRUE(some.ok());
  // A request key is written as server name, slash, key ID: {"c", "ed25519:2"} becomes
  // "c/ed25519:2", with the timestamp as its value.
  EXPECT_EQ(f.impl.ops.Seen("QueryPublicKeys"),
            (boost::json::object{{"requests", boost::json::object{{"c/ed25519:2", now}}}}));
  EXPECT_EQ(some->at(cached).VerifyKey, ValidKey('n').VerifyKey);
  EXPECT_EQ(some->at(missing).VerifyKey, ValidKey('m').VerifyKey);
  ASSERT_TRUE(f.caches->GetServerKey(missing, now).has_value());
  EXPECT_EQ(f.caches->GetServerKey(cached, now)->VerifyKey, ValidKey('n').VerifyKey);

  // A failed query returns nothing, cached keys included.
  f.impl.ops.Fail("QueryPublicKeys", "down");
  auto failed = f.client->FetchKeys(Context::Background(), {{cached, now}});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("down"));
}

TEST(SigningKeyServerClientTest, StoreKeysCachesEvenWhenTheCallFails) {
  KeyServerFixture f;
  const hollowmere::PublicKeyLookupRequest key{"b", "ed25519:1"};
  const hollowmere::PublicKeyLookupResult stored = ValidKey('s');
  f.impl.ops.Fail("InputPublicKeys", "down");
  Error err = f.client->StoreKeys(Context::Background(), {{key, stored}});
  EXPECT_THAT(err.Message(), HasSubstr("down"));
  // The request still has to reach the server in full; filling the cache does not replace the
  // call.
  EXPECT_EQ(f.impl.ops.Seen("InputPublicKeys"), eventutil::ToJSON(api::InputPublicKeysRequest{{{key, stored}}}));
  ASSERT_TRUE(f.caches->GetServerKey(key, hollowmere::TimestampNow()).has_value());
}

TEST(SigningKeyServerClientTest, NameRingRoutesAndSpans) {
  httputil::testing::RecordingServer srv;
  http::Client httpClient;
  auto caches = NewCaches();
  auto client = NewSigningKeyServerClient(srv.Connect(), httpClient, *caches);
  EXPECT_EQ(client->FetcherName(), "httpServerKeyInternalAPI");
  auto ring = client->KeyRing();
  // The ring's database is this very client, so its key lookups use the cached FetchKeys and
  // StoreKeys tested above.
  EXPECT_EQ(ring->KeyDatabase, client);
  EXPECT_TRUE(ring->KeyFetchers.empty());

  // Paths and span names are singular where the methods are plural. They are spelled out here
  // instead of taken from routes.h, so changing a constant there fails this test.
  httputil::testing::ExpectRoutesAndSpans<API>(
      srv, *client, Cases(),
      {{"InputPublicKeys", {"/signingkeyserver/inputPublicKey", "InputPublicKey"}},
       {"QueryPublicKeys", {"/signingkeyserver/queryPublicKey", "QueryPublicKey"}}});
}

}  // namespace
}  // namespace korvalin::signingkeyserver::inthttp
