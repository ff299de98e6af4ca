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
void PopulateSample(PublicKeyLookupRequest& r) { r = {"b", "ed25519:1"}; }
void PopulateSample(PublicKeyLookupResult& r) {
  r.VerifyKey.Key = Base64Bytes(std::string(32, 'k'));
  r.ExpiredTS = 5;
  r.ValidUntilTS = 1234;
}
}  // namespace hollowmere

namespace korvalin::signingkeyserver::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using httputil::testing::Transport;
using API = api::SigningKeyServerAPI;
using ::testing::HasSubstr;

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
  Result<hollowmere::KeyLookupResults> FetchKeys(Context, const hollowmere::KeyLookupRequests&) override {
    return hollowmere::KeyLookupResults{};
  }
  Error StoreKeys(Context, const hollowmere::KeyLookupResults&) override { return Error(); }
};

std::vector<OpCase<API>> Cases() {
  return {Case<API>("InputPublicKeys", &API::InputPublicKeys), Case<API>("QueryPublicKeys", &API::QueryPublicKeys)};
}

std::shared_ptr<caching::Caches> NewCaches() {
  auto caches = caching::NewInMemoryLRUCache(false);
  EXPECT_TRUE(caches.ok());
  return *caches;
}

class SigningKeyServerAPITest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kInProcess) return;
    AddRoutes(server_.API(), impl_);
    server_.Start();
    client_ = NewSigningKeyServerClient(server_.Connect(), server_.Client(), *caches_);
  }
  API& Target() { return client_ ? *client_ : impl_; }

  FakeSigningKeyServerAPI impl_;
  httputil::testing::InternalAPITestServer server_;
  std::shared_ptr<caching::Caches> caches_ = NewCaches();
  std::shared_ptr<API> client_;
};

TEST_P(SigningKeyServerAPITest, EveryFieldOfEveryOperationArrives) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.op);
    impl_.ops.Answer(c.op, c.response);
    auto [err, res] = c.invoke(Target(), c.request);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(impl_.ops.Seen(c.op), c.request);
    EXPECT_EQ(res, c.response);
    impl_.ops.Fail(c.op, "no luck in " + c.op);
    auto [failed, ignored] = c.invoke(Target(), c.request);
    EXPECT_THAT(failed.Message(), HasSubstr("no luck in " + c.op));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, SigningKeyServerAPITest,
                         ::testing::Values(Transport::kInProcess, Transport::kHTTP), httputil::testing::TransportName);

hollowmere::PublicKeyLookupResult ValidKey(char fill) {
  hollowmere::PublicKeyLookupResult r;
  r.VerifyKey.Key = hollowmere::Base64Bytes(std::string(32, fill));
  r.ValidUntilTS = hollowmere::TimestampNow() + 3600 * 1000;
  return r;
}

// The signing-key server's side of the key database tests.
struct KeyServerFixture {
  KeyServerFixture() {
    AddRoutes(server.API(), impl);
    server.Start();
    client = NewSigningKeyServerClient(server.Connect(), server.Client(), *caches);
  }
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
  EXPECT_EQ(all->at(cached).VerifyKey, ValidKey('a').VerifyKey);

  // A miss is asked for; the answer replaces a cached entry and is cached.
  api::QueryPublicKeysResponse answer;
  answer.Results[missing] = ValidKey('m');
  answer.Results[cached] = ValidKey('n');
  f.impl.ops.Answer("QueryPublicKeys", eventutil::ToJSON(answer));
  auto some = f.client->FetchKeys(Context::Background(), {{cached, now}, {missing, now}});
  ASSERT_TRUE(some.ok());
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
  EXPECT_EQ(ring->KeyDatabase, client);
  EXPECT_TRUE(ring->KeyFetchers.empty());

  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"InputPublicKeys", {"/signingkeyserver/inputPublicKey", "InputPublicKey"}},
      {"QueryPublicKeys", {"/signingkeyserver/queryPublicKey", "QueryPublicKey"}},
  };
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.op);
    (void)c.invoke(*client, c.request);
    std::lock_guard<std::mutex> g(srv.mu);
    EXPECT_EQ(srv.paths.back(), "/api" + want.at(c.op).first);
    EXPECT_EQ(httputil::testing::FinishedSpanName(srv.parents.back()), want.at(c.op).second);
  }
}

}  // namespace
}  // namespace korvalin::signingkeyserver::inthttp
