#pragma once
// The process's message log: the in-process tolvane broker when the
// configuration asks for it (use_tolvane), else a client of an external
// Kafka broker. Components get their consumer and producer here.

#include <memory>
#include <utility>

#include "internal/consumers/log.h"
#include "setup/config/config.h"
#include "setup/kafka/rdkafka.h"

namespace korvalin::kafka {

struct ConsumerProducer {
  std::shared_ptr<consumers::LogConsumer> Consumer;
  std::shared_ptr<consumers::LogProducer> Producer;
};

// With use_tolvane, the first call opens the broker's store and makes the
// broker; every later call returns the same one. Without it, every call
// makes a new Kafka client pair. A failure is logged at panic level, which
// aborts start-up. Component constructors call this one after another (the
// broker is kept without a lock).
ConsumerProducer SetupConsumerProducer(const config::Kafka& cfg, const ClientOptions& opts = {});

}  // namespace korvalin::kafka
