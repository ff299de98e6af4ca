#include "clientapi/clientapi.h"

#include <fmt/format.h>

namespace korvalin::clientapi {

std::shared_ptr<routing::State> AddPublicRoutes(http::Router* router, http::Router* quarnelAdminRouter,
                                                const config::ClientAPI* cfg, userutil::AccountDatabase* accountsDB,
                                                userapi::api::UserInternalAPI* userAPI, const config::MSCs* mscCfg,
                                                consumers::LogProducer* producer, const RoomComponents& rooms) {
  auto syncProducer = std::make_unique<producers::SyncAPIProducer>(
      producers::SyncAPIProducer{fmt::format("{}{}", cfg->Matrix->Kafka.TopicPrefix, "OutputClientData"), producer});
  routing::SetupOptions o;
  o.publicAPIMux = router;
  o.quarnelAdminRouter = quarnelAdminRouter;
  o.cfg = cfg;
  o.accountDB = accountsDB;
  o.userAPI = userAPI;
  o.syncProducer = syncProducer.get();
  o.mscCfg = mscCfg;
  o.rooms = rooms;
  auto st = routing::Setup(o);
  st->ownSyncProducer = std::move(syncProducer);
  return st;
}

std::shared_ptr<routing::State> AddPublicRoutes(http::Router* router, http::Router* quarnelAdminRouter,
                                                const config::ClientAPI* cfg,
                                                std::shared_ptr<userapi::accounts::Database> accountsDB,
                                                userapi::api::UserInternalAPI* userAPI, const config::MSCs* mscCfg,
                                                consumers::LogProducer* producer, const RoomComponents& rooms) {
  auto adapter = std::make_unique<userutil::StoreAccountDatabase>(std::move(accountsDB));
  auto st = AddPublicRoutes(router, quarnelAdminRouter, cfg, adapter.get(), userAPI, mscCfg, producer, rooms);
  st->accountStore = std::move(adapter);
  return st;
}

}  // namespace korvalin::clientapi
