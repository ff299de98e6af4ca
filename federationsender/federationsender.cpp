/*
 * Wires the federation sender together and starts it. The store comes first, then the statistics
 * over it, then the outgoing queues over both; these move into one object that is also the
 * internal API. The three consumers are made last, because they feed the finished queues and
 * store, and each is started as soon as it is built.
 */
#include "federationsender/federationsender.h"

#include "federationsender/consumers/eduserver.h"
#include "federationsender/consumers/roomserver.h"
#include "federationsender/internal/api.h"
#include "federationsender/statistics/statistics.h"
#include "federationsender/storage/storage.h"
#include "internal/caching/caching.h"
#include "internal/log.h"
#include "setup/kafka/kafka.h"

namespace korvalin::federationsender {

namespace {

// What the internal API works over; built before it.
struct parts {
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<statistics::Statistics> statistics;
  std::unique_ptr<queue::OutgoingQueues> queues;
};

// The base order matters: parts is built before the API base, whose constructor takes db,
// statistics and *queues from it, and is destroyed after it. The consumers, being members, go
// before both.
class component final : public parts, public internal::FederationSenderInternalAPI {
 public:
  component(parts p, const config::FederationSender& cfg, roomserver::api::RoomserverInternalAPI& rsAPI,
            std::shared_ptr<hollowmere::FederationClient> federation, hollowmere::JSONVerifier& keyRing)
      : parts(std::move(p)),
        internal::FederationSenderInternalAPI(db, cfg, rsAPI, std::move(federation), keyRing, statistics, *queues) {}

  std::unique_ptr<consumers::OutputRoomEventConsumer> rooms;
  std::unique_ptr<consumers::OutputEDUConsumer> edus;
  std::unique_ptr<consumers::KeyChangeConsumer> keys;
};

}  // namespace

std::unique_ptr<api::FederationSenderInternalAPI> NewInternalAPI(
    setup::BaseKorvalin& base, std::shared_ptr<hollowmere::FederationClient> federation,
    roomserver::api::RoomserverInternalAPI& rsAPI, hollowmere::JSONVerifier& keyRing, bool resetBlacklist,
    const Options& options) {
  const config::Korvalin& cfg = base.Cfg;
  const config::FederationSender& fsCfg = cfg.FederationSender;
  parts p;
  auto db = storage::NewDatabase(fsCfg.Database, base.Caches, options.Clock);
  // Panic must not return here, since the next step reads the value of db.
  if (!db.ok()) Log().WithError(db.error()).Panic("failed to connect to federation sender db");
  p.db = std::move(*db);
  // Done before the statistics and queues are built over the store. The result is dropped, so a
  // failure here does not stop start-up.
  if (resetBlacklist) (void)p.db->RemoveAllServersFromBlacklist();
  // A negative setting is raised to 0 first; cast directly, -1 would become 4294967295 retries.
  p.statistics = std::make_shared<statistics::Statistics>(
      p.db, static_cast<uint32_t>(std::max(fsCfg.SendMaxRetries, 0)), options.Clock);
  // One log consumer is shared by all three topic readers below.
  std::shared_ptr<::korvalin::consumers::LogConsumer> consumer =
      kafka::SetupConsumerProducer(cfg.Global.Kafka).Consumer;
  const config::Global& global = *fsCfg.Matrix;
  queue::SigningInfo signing = global.SigningIdentity();
  p.queues =
      std::make_unique<queue::OutgoingQueues>(p.db, base.ProcessContext, global.DisableFederation, global.ServerName,
                                              federation, rsAPI, p.statistics, signing, options.Clock, options.Metrics);

  // After this move p is empty, so the code below reaches the store and queues through fs.
  auto fs = std::make_unique<component>(std::move(p), fsCfg, rsAPI, federation, keyRing);
  consumers::RetryPolicy retry = consumers::StoreRetryPolicy(options.Clock);
  fs->rooms = std::make_unique<consumers::OutputRoomEventConsumer>(base.ProcessContext, fsCfg, consumer, *fs->queues,
                                                                   fs->db, rsAPI, retry);
  if (Error err = fs->rooms->Start()) Log().WithError(err).Panic("failed to start room server consumer");
  fs->edus = std::make_unique<consumers::OutputEDUConsumer>(base.ProcessContext, fsCfg, consumer, *fs->queues, fs->db);
  if (Error err = fs->edus->Start()) Log().WithError(err).Panic("failed to start typing server consumer");
  fs->keys = std::make_unique<consumers::KeyChangeConsumer>(base.ProcessContext, cfg.KeyServer, consumer, *fs->queues,
                                                            fs->db, rsAPI);
  if (Error err = fs->keys->Start()) Log().WithError(err).Panic("failed to start key server consumer");
  return fs;
}

}  // namespace korvalin::federationsender
