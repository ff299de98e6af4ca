/*
 * Checks that key server operations survive the trip through the internal API. Sample records with
 * filled fields are sent through a scripted fake, once in process and once over HTTP, and must
 * arrive complete at the other end. A separate test points the client at a server that fails on
 * purpose and checks the path of each request and the error text. Both tests walk the same list
 * from Cases(), so an operation added there is covered by each, provided it has samples and an
 * expected path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/httputil/internalapi_fixture_test.h"
#include "keyserver/inthttp/client.h"
#include "keyserver/inthttp/server.h"

// The key server's records have JSON forms of their own: samples with
// every field set.
namespace korvalin::keyserver::api {
namespace {
KeyError SampleError() { return KeyError{"key failure"}; }
// Shared by the upload request and the device message response, so a field added to DeviceMessage
// needs a value here to be covered in both.
DeviceMessage SampleMessage() {
  DeviceMessage m;
  m.UserID = "@u:a";
  m.DeviceID = "DEV";
  m.DisplayName = "phone";
  m.KeyJSON = R"({"algorithms":["m.olm.v1"]})";
  m.StreamID = 4;
  return m;
}
OneTimeKeysCount SampleCount() { return {"@u:a", "DEV", {{"signed_curve25519", 3}}}; }
}  // namespace
// These overloads sit in the namespace of the record types, outside the unnamed one, so that
// argument-dependent lookup finds them from templates in other namespaces. Each takes a fresh
// record and fills it.
void PopulateSample(InputDeviceListUpdateRequest& r) {
  r.Event = {"@u:b", "DEV", "tablet", 5, std::vector<int64_t>{4}, true, R"({"k":1})"};
}
void PopulateSample(InputDeviceListUpdateResponse& r) { r.Error = SampleError(); }
void PopulateSample(PerformUploadKeysRequest& r) {
  r.UserID = "@u:a";
  r.DeviceID = "DEV";
  r.DeviceKeys = {SampleMessage()};
  r.OneTimeKeys = {OneTimeKeys{"@u:a", "DEV", {{"signed_curve25519:AAAA", R"({"key":"k"})"}}}};
  // Set to true because a lost false would look the same as the value a bool usually starts with.
  r.OnlyDisplayNameUpdates = true;
}
void PopulateSample(PerformUploadKeysResponse& r) {
  r.Error = SampleError();
  // Nested by user, then by device, the same shape uploadLocalDeviceKeys fills through KeyError.
  r.KeyErrors["@u:a"]["DEV"] = KeyError{"bad key"};
  r.OneTimeKeyCounts = {SampleCount()};
}
void PopulateSample(PerformClaimKeysRequest& r) {
  r.OneTimeKeys["@u:b"]["DEV"] = "signed_curve25519";
  r.Timeout = std::chrono::seconds(10);
}
void PopulateSample(PerformClaimKeysResponse& r) {
  r.OneTimeKeys["@u:b"]["DEV"]["signed_curve25519:AAAA"] = R"({"key":"k"})";
  // Failures are keyed by server name, here "b", the server part of the user "@u:b" above.
  r.Failures["b"] = boost::json::object{{"message", "down"}};
  r.Error = SampleError();
}
void PopulateSample(QueryKeysRequest& r) {
  r.UserToDevices["@u:b"] = {"DEV"};
  r.Timeout = std::chrono::seconds(10);
}
void PopulateSample(QueryKeysResponse& r) {
  r.Failures["b"] = boost::json::object{{"message", "down"}};
  r.DeviceKeys["@u:b"]["DEV"] = R"({"device_id":"DEV"})";
  r.Error = SampleError();
}
void PopulateSample(QueryOneTimeKeysRequest& r) { r = {"@u:a", "DEV"}; }
void PopulateSample(QueryOneTimeKeysResponse& r) {
  r.Count = SampleCount();
  r.Error = SampleError();
}
void PopulateSample(QueryDeviceMessagesRequest& r) { r.UserID = "@u:a"; }
void PopulateSample(QueryDeviceMessagesResponse& r) {
  r.StreamID = 4;
  r.Devices = {SampleMessage()};
  r.Error = SampleError();
}
// Three different numbers, so that two fields swapped on the way would be noticed.
void PopulateSample(QueryKeyChangesRequest& r) { r = {3, 10, 20}; }
void PopulateSample(QueryKeyChangesResponse& r) {
  r.UserIDs = {"@u:a"};
  r.Partition = 3;
  r.Offset = 20;
  r.Error = SampleError();
}
}  // namespace korvalin::keyserver::api

namespace korvalin::keyserver::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using API = api::KeyInternalAPI;
using ::testing::HasSubstr;

// Stands in for the key server behind the routes. Each operation hands its name, request and
// response to ops; the name has to match the one given in Cases().
class FakeKeyInternalAPI final : public API {
 public:
  httputil::testing::ScriptedOps ops;
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}
  void InputDeviceListUpdate(Context, const api::InputDeviceListUpdateRequest& req,
                             api::InputDeviceListUpdateResponse& res) override {
    (void)ops.Serve("InputDeviceListUpdate", req, res);
  }
  void PerformClaimKeys(Context, const api::PerformClaimKeysRequest& req, api::PerformClaimKeysResponse& res) override {
    (void)ops.Serve("PerformClaimKeys", req, res);
  }
  void PerformUploadKeys(Context, const api::PerformUploadKeysRequest& req,
                         api::PerformUploadKeysResponse& res) override {
    (void)ops.Serve("PerformUploadKeys", req, res);
  }
  void QueryKeys(Context, const api::QueryKeysRequest& req, api::QueryKeysResponse& res) override {
    (void)ops.Serve("QueryKeys", req, res);
  }
  void QueryOneTimeKeys(Context, const api::QueryOneTimeKeysRequest& req, api::QueryOneTimeKeysResponse& res) override {
    (void)ops.Serve("QueryOneTimeKeys", req, res);
  }
  void QueryDeviceMessages(Context, const api::QueryDeviceMessagesRequest& req,
                           api::QueryDeviceMessagesResponse& res) override {
    (void)ops.Serve("QueryDeviceMessages", req, res);
  }
  void QueryKeyChanges(Context, const api::QueryKeyChangesRequest& req, api::QueryKeyChangesResponse& res) override {
    (void)ops.Serve("QueryKeyChanges", req, res);
  }
};

// Pairs each operation's name with its member function. The names double as keys of the path table
// in RoutesAndFailedCallsLandInError, where at() throws for a name that is missing. SetUserAPI is
// left out because it is not carried over HTTP.
std::vector<OpCase<API>> Cases() {
  return {
      Case<API>("InputDeviceListUpdate", &API::InputDeviceListUpdate),
      Case<API>("PerformClaimKeys", &API::PerformClaimKeys),
      Case<API>("PerformUploadKeys", &API::PerformUploadKeys),
      Case<API>("QueryKeys", &API::QueryKeys),
      Case<API>("QueryOneTimeKeys", &API::QueryOneTimeKeys),
      Case<API>("QueryDeviceMessages", &API::QueryDeviceMessages),
      Case<API>("QueryKeyChanges", &API::QueryKeyChanges),
  };
}

// Tells the shared transport fixture how to build this API's client and how to register its
// routes; the fixture supplies the rest, such as Target() and impl_.
class KeyInternalAPITest : public httputil::testing::InternalAPITransportTest<API, FakeKeyInternalAPI> {
 protected:
  std::shared_ptr<API> NewClient(const std::string& connect, http::Client& httpClient) override {
    return NewKeyServerClient(connect, httpClient);
  }
  void AddRoutes(http::Router& router, FakeKeyInternalAPI& impl) override { inthttp::AddRoutes(router, impl); }
};

TEST_P(KeyInternalAPITest, EveryFieldOfEveryOperationArrives) {
  httputil::testing::ExpectEveryFieldArrives(Target(), impl_, Cases());
}

// Runs the test above for both transports. The in-process run separates faults of the samples or
// the fake from faults of the HTTP path.
INSTANTIATE_TEST_SUITE_P(Transports, KeyInternalAPITest,
                         ::testing::Values(httputil::testing::Transport::kInProcess,
                                           httputil::testing::Transport::kHTTP),
                         httputil::testing::TransportName);

TEST(KeyServerClientTest, RoutesAndFailedCallsLandInError) {
  // The paths are written out instead of taken from routes.h: client and server share those
  // constants, so a mistyped one would still work between them and be seen only here.
  const std::map<std::string, std::string> want = {
      {"InputDeviceListUpdate", "/keyserver/inputDeviceListUpdate"},
      {"PerformClaimKeys", "/keyserver/performClaimKeys"},
      {"PerformUploadKeys", "/keyserver/performUploadKeys"},
      {"QueryKeys", "/keyserver/queryKeys"},
      {"QueryOneTimeKeys", "/keyserver/queryOneTimeKeys"},
      {"QueryDeviceMessages", "/keyserver/queryDeviceMessages"},
      {"QueryKeyChanges", "/keyserver/queryKeyChanges"},
  };
  // The handler may run on another thread than the test, so mu guards paths on both sides.
  std::mutex mu;
  std::vector<std::string> paths;
  // Every route answers 500, then a body that is not JSON.
  std::atomic<bool> garbage{false};
  http::testing::TestServer srv([&](http::Request& r) {
    std::lock_guard<std::mutex> g(mu);
    paths.push_back(r.path);
    http::Response res;
    if (garbage) {
      res.body = "not json";
    } else {
      res.status = 500;
      res.body = R"({"message":"store gone"})";
    }
    return res;
  });
  // Declared before the client, which keeps a reference to it, and so destroyed after it.
  http::Client httpClient;
  auto client = NewKeyServerClient("http://" + srv.address(), httpClient);
  for (bool g : {false, true}) {
    garbage = g;
    for (const auto& c : Cases()) {
      SCOPED_TRACE(c.op);
      auto [err, res] = c.invoke(*client, c.request);
      // The operations return void, so a failed call is not an error of the invocation; it is
      // looked for in the response below.
      EXPECT_FALSE(err);
      {
        std::lock_guard<std::mutex> lock(mu);
        // The server sees "/api" in front of the route, as in "/api/keyserver/queryKeys".
        EXPECT_EQ(paths.back(), "/api" + want.at(c.op));
      }
      const auto* e = res.as_object().if_contains("Error");
      ASSERT_TRUE(e && e->is_object());
      std::string text(e->as_object().at("Err").as_string());
      if (g) {
        // The wording of a JSON parse failure is not fixed here, just that there is some.
        EXPECT_FALSE(text.empty());
      } else {
        // For a 500 the text carries the status, the full URL and the message taken from the JSON
        // body.
        EXPECT_EQ(text, "Internal API: 500 from http://" + srv.address() + "/api" + want.at(c.op) + ": store gone");
      }
    }
  }
}

}  // namespace
}  // namespace korvalin::keyserver::inthttp
