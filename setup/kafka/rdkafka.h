#pragma once
// A client of an external Kafka broker (librdkafka) behind the message-log
// interfaces: a consumer of single partitions and a synchronous producer.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/consumers/log.h"
#include "internal/errors.h"
#include "setup/config/config.h"

namespace korvalin::kafka {

struct ClientOptions {
  // How long making a client waits for some broker to answer.
  std::chrono::milliseconds ConnectTimeout{10000};
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// The client settings taken from the configuration, over librdkafka's
// defaults.
Settings ProducerSettings(const config::Kafka& cfg);
Settings ConsumerSettings(const config::Kafka& cfg);

// Each fails when the settings are refused or no broker at cfg.Addresses
// answers within opts.ConnectTimeout.
Result<std::shared_ptr<consumers::LogConsumer>> NewConsumer(const config::Kafka& cfg, const ClientOptions& opts);
Result<std::shared_ptr<consumers::LogProducer>> NewSyncProducer(const config::Kafka& cfg, const ClientOptions& opts);

}  // namespace korvalin::kafka
