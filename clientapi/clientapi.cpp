/*
 * Builds the client-data producer, packs it with the routers, config and APIs into
 * routing::SetupOptions, and lets routing::Setup make the state. The options carry bare pointers,
 * so objects created here are moved into the returned state, which then keeps them alive. One
 * overload makes the account database itself and leaves the rest to the other.
 */
#include "clientapi/clientapi.h"

#include <fmt/format.h>

#include "clientapi/userutil/accounts_userapi.h"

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
  // o.syncProducer was taken with get(); moving the unique_ptr leaves the object at the same
  // address, so that pointer stays good. Without this line the producer would be destroyed on
  // return.
  st->ownSyncProducer = std::move(syncProducer);
  return st;
}

std::shared_ptr<routing::State> AddPublicRoutes(http::Router* router, http::Router* quarnelAdminRouter,
                                                const config::ClientAPI* cfg, userapi::api::UserInternalAPI* userAPI,
                                                const config::MSCs* mscCfg, consumers::LogProducer* producer,
                                                const RoomComponents& rooms) {
  auto accounts = std::make_unique<userutil::UserAPIAccountDatabase>(userAPI, cfg->Matrix->ServerName);
  auto st = AddPublicRoutes(router, quarnelAdminRouter, cfg, accounts.get(), userAPI, mscCfg, producer, rooms);
  // The routes already hold accounts.get(), so the state takes ownership for the same reason.
  st->ownAccountDB = std::move(accounts);
  return st;
}

}  // namespace korvalin::clientapi
