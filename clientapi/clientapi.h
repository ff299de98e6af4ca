#pragma once
// The client API's start-up: the account-data producer and the client
// routes.

#include <memory>

#include "clientapi/routing/routing.h"
#include "clientapi/userutil/accounts.h"
#include "internal/consumers/log.h"
#include "internal/http/router.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"

namespace korvalin::clientapi {

using routing::RoomComponents;

// Registers the client routes on router (mounted at "/_matrix/client/")
// and the admin routes on quarnelAdminRouter. producer is the process's
// message-log producer. The returned state must live as long as the
// routers serve.
std::shared_ptr<routing::State> AddPublicRoutes(http::Router* router, http::Router* quarnelAdminRouter,
                                                const config::ClientAPI* cfg, userutil::AccountDatabase* accountsDB,
                                                userapi::api::UserInternalAPI* userAPI, const config::MSCs* mscCfg,
                                                consumers::LogProducer* producer, const RoomComponents& rooms = {});

// The same with the accounts read through the user API.
std::shared_ptr<routing::State> AddPublicRoutes(http::Router* router, http::Router* quarnelAdminRouter,
                                                const config::ClientAPI* cfg, userapi::api::UserInternalAPI* userAPI,
                                                const config::MSCs* mscCfg, consumers::LogProducer* producer,
                                                const RoomComponents& rooms = {});

}  // namespace korvalin::clientapi
