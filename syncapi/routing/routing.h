#pragma once
// The client routes of the sync API: /sync, /rooms/{roomID}/messages, the
// filter routes and /keys/changes, under "/r0" of the client router.

#include <string>

#include "internal/http/router.h"
#include "internal/httputil/interfaces.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"
#include "syncapi/storage/storage.h"
#include "syncapi/sync/requestpool.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::syncapi::routing {

// Registers the routes on the client router (the one that serves
// "/_matrix/client/"); every route checks the access token through the user
// API's token check. Everything given must outlive the router.
void Setup(http::Router& publicAPIMux, sync::RequestPool& pool, storage::Database& db,
           httputil::UserInternalAPI& tokenAPI, roomserver::api::RoomserverInternalAPI& rsAPI,
           const config::SyncAPI& cfg);

// GET /user/{userId}/filter/{filterId}
util::JSONResponse GetFilter(http::Request& req, const userapi::api::Device& device, storage::Database& db,
                             const std::string& userID, const std::string& filterID);
// POST /user/{userId}/filter
util::JSONResponse PutFilter(http::Request& req, const userapi::api::Device& device, storage::Database& db,
                             const std::string& userID);

// GET /rooms/{roomID}/messages
util::JSONResponse OnIncomingMessagesRequest(http::Request& req, storage::Database& db, const std::string& roomID,
                                             const userapi::api::Device& device,
                                             roomserver::api::RoomserverInternalAPI& rsAPI, const config::SyncAPI& cfg,
                                             sync::RequestPool& pool);

}  // namespace korvalin::syncapi::routing
