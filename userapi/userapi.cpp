/*
 * Puts the user API together: it opens the device store from the configuration and passes it, with
 * the account store, application services and key API, to the internal implementation. The caller
 * opens the account store.
 */
#include "userapi/userapi.h"

#include "internal/log.h"
#include "userapi/internal/api.h"
#include "userapi/storage/devices/storage.h"

namespace korvalin::userapi {

std::shared_ptr<api::UserInternalAPI> NewInternalAPI(std::shared_ptr<accounts::Database> accountDB,
                                                     const config::UserAPI& cfg,
                                                     std::vector<config::ApplicationService> appServices,
                                                     keyserver::api::KeyInternalAPI* keyAPI) {
  std::string serverName = cfg.Matrix != nullptr ? cfg.Matrix->ServerName : std::string();
  auto deviceDB = devices::NewDatabase(cfg.DeviceDatabase, serverName);
  // The next statement dereferences deviceDB, so a failed open has to end here.
  if (!deviceDB.ok()) Log().WithError(deviceDB.error()).Panic("failed to connect to device db");
  return std::make_shared<internal::UserInternalAPI>(std::move(accountDB), *deviceDB, serverName,
                                                     std::move(appServices), keyAPI);
}

}  // namespace korvalin::userapi
