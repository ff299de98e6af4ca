#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/httputil/internalapi_fixture_test.h"
#include "appservice/inthttp/client.h"
#include "appservice/inthttp/server.h"

namespace korvalin::appservice::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using httputil::testing::Transport;
using API = api::AppServiceQueryAPI;
using ::testing::HasSubstr;

class FakeAppServiceQueryAPI final : public API {
 public:
  httputil::testing::ScriptedOps ops;
  Error RoomAliasExists(Context, const api::RoomAliasExistsRequest& req, api::RoomAliasExistsResponse& res) override { return ops.Serve("RoomAliasExists", req, res); }
  Error UserIDExists(Context, const api::UserIDExistsRequest& req, api::UserIDExistsResponse& res) override { return ops.Serve("UserIDExists", req, res); }
};

std::vector<OpCase<API>> Cases() {
  return {
      Case<API>("RoomAliasExists", &API::RoomAliasExists),
      Case<API>("UserIDExists", &API::UserIDExists),
  };
}

// The same cases against the implementation and against the HTTP client of
// a loopback server in front of it.
class AppServiceQueryAPITest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kInProcess) return;
    AddRoutes(server_.API(), impl_);
    server_.Start();
    client_ = NewAppserviceClient(server_.Connect(), server_.Client());
  }
  API& Target() { return client_ ? *client_ : impl_; }

  FakeAppServiceQueryAPI impl_;
  httputil::testing::InternalAPITestServer server_;
  std::unique_ptr<API> client_;
};

TEST_P(AppServiceQueryAPITest, EveryFieldOfEveryOperationArrives) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.op);
    impl_.ops.Answer(c.op, c.response);
    auto [err, res] = c.invoke(Target(), c.request);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(impl_.ops.Seen(c.op), c.request);
    EXPECT_EQ(res, c.response);
  }
}

TEST_P(AppServiceQueryAPITest, FailuresArrive) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.op);
    impl_.ops.Fail(c.op, "no luck in " + c.op);
    auto [err, res] = c.invoke(Target(), c.request);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("no luck in " + c.op));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, AppServiceQueryAPITest, ::testing::Values(Transport::kInProcess, Transport::kHTTP),
                         httputil::testing::TransportName);

TEST(AppServiceQueryClientTest, EachOperationHasItsRouteAndSpan) {
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"RoomAliasExists", {"/appservice/RoomAliasExists", "appserviceRoomAliasExists"}},
      {"UserIDExists", {"/appservice/UserIDExists", "appserviceUserIDExists"}},
  };
  httputil::testing::RecordingServer srv;
  http::Client httpClient;
  auto client = NewAppserviceClient(srv.Connect(), httpClient);
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.op);
    (void)c.invoke(*client, c.request);
    std::lock_guard<std::mutex> g(srv.mu);
    ASSERT_FALSE(srv.paths.empty());
    EXPECT_EQ(srv.paths.back(), "/api" + want.at(c.op).first);
    EXPECT_EQ(httputil::testing::FinishedSpanName(srv.parents.back()), want.at(c.op).second);
  }
}

}  // namespace
}  // namespace korvalin::appservice::inthttp
