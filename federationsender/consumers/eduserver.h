#pragma once
// The readers of the EDU server's typing, receipt and send-to-device
// topics and of the key server's key-change topic: each message about a
// local user becomes one EDU for the servers that must see it. Messages
// about remote users are left to their own servers. A message whose
// handling fails is dropped.

#include <memory>
#include <string>

#include "federationsender/queue/queue.h"
#include "federationsender/storage/storage.h"
#include "internal/consumers/consumers.h"
#include "internal/consumers/log.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"
#include "setup/process/process.h"

namespace korvalin::federationsender::consumers {

class OutputEDUConsumer {
 public:
  OutputEDUConsumer(process::ProcessContext& process, const config::FederationSender& cfg,
                    std::shared_ptr<::korvalin::consumers::LogConsumer> consumer, queue::OutgoingQueues& queues,
                    std::shared_ptr<storage::Database> db);

  // Starts the typing, send-to-device and receipt readers, in that order.
  Error Start();

  Error onTypingEvent(const ::korvalin::consumers::ConsumerRecord& msg);
  Error onSendToDeviceEvent(const ::korvalin::consumers::ConsumerRecord& msg);
  Error onReceiptEvent(const ::korvalin::consumers::ConsumerRecord& msg);

  const std::string TypingTopic;
  const std::string SendToDeviceTopic;
  const std::string ReceiptTopic;

 private:
  ::korvalin::consumers::ContinualConsumer typingConsumer_, sendToDeviceConsumer_, receiptConsumer_;
  std::shared_ptr<storage::Database> db_;
  queue::OutgoingQueues& queues_;
  const hollowmere::ServerName serverName_;
};

class KeyChangeConsumer {
 public:
  KeyChangeConsumer(process::ProcessContext& process, const config::KeyServer& cfg,
                    std::shared_ptr<::korvalin::consumers::LogConsumer> consumer, queue::OutgoingQueues& queues,
                    std::shared_ptr<storage::Database> db, roomserver::api::RoomserverInternalAPI& rsAPI);

  Error Start();
  Error onMessage(const ::korvalin::consumers::ConsumerRecord& msg);

 private:
  ::korvalin::consumers::ContinualConsumer consumer_;
  std::shared_ptr<storage::Database> db_;
  queue::OutgoingQueues& queues_;
  const hollowmere::ServerName serverName_;
  roomserver::api::RoomserverInternalAPI& rsAPI_;
};

}  // namespace korvalin::federationsender::consumers
