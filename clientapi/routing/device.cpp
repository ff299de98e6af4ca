#include <arpa/inet.h>

#include <variant>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/identifiers.h"
#include "internal/http/tcp.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace api = userapi::api;

namespace {

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

boost::json::object DeviceJSON(const api::Device& d) {
  return boost::json::object{{"device_id", d.ID},
                             {"display_name", d.DisplayName},
                             {"last_seen_ip", stripIPPort(d.LastSeenIP)},
                             {"last_seen_ts", d.LastSeenTS}};
}

util::JSONResponse Empty200() { return util::JSONResponse{200, boost::json::object{}, {}}; }

// True when the authenticated login names the caller, by localpart or by
// full user ID.
bool LoginNamesCaller(const auth::Login& login, const std::string& localpart, const std::string& userID) {
  std::string name = login.Username();
  return name == localpart || name == userID;
}

// Re-authenticates the caller through user-interactive auth: the caller's
// localpart once a login naming the caller is given, else the answer to
// send (the auth flow's next step, or a 403 with forbiddenMessage).
std::variant<std::string, util::JSONResponse> ReauthenticateCaller(http::Request& req,
                                                                   auth::UserInteractive& userInteractiveAuth,
                                                                   const Device& dev,
                                                                   const std::string& forbiddenMessage) {
  auto login = userInteractiveAuth.Verify(req.ctx, req.body, dev);
  if (auto* answer = std::get_if<util::JSONResponse>(&login)) return std::move(*answer);
  auto caller = hollowmere::SplitID('@', dev.UserID);
  if (!caller.ok()) {
    util::GetLogger(req.ctx).WithError(caller.error()).Error("hollowmere.SplitID failed");
    return jsonerror::InternalServerError();
  }
  if (!LoginNamesCaller(std::get<auth::Login>(login), caller->localpart, dev.UserID)) {
    return jsonerror::Respond(403, "M_FORBIDDEN", forbiddenMessage);
  }
  return std::move(caller->localpart);
}

}  // namespace

std::string stripIPPort(const std::string& addr) {
  if (IsIP(addr)) return addr;
  std::string host, port;
  if (http::SplitHostPort(addr, &host, &port) && IsIP(host)) return host;
  return "";
}

util::JSONResponse GetDevicesByLocalpart(http::Request& req, api::UserInternalAPI* userAPI, const Device& dev) {
  api::QueryDevicesResponse res;
  if (Error err = userAPI->QueryDevices(req.ctx, {dev.UserID}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("QueryDevices failed");
    return jsonerror::InternalServerError();
  }
  boost::json::array devices;
  for (const auto& d : res.Devices) devices.push_back(DeviceJSON(d));
  return util::JSONResponse{200, boost::json::object{{"devices", std::move(devices)}}, {}};
}

util::JSONResponse GetDeviceByID(http::Request& req, api::UserInternalAPI* userAPI, const Device& dev,
                                 const std::string& deviceID) {
  api::QueryDevicesResponse res;
  if (Error err = userAPI->QueryDevices(req.ctx, {dev.UserID}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("QueryDevices failed");
    return jsonerror::InternalServerError();
  }
  for (const auto& d : res.Devices) {
    if (d.ID == deviceID) return util::JSONResponse{200, DeviceJSON(d), {}};
  }
  return jsonerror::Respond(404, "M_NOT_FOUND", "Unknown device");
}

util::JSONResponse UpdateDeviceByID(http::Request& req, api::UserInternalAPI* userAPI, const Device& dev,
                                    const std::string& deviceID) {
  std::optional<std::string> displayName;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).String("display_name", &displayName).Err();
      })) {
    return *bad;
  }
  api::PerformDeviceUpdateResponse res;
  if (Error err = userAPI->PerformDeviceUpdate(req.ctx, {dev.UserID, deviceID, displayName}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("PerformDeviceUpdate failed");
    return jsonerror::InternalServerError();
  }
  if (!res.DeviceExists) return jsonerror::Respond(404, "M_FORBIDDEN", "device does not exist");
  if (res.Forbidden) return jsonerror::Respond(403, "M_FORBIDDEN", "device not owned by current user");
  return Empty200();
}

util::JSONResponse DeleteDeviceById(http::Request& req, auth::UserInteractive& userInteractiveAuth,
                                    api::UserInternalAPI* userAPI, const Device& dev, const std::string& deviceID) {
  if (auto tooLarge = httputil::CheckBodySize(req)) return *tooLarge;
  auto caller = ReauthenticateCaller(req, userInteractiveAuth, dev, "Cannot delete another user's device");
  if (auto* answer = std::get_if<util::JSONResponse>(&caller)) return std::move(*answer);
  api::PerformDeviceDeletionResponse res;
  if (Error err = userAPI->PerformDeviceDeletion(req.ctx, {dev.UserID, {deviceID}, ""}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("userAPI.PerformDeviceDeletion failed");
    return jsonerror::InternalServerError();
  }
  return Empty200();
}

util::JSONResponse DeleteDevices(http::Request& req, auth::UserInteractive& userInteractiveAuth,
                                 api::UserInternalAPI* userAPI, const Device& dev) {
  std::vector<std::string> devices;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).StringList("devices", &devices).Err();
      })) {
    return *bad;
  }
  // A stolen token alone must not log out every session: the same
  // re-authentication as deleting one device.
  auto caller = ReauthenticateCaller(req, userInteractiveAuth, dev, "Cannot delete another user's device");
  if (auto* answer = std::get_if<util::JSONResponse>(&caller)) return std::move(*answer);
  // The user API reads an empty list as "every device"; here it means none.
  if (devices.empty()) return Empty200();
  api::PerformDeviceDeletionResponse res;
  if (Error err = userAPI->PerformDeviceDeletion(req.ctx, {dev.UserID, devices, ""}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("userAPI.PerformDeviceDeletion failed");
    return jsonerror::InternalServerError();
  }
  return Empty200();
}

util::JSONResponse Deactivate(http::Request& req, auth::UserInteractive& userInteractiveAuth,
                              api::UserInternalAPI* userAPI, const Device& dev) {
  if (auto tooLarge = httputil::CheckBodySize(req)) return *tooLarge;
  auto caller = ReauthenticateCaller(req, userInteractiveAuth, dev, "Cannot deactivate another user's account");
  if (auto* answer = std::get_if<util::JSONResponse>(&caller)) return std::move(*answer);
  api::PerformAccountDeactivationResponse res;
  if (Error err = userAPI->PerformAccountDeactivation(req.ctx, {std::get<std::string>(caller)}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("userAPI.PerformAccountDeactivation failed");
    return jsonerror::InternalServerError();
  }
  // A deactivated account keeps no sessions: its tokens stop working.
  api::PerformDeviceDeletionResponse dres;
  if (Error err = userAPI->PerformDeviceDeletion(req.ctx, {dev.UserID, {}, ""}, dres)) {
    util::GetLogger(req.ctx).WithError(err).Error("userAPI.PerformDeviceDeletion failed");
    return jsonerror::InternalServerError();
  }
  return Empty200();
}

util::JSONResponse GetAdminWhois(http::Request& req, api::UserInternalAPI* userAPI, const Device& dev,
                                 const std::string& userID) {
  if (userID != dev.UserID) return jsonerror::Respond(403, "M_FORBIDDEN", "userID does not match the current user");
  api::QueryDevicesResponse res;
  if (Error err = userAPI->QueryDevices(req.ctx, {userID}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("GetAdminWhois failed to query user devices");
    return jsonerror::InternalServerError();
  }
  boost::json::object devices;
  for (const auto& d : res.Devices) {
    boost::json::object connection{{"ip", d.LastSeenIP}, {"last_seen", d.LastSeenTS}, {"user_agent", d.UserAgent}};
    boost::json::object session{{"connections", boost::json::array{std::move(connection)}}};
    devices[d.ID] = boost::json::object{{"sessions", boost::json::array{std::move(session)}}};
  }
  return util::JSONResponse{200, boost::json::object{{"user_id", userID}, {"devices", std::move(devices)}}, {}};
}

}  // namespace korvalin::clientapi::routing
