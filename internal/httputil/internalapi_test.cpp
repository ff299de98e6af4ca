/*
 * Checks the internal API from both ends: which listen addresses are accepted, and what a client
 * call sends and returns. The listener tests go through ListenInternalAPI alone, with and without
 * TLS. The call tests run a loopback server whose handler records the request path or plays back a
 * chosen body, then compare the path, the error text or the decoded record.
 */
#include "internal/httputil/internalapi.h"

#include <gtest/gtest.h>

#include "internal/http/testserver_test.h"

namespace korvalin::httputil {
namespace {

TEST(ListenInternalAPITest, ServesLoopbackOnlyWithoutClientCertificates) {
  struct Case {
    std::string listen;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:0", true},
           {"http://127.0.0.1:0", true},
           {"127.1.2.3:0", true},
           {"[::1]:0", true},
           {"localhost:0", true},
           {":0", false},
           {"0.0.0.0:0", false},
           {"http://[::]:0", false},
           {"192.0.2.1:0", false},
           {"example.org:0", false},
           {"no-port", false},
       }) {
    SCOPED_TRACE(c.listen);
    auto l = ListenInternalAPI(c.listen);
    EXPECT_EQ(l.ok(), c.ok) << (l.ok() ? "" : l.error().Message());
  }
  EXPECT_EQ(ListenInternalAPI("0.0.0.0:0").error().Message(),
            "internal API: 0.0.0.0:0 is not a loopback address; serving it elsewhere needs TLS with client "
            "certificates");
}

TEST(ListenInternalAPITest, TLSMustAskForClientCertificates) {
  auto tc = http::testing::MakeSelfSigned("internal");
  const std::string& cert = tc.cert_pem;
  const std::string& key = tc.key_pem;
  auto plain = http::TlsConfig::Server(cert, key);
  ASSERT_TRUE(plain.ok());
  // The verify() check comes before the bind, so the refusal concerns the TLS settings and not the
  // port.
  auto refused = ListenInternalAPI("0.0.0.0:0", *plain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "internal API: TLS on 0.0.0.0:0 must require client certificates");

  auto mutual = http::TlsConfig::ServerWithClientAuth(cert, key, cert);
  ASSERT_TRUE(mutual.ok());
  EXPECT_TRUE((*mutual)->verify());
  auto l = ListenInternalAPI("0.0.0.0:0", *mutual);
  EXPECT_TRUE(l.ok());
  // The self-signed certificate served as third argument above; with an empty one the config
  // itself cannot be built.
  EXPECT_FALSE(http::TlsConfig::ServerWithClientAuth(cert, key, "").ok());
}

TEST(CallInternalAPITest, PathsAndRepliesOfTheCall) {
  // Guards lastPath, which the server's handler writes and the test body reads.
  std::mutex mu;
  std::string lastPath;
  http::testing::TestServer srv([&](http::Request& r) {
    {
      std::lock_guard<std::mutex> g(mu);
      lastPath = r.path;
    }
    http::Response res;
    if (r.path.ends_with("/created")) {
      res.status = 201;
    } else {
      res.body = "{}";
    }
    return res;
  });
  http::Client client;
  boost::json::value out;
  auto span = tracing::GlobalTracer().StartSpan("Test");
  struct Case {
    std::string connect;
    std::string wantPath;
  };
  // The "/api/" prefix goes in front of the whole path, base path included. A trailing slash on
  // the base gives "//roomserver/queryEventsByID", whose leading slashes collapse to one.
  for (const auto& c : std::vector<Case>{
           {"http://" + srv.address(), "/api/roomserver/queryEventsByID"},
           {"http://" + srv.address() + "/", "/api/roomserver/queryEventsByID"},
           {"http://" + srv.address() + "/x", "/api/x/roomserver/queryEventsByID"},
       }) {
    SCOPED_TRACE(c.connect);
    ASSERT_FALSE(PostJSON(Context::Background(), *span, client, c.connect + "/roomserver/queryEventsByID",
                          boost::json::object{}, &out));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(lastPath, c.wantPath);
  }
  // Only 200 counts as success, so even a 201 comes back as an error, here without a message part.
  Error created = PostJSON(Context::Background(), *span, client, "http://" + srv.address() + "/created",
                           boost::json::object{}, &out);
  EXPECT_EQ(created.Message(), "Internal API: 201 from http://" + srv.address() + "/api/created");
}

// Kept starts with a non-empty default, so a decode that reset absent fields would show up in the
// test.
struct SampleResponse {
  std::string Kept = "as passed";
  int64_t Count = 0;
  static auto JSONFields() {
    return std::tuple{eventutil::Field("kept", &SampleResponse::Kept),
                      eventutil::Field("count", &SampleResponse::Count)};
  }
};

TEST(CallInternalAPITest, DecodesIntoTheResponseInPlace) {
  std::string reply;
  http::testing::TestServer srv([&](http::Request&) {
    http::Response res;
    res.body = reply;
    return res;
  });
  http::Client client;
  const std::string url = "http://" + srv.address() + "/roomserver/x";
  // The same record is passed to every call below, so values left by one reply are still there
  // when the next is decoded.
  SampleResponse res;
  reply = "{}";
  ASSERT_FALSE(CallInternalAPI(Context::Background(), client, url, "X", boost::json::object{}, res));
  EXPECT_EQ(res.Kept, "as passed");
  reply = R"({"count":3})";
  ASSERT_FALSE(CallInternalAPI(Context::Background(), client, url, "X", boost::json::object{}, res));
  EXPECT_EQ(res.Kept, "as passed");
  EXPECT_EQ(res.Count, 3);
  reply = "not json";
  EXPECT_TRUE(CallInternalAPI(Context::Background(), client, url, "X", boost::json::object{}, res));
  // Valid JSON of the wrong type passes PostJSON and fails in the record decoder, whose error text
  // is returned without a prefix.
  reply = R"({"count":"three"})";
  Error wrongType = CallInternalAPI(Context::Background(), client, url, "X", boost::json::object{}, res);
  EXPECT_EQ(wrongType.Message(), R"(json: "count" must be an integer)");
}

}  // namespace
}  // namespace korvalin::httputil
