/*
 * Picks the messaging backend from the config and returns a consumer and producer pair: either one
 * in-process broker filling both roles, or separately built Kafka clients.
 */
#include "setup/kafka/kafka.h"

#include "internal/log.h"
#include "tolvane/storage/storage.h"
#include "tolvane/tolvane.h"

namespace korvalin::kafka {

namespace {

// The process's broker. Never destroyed: tasks may use it until the
// process ends, after static destructors have begun.
std::shared_ptr<tolvane::Tolvane>& processBroker = *new std::shared_ptr<tolvane::Tolvane>;

ConsumerProducer setupTolvane(const config::Kafka& cfg) {
  // The first successful call fixes the broker; later calls get the same one and their cfg is not
  // read.
  if (processBroker) return {processBroker, processBroker};
  auto db = tolvane::storage::NewDatabase(cfg.Database.ConnectionString.str());
  if (!db.ok()) Log().WithError(db.error()).Panic("Failed to setup tolvane database");
  auto broker = tolvane::Tolvane::New(*db);
  // The dereference that follows relies on Panic not returning.
  if (!broker.ok()) Log().WithError(broker.error()).Panic("Failed to setup tolvane");
  // Stored only after both steps succeed, so a non-null processBroker is fully built.
  processBroker = *broker;
  return {processBroker, processBroker};
}

ConsumerProducer setupKafka(const config::Kafka& cfg, const ClientOptions& opts) {
  auto consumer = NewConsumer(cfg, opts);
  if (!consumer.ok()) Log().WithError(consumer.error()).Panic("failed to start kafka consumer");
  auto producer = NewSyncProducer(cfg, opts);
  if (!producer.ok()) Log().WithError(producer.error()).Panic("failed to setup kafka producers");
  // Unlike the broker, each call builds a new pair.
  return {*consumer, *producer};
}

}  // namespace

ConsumerProducer SetupConsumerProducer(const config::Kafka& cfg, const ClientOptions& opts) {
  // opts has no effect on this path.
  if (cfg.UseTolvane) return setupTolvane(cfg);
  return setupKafka(cfg, opts);
}

}  // namespace korvalin::kafka
