/*
 * Checks that the query interface behaves alike when called directly and when called over HTTP. A
 * scripted fake stands behind the interface, the shared fixture puts either transport in front of
 * it, and the list from Cases() drives the field, failure and route checks. An operation added to
 * the interface needs an entry in that list to be covered.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "appservice/inthttp/client.h"
#include "appservice/inthttp/server.h"
#include "internal/httputil/internalapi_fixture_test.h"

namespace korvalin::appservice::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using API = api::AppServiceQueryAPI;

class FakeAppServiceQueryAPI final : public API {
 public:
  // Shared by both operations, which are told apart by the name passed to Serve; the names are the
  // same as in Cases().
  httputil::testing::ScriptedOps ops;
  Error RoomAliasExists(Context, const api::RoomAliasExistsRequest& req, api::RoomAliasExistsResponse& res) override {
    return ops.Serve("RoomAliasExists", req, res);
  }
  Error UserIDExists(Context, const api::UserIDExistsRequest& req, api::UserIDExistsResponse& res) override {
    return ops.Serve("UserIDExists", req, res);
  }
};

std::vector<OpCase<API>> Cases() {
  return {
      Case<API>("RoomAliasExists", &API::RoomAliasExists),
      Case<API>("UserIDExists", &API::UserIDExists),
  };
}

// Supplies the two parts specific to this component: how a client is made and how the routes are
// added.
class AppServiceQueryAPITest : public httputil::testing::InternalAPITransportTest<API, FakeAppServiceQueryAPI> {
 protected:
  std::shared_ptr<API> NewClient(const std::string& connect, http::Client& httpClient) override {
    return NewAppserviceClient(connect, httpClient);
  }
  void AddRoutes(http::Router& router, FakeAppServiceQueryAPI& impl) override { inthttp::AddRoutes(router, impl); }
};

TEST_P(AppServiceQueryAPITest, EveryFieldOfEveryOperationArrives) {
  httputil::testing::ExpectEveryFieldArrives(Target(), impl_, Cases());
}

TEST_P(AppServiceQueryAPITest, FailuresArrive) { httputil::testing::ExpectFailuresArrive(Target(), impl_, Cases()); }

// Runs each TEST_P above twice, once per transport.
INSTANTIATE_TEST_SUITE_P(Transports, AppServiceQueryAPITest,
                         ::testing::Values(httputil::testing::Transport::kInProcess,
                                           httputil::testing::Transport::kHTTP),
                         httputil::testing::TransportName);

TEST(AppServiceQueryClientTest, EachOperationHasItsRouteAndSpan) {
  httputil::testing::RecordingServer srv;
  http::Client httpClient;
  auto client = NewAppserviceClient(srv.Connect(), httpClient);
  // The paths and span names are spelled out instead of taken from routes.h, so a changed constant
  // fails here.
  httputil::testing::ExpectRoutesAndSpans<API>(
      srv, *client, Cases(),
      {
          {"RoomAliasExists", {"/appservice/RoomAliasExists", "appserviceRoomAliasExists"}},
          {"UserIDExists", {"/appservice/UserIDExists", "appserviceUserIDExists"}},
      });
}

}  // namespace
}  // namespace korvalin::appservice::inthttp
