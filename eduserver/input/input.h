#pragma once
// The EDU server's in-process implementation: it keeps its own typing cache
// current and writes one message per notice (per target device for
// send-to-device) to its three topics.

#include <memory>
#include <string>

#include "eduserver/api/api.h"
#include "internal/caching/typing.h"
#include "internal/consumers/log.h"
#include "userapi/api/api.h"

namespace korvalin::eduserver::input {

class EDUServerInputAPI final : public api::EDUServerInputAPI {
 public:
  // Everything is fixed from here on; the cache, the producer and the user
  // API must outlive this.
  EDUServerInputAPI(caching::EDUCache* cache, std::shared_ptr<consumers::LogProducer> producer,
                    userapi::api::UserInternalAPI* userAPI, std::string serverName, std::string typingTopic,
                    std::string sendToDeviceTopic, std::string receiptTopic)
      : Cache(cache),
        OutputTypingEventTopic(std::move(typingTopic)),
        OutputSendToDeviceEventTopic(std::move(sendToDeviceTopic)),
        OutputReceiptEventTopic(std::move(receiptTopic)),
        Producer(std::move(producer)),
        UserAPI(userAPI),
        ServerName(std::move(serverName)) {}

  Error InputReceiptEvent(Context ctx, const api::InputReceiptEventRequest& req,
                          api::InputReceiptEventResponse& res) override;
  Error InputSendToDeviceEvent(Context ctx, const api::InputSendToDeviceEventRequest& req,
                               api::InputSendToDeviceEventResponse& res) override;
  Error InputTypingEvent(Context ctx, const api::InputTypingEventRequest& req,
                         api::InputTypingEventResponse& res) override;

  caching::EDUCache* const Cache;
  const std::string OutputTypingEventTopic;
  const std::string OutputSendToDeviceEventTopic;
  const std::string OutputReceiptEventTopic;
  const std::shared_ptr<consumers::LogProducer> Producer;
  userapi::api::UserInternalAPI* const UserAPI;
  const std::string ServerName;

 private:
  Error sendTypingEvent(const api::InputTypingEvent& ite);
  Error sendToDeviceEvent(const api::InputSendToDeviceEvent& ise);
};

}  // namespace korvalin::eduserver::input
