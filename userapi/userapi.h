#pragma once
// Building the user API at start-up.

#include <memory>
#include <vector>

#include "keyserver/api/api.h"
#include "setup/config/appservice.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"
#include "userapi/storage/accounts/storage.h"

namespace korvalin::userapi {

// Opens the device store from the section's device database and builds the
// user API over it, the account store and the key server. A device store
// that cannot be opened is fatal ("failed to connect to device db", panic
// level).
std::shared_ptr<api::UserInternalAPI> NewInternalAPI(std::shared_ptr<accounts::Database> accountDB,
                                                     const config::UserAPI& cfg,
                                                     std::vector<config::ApplicationService> appServices,
                                                     keyserver::api::KeyInternalAPI* keyAPI);

}  // namespace korvalin::userapi
