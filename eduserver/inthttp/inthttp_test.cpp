#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/httputil/internalapi_fixture_test.h"
#include "eduserver/inthttp/client.h"
#include "eduserver/inthttp/server.h"

namespace korvalin::eduserver::api {
void PopulateSample(InputSendToDeviceEvent& e) {
  e.UserID = "@u:a";
  e.DeviceID = "*";
  e.SendToDeviceEvent.Sender = "@s:b";
  e.SendToDeviceEvent.Type = "m.room_key";
  e.SendToDeviceEvent.Content = json::RawJSON(R"({"k":"v"})");
}
}  // namespace korvalin::eduserver::api

namespace korvalin::eduserver::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using httputil::testing::Transport;
using API = api::EDUServerInputAPI;
using ::testing::HasSubstr;

class FakeEDUServerInputAPI final : public API {
 public:
  httputil::testing::ScriptedOps ops;
  Error InputTypingEvent(Context, const api::InputTypingEventRequest& req, api::InputTypingEventResponse& res) override { return ops.Serve("InputTypingEvent", req, res); }
  Error InputSendToDeviceEvent(Context, const api::InputSendToDeviceEventRequest& req, api::InputSendToDeviceEventResponse& res) override { return ops.Serve("InputSendToDeviceEvent", req, res); }
  Error InputReceiptEvent(Context, const api::InputReceiptEventRequest& req, api::InputReceiptEventResponse& res) override { return ops.Serve("InputReceiptEvent", req, res); }
};

std::vector<OpCase<API>> Cases() {
  return {
      Case<API>("InputTypingEvent", &API::InputTypingEvent),
      Case<API>("InputSendToDeviceEvent", &API::InputSendToDeviceEvent),
      Case<API>("InputReceiptEvent", &API::InputReceiptEvent),
  };
}

// The same cases against the implementation and against the HTTP client of
// a loopback server in front of it.
class EDUServerInputAPITest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kInProcess) return;
    AddRoutes(server_.API(), impl_);
    server_.Start();
    client_ = NewEDUServerClient(server_.Connect(), server_.Client());
  }
  API& Target() { return client_ ? *client_ : impl_; }

  FakeEDUServerInputAPI impl_;
  httputil::testing::InternalAPITestServer server_;
  std::unique_ptr<API> client_;
};

TEST_P(EDUServerInputAPITest, EveryFieldOfEveryOperationArrives) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.op);
    impl_.ops.Answer(c.op, c.response);
    auto [err, res] = c.invoke(Target(), c.request);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(impl_.ops.Seen(c.op), c.request);
    EXPECT_EQ(res, c.response);
  }
}

TEST_P(EDUServerInputAPITest, FailuresArrive) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.op);
    impl_.ops.Fail(c.op, "no luck in " + c.op);
    auto [err, res] = c.invoke(Target(), c.request);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("no luck in " + c.op));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, EDUServerInputAPITest, ::testing::Values(Transport::kInProcess, Transport::kHTTP),
                         httputil::testing::TransportName);

TEST(EDUServerInputClientTest, EachOperationHasItsRouteAndSpan) {
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"InputTypingEvent", {"/eduserver/input", "InputTypingEvent"}},
      {"InputSendToDeviceEvent", {"/eduserver/sendToDevice", "InputSendToDeviceEvent"}},
      {"InputReceiptEvent", {"/eduserver/receipt", "InputReceiptEventPath"}},
  };
  httputil::testing::RecordingServer srv;
  http::Client httpClient;
  auto client = NewEDUServerClient(srv.Connect(), httpClient);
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
}  // namespace korvalin::eduserver::inthttp
