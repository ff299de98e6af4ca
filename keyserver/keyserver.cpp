/*
 * Assembles the key server from its configuration: metrics, message log, store, key change
 * producer, device list updater and finally the API object that ties them together. Store,
 * producer and federation client are shared between the updater and the API, so both see the same
 * state.
 */
#include "keyserver/keyserver.h"

#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "internal/task.h"
#include "keyserver/internal/api.h"
#include "keyserver/storage/storage.h"
#include "setup/kafka/kafka.h"

namespace korvalin::keyserver {

prometheus::Family<prometheus::Counter>* RegisterMetrics() {
  // A function-local static is initialised once, even with concurrent callers, so later calls
  // return the same family without registering it again.
  static prometheus::Family<prometheus::Counter>* const family = [] {
    auto f = internal::RegisterDeviceListUpdateCounter(metrics::DefaultRegistry());
    if (!f.ok()) Log().WithError(f.error()).Panic("failed to register the key server's metrics");
    return *f;
  }();
  return family;
}

std::shared_ptr<api::KeyInternalAPI> NewInternalAPI(const config::KeyServer& cfg,
                                                    std::shared_ptr<hollowmere::FederationClient> fedClient) {
  prometheus::Family<prometheus::Counter>* counter = RegisterMetrics();
  // Matrix may be null; default Kafka settings and an empty server name then take its place.
  config::Kafka kafkaCfg = cfg.Matrix != nullptr ? cfg.Matrix->Kafka : config::Kafka{};
  kafka::ConsumerProducer log = kafka::SetupConsumerProducer(kafkaCfg);

  auto db = storage::NewDatabase(cfg.Database);
  if (!db.ok()) Log().WithError(db.error()).Panic("failed to connect to key server database");

  auto producer = std::make_shared<producers::KeyChange>();
  producer->Topic = fmt::format("{}{}", kafkaCfg.TopicPrefix, "OutputKeyChangeEvent");
  producer->Producer = log.Producer;
  producer->DB = *db;

  std::shared_ptr<internal::FederationClient> fed = internal::WrapFederationClient(std::move(fedClient));
  auto updater = std::make_shared<internal::DeviceListUpdater>(*db, producer, fed, counter);
  // The task holds its own shared_ptr, which keeps the updater alive while Start runs, whatever
  // becomes of the API object.
  Go("keyserver-devicelist-start", [updater] {
    if (Error err = updater->Start()) Log().WithError(err).Panic("failed to start device list updater");
  });
  hollowmere::ServerName thisServer = cfg.Matrix != nullptr ? cfg.Matrix->ServerName : hollowmere::ServerName();
  return std::make_shared<internal::KeyInternalAPI>(*db, std::move(thisServer), std::move(fed), std::move(producer),
                                                    std::move(updater));
}

}  // namespace korvalin::keyserver
