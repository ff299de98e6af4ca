#pragma once
// Publishes device key changes on the key change topic, one message per
// device (key: the owner's user ID; value: the DeviceMessage JSON), and
// records each message's partition and offset in the store's key change
// log, so that positions of the topic serve as positions of the device
// list stream.

#include <memory>
#include <string>
#include <vector>

#include "internal/consumers/log.h"
#include "keyserver/api/api.h"
#include "keyserver/storage/storage.h"

namespace korvalin::keyserver::producers {

// How often a key change log entry is written before its failure is given
// up on; each write is an upsert at the message's position.
inline constexpr int kStoreKeyChangeAttempts = 4;

// The key change topic's one partition.
inline constexpr int32_t kDefaultPartition = 0;

// What the key server's logic needs of the producer.
class KeyChangeProducer {
 public:
  virtual ~KeyChangeProducer() = default;
  virtual Error ProduceKeyChanges(const std::vector<api::DeviceMessage>& keys) = 0;
};

class KeyChange final : public KeyChangeProducer {
 public:
  std::string Topic;  // the topic prefix followed by "OutputKeyChangeEvent"
  std::shared_ptr<consumers::LogProducer> Producer;
  std::shared_ptr<storage::Database> DB;

  // Sends and records each key in order. The first failure is returned;
  // the messages before it stay sent and recorded, the rest is not sent.
  Error ProduceKeyChanges(const std::vector<api::DeviceMessage>& keys) override;
  // The partition of the key change topic.
  int32_t DefaultPartition() const { return kDefaultPartition; }
};

}  // namespace korvalin::keyserver::producers
