/*
 * Wires the in-process EDU server from the global settings: its producer, its server name and its
 * three full topic names.
 */
#include "eduserver/eduserver.h"

#include "eduserver/input/input.h"
#include "setup/kafka/kafka.h"

namespace korvalin::eduserver {

std::unique_ptr<api::EDUServerInputAPI> NewInternalAPI(setup::BaseKorvalin& base, caching::EDUCache* eduCache,
                                                       userapi::api::UserInternalAPI* userAPI) {
  const config::Global& global = *base.Cfg.EDUServer.Matrix;
  std::shared_ptr<consumers::LogProducer> producer = kafka::SetupConsumerProducer(global.Kafka).Producer;
  // The cache and user API go in as plain pointers and stay the caller's, while the producer is
  // shared with the result.
  return std::make_unique<input::EDUServerInputAPI>(
      eduCache, std::move(producer), userAPI, global.ServerName, global.Kafka.TopicFor(api::kOutputTypingEventTopic),
      global.Kafka.TopicFor(api::kOutputSendToDeviceEventTopic), global.Kafka.TopicFor(api::kOutputReceiptEventTopic));
}

}  // namespace korvalin::eduserver
