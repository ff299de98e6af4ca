/*
 * Connects the sync API's URL patterns to their handlers. A request first passes the token check
 * added by MakeAuthAPI, which yields the device. Routes with path variables then go through
 * withVars, which decodes them, while /sync and /keys/changes go straight to the request pool. On
 * both paths caller turns the device into the user API's type before the handler runs.
 */
#include "syncapi/routing/routing.h"

#include "internal/httputil/httpapi.h"

namespace korvalin::syncapi::routing {

namespace {

// Copies just the ID, user ID and session ID. Other fields of the result keep their defaults, so a
// handler that starts to read another one needs it copied here first.
userapi::api::Device caller(const httputil::Device& d) {
  userapi::api::Device out;
  out.ID = d.ID;
  out.UserID = d.UserID;
  out.SessionID = d.SessionID;
  return out;
}

using VarHandler = std::function<util::JSONResponse(http::Request&, const userapi::api::Device&,
                                                    const std::map<std::string, std::string>&)>;

// The path variables arrive decoded; a bad escape answers 500.
httputil::AuthHandler withVars(VarHandler f) {
  // The handler is moved into the returned closure, which owns it from then on; a decoding failure
  // returns before f is called.
  return [f = std::move(f)](http::Request& req, const httputil::Device& device) -> util::JSONResponse {
    auto vars = httputil::URLDecodeMapValues(req.vars);
    if (!vars.ok()) return util::JSONResponse{500, util::MessageBody(vars.error().Message()), {}};
    return f(req, caller(device), *vars);
  };
}

}  // namespace

void Setup(http::Router& publicAPIMux, sync::RequestPool& pool, storage::Database& db,
           httputil::UserInternalAPI& tokenAPI, roomserver::api::RoomserverInternalAPI& rsAPI,
           const config::SyncAPI& cfg) {
  http::Router& r0 = publicAPIMux.PathPrefix("/r0").Subrouter();
  httputil::UserInternalAPI* tokens = &tokenAPI;
  // OPTIONS is listed beside the main method so that a browser's preflight request matches the
  // route as well.
  r0.Handle("/sync", httputil::MakeAuthAPI("sync", tokens,
                                           [&pool](http::Request& req, const httputil::Device& device) {
                                             return pool.OnIncomingSyncRequest(req, caller(device));
                                           }))
      .Methods("GET", "OPTIONS");
  r0.Handle("/rooms/{roomID}/messages",
            httputil::MakeAuthAPI("room_messages", tokens,
                                  withVars([&](http::Request& req, const userapi::api::Device& device,
                                               const std::map<std::string, std::string>& vars) {
                                    // vars.at throws for an absent key, so the name must equal the
                                    // one in braces in the pattern, case included: roomID here,
                                    // but userId and filterId in the filter routes.
                                    return OnIncomingMessagesRequest(req, db, vars.at("roomID"), device, rsAPI, cfg,
                                                                     pool);
                                  })))
      .Methods("GET", "OPTIONS");
  r0.Handle("/user/{userId}/filter",
            httputil::MakeAuthAPI("put_filter", tokens,
                                  withVars([&db](http::Request& req, const userapi::api::Device& device,
                                                 const std::map<std::string, std::string>& vars) {
                                    return PutFilter(req, device, db, vars.at("userId"));
                                  })))
      .Methods("POST", "OPTIONS");
  r0.Handle("/user/{userId}/filter/{filterId}",
            httputil::MakeAuthAPI("get_filter", tokens,
                                  withVars([&db](http::Request& req, const userapi::api::Device& device,
                                                 const std::map<std::string, std::string>& vars) {
                                    return GetFilter(req, device, db, vars.at("userId"), vars.at("filterId"));
                                  })))
      .Methods("GET", "OPTIONS");
  r0.Handle("/keys/changes", httputil::MakeAuthAPI("keys_changes", tokens,
                                                   [&pool](http::Request& req, const httputil::Device& device) {
                                                     return pool.OnIncomingKeyChangeRequest(req, caller(device));
                                                   }))
      .Methods("GET", "OPTIONS");
}

}  // namespace korvalin::syncapi::routing
