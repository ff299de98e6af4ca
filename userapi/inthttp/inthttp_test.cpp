/*
 * Checks that the user API behaves the same when called through the HTTP client as when called
 * directly. FakeUserInternalAPI stands behind the routes and hands each call, under the
 * operation's name, to one ScriptedOps object, while Cases() pairs the same names with the
 * interface's methods so that shared helpers can drive them all. The parameterised fixture joins
 * the client and the server routes and runs for both transports. Two plain tests add what the
 * shared helpers leave open: the exact path and span of each operation, and an error type that
 * must survive the trip inside a response.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/httputil/internalapi_fixture_test.h"
#include "userapi/inthttp/client.h"
#include "userapi/inthttp/server.h"

namespace korvalin::userapi::api {
// Lives in the api namespace, not in this test's own, so that an unqualified call with this
// response type finds it by argument-dependent lookup. Device is a pointer and Err an error value,
// and both are filled here, so a transport that dropped either would show up as a difference.
void PopulateSample(QueryAccessTokenResponse& r) {
  r.Device = std::make_shared<Device>(eventutil::testing::Populated<Device>());
  // A plain error, of no special type; the type of an error held in this field is checked
  // separately with ErrorForbidden below.
  r.Err = NewError("unknown token");
}
}  // namespace korvalin::userapi::api

namespace korvalin::userapi::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using API = api::UserInternalAPI;

// The implementation behind the routes. No override has logic of its own: it ignores the context,
// passes its name, the request and the response to ops.Serve and returns the resulting error. The
// name must be spelled exactly as in Cases(), because the compiler checks the signature but not
// the string. A name copied from a neighbouring method would build and then answer for the wrong
// operation.
class FakeUserInternalAPI final : public API {
 public:
  // Public because tests script it from outside, as the forbidden token test does with Answer. All
  // the overrides share this one object, so operations are told apart by name alone.
  httputil::testing::ScriptedOps ops;
  Error InputAccountData(Context, const api::InputAccountDataRequest& req,
                         api::InputAccountDataResponse& res) override {
    return ops.Serve("InputAccountData", req, res);
  }
  Error PerformAccountCreation(Context, const api::PerformAccountCreationRequest& req,
                               api::PerformAccountCreationResponse& res) override {
    return ops.Serve("PerformAccountCreation", req, res);
  }
  Error PerformPasswordUpdate(Context, const api::PerformPasswordUpdateRequest& req,
                              api::PerformPasswordUpdateResponse& res) override {
    return ops.Serve("PerformPasswordUpdate", req, res);
  }
  Error PerformDeviceCreation(Context, const api::PerformDeviceCreationRequest& req,
                              api::PerformDeviceCreationResponse& res) override {
    return ops.Serve("PerformDeviceCreation", req, res);
  }
  Error PerformDeviceDeletion(Context, const api::PerformDeviceDeletionRequest& req,
                              api::PerformDeviceDeletionResponse& res) override {
    return ops.Serve("PerformDeviceDeletion", req, res);
  }
  Error PerformLastSeenUpdate(Context, const api::PerformLastSeenUpdateRequest& req,
                              api::PerformLastSeenUpdateResponse& res) override {
    // This is the operation's full name; the span expected for the same call is the shorter
    // "PerformLastSeen", so the two must not be swapped.
    return ops.Serve("PerformLastSeenUpdate", req, res);
  }
  Error PerformDeviceUpdate(Context, const api::PerformDeviceUpdateRequest& req,
                            api::PerformDeviceUpdateResponse& res) override {
    return ops.Serve("PerformDeviceUpdate", req, res);
  }
  Error PerformAccountDeactivation(Context, const api::PerformAccountDeactivationRequest& req,
                                   api::PerformAccountDeactivationResponse& res) override {
    return ops.Serve("PerformAccountDeactivation", req, res);
  }
  Error PerformOpenIDTokenCreation(Context, const api::PerformOpenIDTokenCreationRequest& req,
                                   api::PerformOpenIDTokenCreationResponse& res) override {
    return ops.Serve("PerformOpenIDTokenCreation", req, res);
  }
  Error PerformAccountDeletion(Context, const api::PerformAccountDeletionRequest& req,
                               api::PerformAccountDeletionResponse& res) override {
    return ops.Serve("PerformAccountDeletion", req, res);
  }
  Error QueryProfile(Context, const api::QueryProfileRequest& req, api::QueryProfileResponse& res) override {
    return ops.Serve("QueryProfile", req, res);
  }
  Error QueryDeviceInfos(Context, const api::QueryDeviceInfosRequest& req,
                         api::QueryDeviceInfosResponse& res) override {
    return ops.Serve("QueryDeviceInfos", req, res);
  }
  Error QueryAccessToken(Context, const api::QueryAccessTokenRequest& req,
                         api::QueryAccessTokenResponse& res) override {
    return ops.Serve("QueryAccessToken", req, res);
  }
  // The name differs from QueryDeviceInfos only in its ending; they are separate operations with
  // their own request and response types.
  Error QueryDevices(Context, const api::QueryDevicesRequest& req, api::QueryDevicesResponse& res) override {
    return ops.Serve("QueryDevices", req, res);
  }
  Error QueryAccountData(Context, const api::QueryAccountDataRequest& req,
                         api::QueryAccountDataResponse& res) override {
    return ops.Serve("QueryAccountData", req, res);
  }
  Error QuerySearchProfiles(Context, const api::QuerySearchProfilesRequest& req,
                            api::QuerySearchProfilesResponse& res) override {
    return ops.Serve("QuerySearchProfiles", req, res);
  }
  Error QueryOpenIDToken(Context, const api::QueryOpenIDTokenRequest& req,
                         api::QueryOpenIDTokenResponse& res) override {
    return ops.Serve("QueryOpenIDToken", req, res);
  }
  Error QueryAccountByLocalpart(Context, const api::QueryAccountByLocalpartRequest& req,
                                api::QueryAccountByLocalpartResponse& res) override {
    return ops.Serve("QueryAccountByLocalpart", req, res);
  }
  Error PerformAvatarURLUpdate(Context, const api::PerformAvatarURLUpdateRequest& req,
                               api::PerformAvatarURLUpdateResponse& res) override {
    return ops.Serve("PerformAvatarURLUpdate", req, res);
  }
  Error PerformDisplayNameUpdate(Context, const api::PerformDisplayNameUpdateRequest& req,
                                 api::PerformDisplayNameUpdateResponse& res) override {
    return ops.Serve("PerformDisplayNameUpdate", req, res);
  }
  Error PerformForgetThreePID(Context, const api::PerformForgetThreePIDRequest& req,
                              api::PerformForgetThreePIDResponse& res) override {
    return ops.Serve("PerformForgetThreePID", req, res);
  }
  Error PerformSaveThreePIDAssociation(Context, const api::PerformSaveThreePIDAssociationRequest& req,
                                       api::PerformSaveThreePIDAssociationResponse& res) override {
    return ops.Serve("PerformSaveThreePIDAssociation", req, res);
  }
  Error QueryAccountAvailability(Context, const api::QueryAccountAvailabilityRequest& req,
                                 api::QueryAccountAvailabilityResponse& res) override {
    return ops.Serve("QueryAccountAvailability", req, res);
  }
  Error QueryAccountByPassword(Context, const api::QueryAccountByPasswordRequest& req,
                               api::QueryAccountByPasswordResponse& res) override {
    return ops.Serve("QueryAccountByPassword", req, res);
  }
  Error QueryLocalpartForThreePID(Context, const api::QueryLocalpartForThreePIDRequest& req,
                                  api::QueryLocalpartForThreePIDResponse& res) override {
    return ops.Serve("QueryLocalpartForThreePID", req, res);
  }
  Error QueryThreePIDsForLocalpart(Context, const api::QueryThreePIDsForLocalpartRequest& req,
                                   api::QueryThreePIDsForLocalpartResponse& res) override {
    return ops.Serve("QueryThreePIDsForLocalpart", req, res);
  }
};

// The list of operations that the three table-driven tests walk through. The member pointers name
// the interface's virtual methods, so one case can call the fake or the HTTP client, depending on
// the object it is applied to. Nothing makes the compiler check that the list is complete: a new
// operation needs an entry here, an override in the fake, a route constant, a line in the server's
// AddRoutes and a row in the route table below.
std::vector<OpCase<API>> Cases() {
  return {
      Case<API>("InputAccountData", &API::InputAccountData),
      Case<API>("PerformAccountCreation", &API::PerformAccountCreation),
      Case<API>("PerformPasswordUpdate", &API::PerformPasswordUpdate),
      Case<API>("PerformDeviceCreation", &API::PerformDeviceCreation),
      Case<API>("PerformDeviceDeletion", &API::PerformDeviceDeletion),
      Case<API>("PerformLastSeenUpdate", &API::PerformLastSeenUpdate),
      Case<API>("PerformDeviceUpdate", &API::PerformDeviceUpdate),
      Case<API>("PerformAccountDeactivation", &API::PerformAccountDeactivation),
      Case<API>("PerformOpenIDTokenCreation", &API::PerformOpenIDTokenCreation),
      Case<API>("QueryProfile", &API::QueryProfile),
      Case<API>("QueryDeviceInfos", &API::QueryDeviceInfos),
      Case<API>("QueryAccessToken", &API::QueryAccessToken),
      Case<API>("QueryDevices", &API::QueryDevices),
      Case<API>("QueryAccountData", &API::QueryAccountData),
      Case<API>("QuerySearchProfiles", &API::QuerySearchProfiles),
      Case<API>("QueryOpenIDToken", &API::QueryOpenIDToken),
      Case<API>("QueryAccountByLocalpart", &API::QueryAccountByLocalpart),
      Case<API>("PerformAvatarURLUpdate", &API::PerformAvatarURLUpdate),
      Case<API>("PerformDisplayNameUpdate", &API::PerformDisplayNameUpdate),
      Case<API>("PerformForgetThreePID", &API::PerformForgetThreePID),
      Case<API>("PerformSaveThreePIDAssociation", &API::PerformSaveThreePIDAssociation),
      Case<API>("QueryAccountAvailability", &API::QueryAccountAvailability),
      Case<API>("QueryAccountByPassword", &API::QueryAccountByPassword),
      Case<API>("QueryLocalpartForThreePID", &API::QueryLocalpartForThreePID),
      Case<API>("QueryThreePIDsForLocalpart", &API::QueryThreePIDsForLocalpart),
      Case<API>("PerformAccountDeletion", &API::PerformAccountDeletion),
  };
}

// Supplies the two pieces that are particular to the user API, how to build its client and how to
// mount its routes; the base template takes the interface and the fake as parameters and provides
// Target() and impl_.
class UserInternalAPITest : public httputil::testing::InternalAPITransportTest<API, FakeUserInternalAPI> {
 protected:
  // The factory returns a unique_ptr, which converts to the shared_ptr wanted here. The caller
  // keeps httpClient alive for as long as the client is used.
  std::shared_ptr<API> NewClient(const std::string& connect, http::Client& httpClient) override {
    return NewUserAPIClient(connect, httpClient);
  }
  // The inthttp:: qualifier is needed. Inside the class an unqualified AddRoutes would find this
  // method first, hiding the free function, and the call would recurse without end instead of
  // adding routes.
  void AddRoutes(http::Router& router, FakeUserInternalAPI& impl) override { inthttp::AddRoutes(router, impl); }
};

// Covers successful calls. Target() is the interface under test and impl_ the fake that answers,
// so what is sent on one side can be compared with what is seen on the other, for each entry of
// Cases().
TEST_P(UserInternalAPITest, EveryFieldOfEveryOperationArrives) {
  httputil::testing::ExpectEveryFieldArrives(Target(), impl_, Cases());
}

// The counterpart for calls that fail: the Error returned by the fake's method has to reach the
// caller through either transport, rather than being lost with the response.
TEST_P(UserInternalAPITest, FailuresArrive) { httputil::testing::ExpectFailuresArrive(Target(), impl_, Cases()); }

// Without this the TEST_P bodies above would not run. Two tests times two transports gives four
// runs, and TransportName makes the suffix of each.
INSTANTIATE_TEST_SUITE_P(Transports, UserInternalAPITest,
                         ::testing::Values(httputil::testing::Transport::kInProcess,
                                           httputil::testing::Transport::kHTTP),
                         httputil::testing::TransportName);

// Pins the wire names. Each row maps an operation to its path and its span name. The paths are
// written out instead of taken from the constants in routes.h, so changing a constant fails here
// rather than passing on both sides at once.
TEST(UserInternalClientTest, EachOperationHasItsRouteAndSpan) {
  httputil::testing::RecordingServer srv;
  // Declared before the client, which needs it for its whole life; locals are destroyed in reverse
  // order, so the client goes first.
  http::Client httpClient;
  auto client = NewUserAPIClient(srv.Connect(), httpClient);
  // Takes the client by reference as the plain interface. Most span names equal the operation's
  // name, but PerformLastSeenUpdate has the span "PerformLastSeen", which is why each row states
  // the span instead of deriving it.
  httputil::testing::ExpectRoutesAndSpans<API>(
      srv, *client, Cases(),
      {
          {"InputAccountData", {"/userapi/inputAccountData", "InputAccountData"}},
          {"PerformAccountCreation", {"/userapi/performAccountCreation", "PerformAccountCreation"}},
          {"PerformPasswordUpdate", {"/userapi/performPasswordUpdate", "PerformPasswordUpdate"}},
          {"PerformDeviceCreation", {"/userapi/performDeviceCreation", "PerformDeviceCreation"}},
          {"PerformDeviceDeletion", {"/userapi/performDeviceDeletion", "PerformDeviceDeletion"}},
          {"PerformLastSeenUpdate", {"/userapi/performLastSeenUpdate", "PerformLastSeen"}},
          {"PerformDeviceUpdate", {"/userapi/performDeviceUpdate", "PerformDeviceUpdate"}},
          {"PerformAccountDeactivation", {"/userapi/performAccountDeactivation", "PerformAccountDeactivation"}},
          {"PerformOpenIDTokenCreation", {"/userapi/performOpenIDTokenCreation", "PerformOpenIDTokenCreation"}},
          {"QueryProfile", {"/userapi/queryProfile", "QueryProfile"}},
          {"QueryDeviceInfos", {"/userapi/queryDeviceInfos", "QueryDeviceInfos"}},
          {"QueryAccessToken", {"/userapi/queryAccessToken", "QueryAccessToken"}},
          {"QueryDevices", {"/userapi/queryDevices", "QueryDevices"}},
          {"QueryAccountData", {"/userapi/queryAccountData", "QueryAccountData"}},
          {"QuerySearchProfiles", {"/userapi/querySearchProfiles", "QuerySearchProfiles"}},
          {"QueryOpenIDToken", {"/userapi/queryOpenIDToken", "QueryOpenIDToken"}},
          {"QueryAccountByLocalpart", {"/userapi/queryAccountByLocalpart", "QueryAccountByLocalpart"}},
          {"PerformAvatarURLUpdate", {"/userapi/performAvatarURLUpdate", "PerformAvatarURLUpdate"}},
          {"PerformDisplayNameUpdate", {"/userapi/performDisplayNameUpdate", "PerformDisplayNameUpdate"}},
          {"PerformForgetThreePID", {"/userapi/performForgetThreePID", "PerformForgetThreePID"}},
          {"PerformSaveThreePIDAssociation",
           {"/userapi/performSaveThreePIDAssociation", "PerformSaveThreePIDAssociation"}},
          {"QueryAccountAvailability", {"/userapi/queryAccountAvailability", "QueryAccountAvailability"}},
          {"QueryAccountByPassword", {"/userapi/queryAccountByPassword", "QueryAccountByPassword"}},
          {"QueryLocalpartForThreePID", {"/userapi/queryLocalpartForThreePID", "QueryLocalpartForThreePID"}},
          {"QueryThreePIDsForLocalpart", {"/userapi/queryThreePIDsForLocalpart", "QueryThreePIDsForLocalpart"}},
          {"PerformAccountDeletion", {"/userapi/performAccountDeletion", "PerformAccountDeletion"}},
      });
}

// A refusal travels inside the response, not as the call's own error, so it has to pass through
// JSON and come back with its type. If only the text survived, callers could no longer tell a
// forbidden token from any other failure.
TEST(UserAPIClientTest, AForbiddenTokenIsStillForbiddenAcrossTheCall) {
  // Declared before the server because the routes refer to it and it must outlive them.
  FakeUserInternalAPI impl;
  httputil::testing::InternalAPITestServer server;
  // The routes are in place before Start, so the listener has them from its first request.
  AddRoutes(server.API(), impl);
  server.Start();
  auto client = NewUserAPIClient(server.Connect(), server.Client());
  api::QueryAccessTokenResponse refused;
  refused.Err = MakeError<api::ErrorForbidden>("wrong user");
  // Scripts the answer as the response's own JSON, which puts the error through the same encoding
  // that a real answer would need.
  impl.ops.Answer("QueryAccessToken", refused.ToJSON());
  api::QueryAccessTokenResponse res;
  // False means no error: the call itself succeeded although the token was refused. Callers
  // therefore have to look at res.Err as well as at the returned value.
  ASSERT_FALSE(client->QueryAccessToken(Context::Background(), {"token", "@as:a"}, res));
  // As gives null when the error is not of the asked type, so this is the step that proves the
  // type was kept; the message is compared only after that.
  const auto* forbidden = As<api::ErrorForbidden>(res.Err);
  ASSERT_NE(forbidden, nullptr);
  EXPECT_EQ(forbidden->message, "wrong user");
  // The scripted response never set a device, and the client must not invent one beside the error.
  EXPECT_EQ(res.Device, nullptr);
}

}  // namespace
}  // namespace korvalin::userapi::inthttp
