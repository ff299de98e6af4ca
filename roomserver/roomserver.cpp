/*
 * Assembles a room server from the process base: it collects the log producer, the signing-server
 * names and the shared caches, opens the database over those caches, and hands everything to
 * internal::NewRoomserverAPI.
 */
#include "roomserver/roomserver.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/caching/caching.h"
#include "internal/log.h"
#include "roomserver/internal/api.h"
#include "roomserver/storage/storage.h"
#include "setup/kafka/kafka.h"

namespace korvalin::roomserver {

std::unique_ptr<api::RoomserverInternalAPI> NewInternalAPI(setup::BaseKorvalin& base,
                                                           hollowmere::JSONVerifier* keyRing) {
  const config::Korvalin& cfg = base.Cfg;
  std::shared_ptr<consumers::LogProducer> producer = kafka::SetupConsumerProducer(cfg.Global.Kafka).Producer;

  std::vector<std::string> perspectiveServerNames;
  perspectiveServerNames.reserve(cfg.SigningKeyServer.KeyPerspectives.size());
  // The order of the configuration is kept, because the backfiller prefers servers by it.
  for (const auto& kp : cfg.SigningKeyServer.KeyPerspectives) perspectiveServerNames.push_back(kp.ServerName);

  // The process's caches: the store cannot run without them.
  std::shared_ptr<caching::RoomServerCaches> caches = base.Caches;
  // Checked before the database is opened, because storage::Open is handed these caches.
  if (!caches) Log().Panic("roomserver: the process base has no caches");

  auto roomserverDB = storage::Open(cfg.RoomServer.Database, caches);
  if (!roomserverDB.ok()) Log().WithError(roomserverDB.error()).Panic("failed to connect to room server db");

  // This is the last use of caches, so it is moved here, while storage::Open above had to be given
  // it without a move.
  return internal::NewRoomserverAPI(cfg.RoomServer, std::move(roomserverDB).value(), std::move(producer),
                                    cfg.Global.Kafka.TopicFor("OutputRoomEvent"), std::move(caches), keyRing,
                                    std::move(perspectiveServerNames));
}

}  // namespace korvalin::roomserver
