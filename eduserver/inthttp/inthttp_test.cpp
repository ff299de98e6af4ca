/*
 * Runs the EDU input interface against a scripted fake, once in process and once over HTTP, and
 * checks that request fields and failures get through. A separate test points the client at a
 * recording server and pins the path and span name of each operation. Cases() is the shared list
 * of operations that these tests walk through.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "eduserver/inthttp/client.h"
#include "eduserver/inthttp/server.h"
#include "internal/httputil/internalapi_fixture_test.h"

namespace korvalin::eduserver::api {
// Declared in the namespace of its argument so that argument-dependent lookup can find it from the
// shared test code.
void PopulateSample(InputSendToDeviceEvent& e) {
  e.UserID = "@u:a";
  e.DeviceID = "*";
  e.SendToDeviceEvent.Sender = "@s:b";
  e.SendToDeviceEvent.Type = "m.room_key";
  // Content is raw JSON, so the sample has to be a well-formed document.
  e.SendToDeviceEvent.Content = json::RawJSON(R"({"k":"v"})");
}
}  // namespace korvalin::eduserver::api

namespace korvalin::eduserver::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using API = api::EDUServerInputAPI;

// Each override hands its request and response to ops under the operation's name; that string has
// to match the one in Cases().
class FakeEDUServerInputAPI final : public API {
 public:
  httputil::testing::ScriptedOps ops;
  Error InputTypingEvent(Context, const api::InputTypingEventRequest& req,
                         api::InputTypingEventResponse& res) override {
    return ops.Serve("InputTypingEvent", req, res);
  }
  Error InputSendToDeviceEvent(Context, const api::InputSendToDeviceEventRequest& req,
                               api::InputSendToDeviceEventResponse& res) override {
    return ops.Serve("InputSendToDeviceEvent", req, res);
  }
  Error InputReceiptEvent(Context, const api::InputReceiptEventRequest& req,
                          api::InputReceiptEventResponse& res) override {
    return ops.Serve("InputReceiptEvent", req, res);
  }
};

// A new operation on the interface needs an entry here, or the tests below pass without touching
// it.
std::vector<OpCase<API>> Cases() {
  return {
      Case<API>("InputTypingEvent", &API::InputTypingEvent),
      Case<API>("InputSendToDeviceEvent", &API::InputSendToDeviceEvent),
      Case<API>("InputReceiptEvent", &API::InputReceiptEvent),
  };
}

class EDUServerInputAPITest : public httputil::testing::InternalAPITransportTest<API, FakeEDUServerInputAPI> {
 protected:
  std::shared_ptr<API> NewClient(const std::string& connect, http::Client& httpClient) override {
    return NewEDUServerClient(connect, httpClient);
  }
  // The qualified name is needed: a plain AddRoutes would find this method first and call itself
  // without end.
  void AddRoutes(http::Router& router, FakeEDUServerInputAPI& impl) override { inthttp::AddRoutes(router, impl); }
};

TEST_P(EDUServerInputAPITest, EveryFieldOfEveryOperationArrives) {
  httputil::testing::ExpectEveryFieldArrives(Target(), impl_, Cases());
}

TEST_P(EDUServerInputAPITest, FailuresArrive) { httputil::testing::ExpectFailuresArrive(Target(), impl_, Cases()); }

INSTANTIATE_TEST_SUITE_P(Transports, EDUServerInputAPITest,
                         ::testing::Values(httputil::testing::Transport::kInProcess,
                                           httputil::testing::Transport::kHTTP),
                         httputil::testing::TransportName);

TEST(EDUServerInputClientTest, EachOperationHasItsRouteAndSpan) {
  httputil::testing::RecordingServer srv;
  // Declared before the client, which keeps a reference to it, so it is destroyed after the
  // client.
  http::Client httpClient;
  auto client = NewEDUServerClient(srv.Connect(), httpClient);
  httputil::testing::ExpectRoutesAndSpans<API>(
      srv, *client, Cases(),
      {
          {"InputTypingEvent", {"/eduserver/input", "InputTypingEvent"}},
          {"InputSendToDeviceEvent", {"/eduserver/sendToDevice", "InputSendToDeviceEvent"}},
          {"InputReceiptEvent", {"/eduserver/receipt", "InputReceiptEventPath"}},
      });
}

}  // namespace
}  // namespace korvalin::eduserver::inthttp
