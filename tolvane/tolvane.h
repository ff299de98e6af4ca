#pragma once
// Tolvane: the in-process message log. Every topic has one partition, 0.
// A published record is stored first (it gets the topic's next offset) and
// then handed to the topic's partition consumers through queues of 1024
// records. A consumer that falls behind, or asks for an older offset, is fed
// from the store by its own catch-up task until it has caught up, so a
// publisher never waits for a slow consumer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/consumers/log.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/task.h"

namespace korvalin::tolvane {

using consumers::ConsumerRecord;
using consumers::ConsumerRecordPtr;
using consumers::MessageHeader;
using consumers::ProducerRecord;
using consumers::TimePoint;

// Capacity of a consumer's queue, and the most a catch-up pass reads.
inline constexpr size_t channelSize = 1024;

// One stored record.
struct Message {
  int64_t Offset = 0;
  std::optional<std::string> Key;    // absent: stored as NULL
  std::optional<std::string> Value;  // absent: refused by the store
  TimePoint Timestamp{};
  std::vector<MessageHeader> Headers;  // stored with the record: a catch-up reads them back

  ConsumerRecord ConsumerMessage(const std::string& topic) const&;
  // The same, moving the bytes out of this message.
  ConsumerRecord ConsumerMessage(const std::string& topic) &&;
};

// The log's store, as the broker sees it.
class Database {
 public:
  virtual ~Database() = default;
  // The stored messages with start <= offset < end, in ascending order.
  virtual Result<std::vector<Message>> FetchMessages(Context ctx, const std::string& topic, int64_t startOffset,
                                                     int64_t endOffset) = 0;
  // The largest stored offset of every topic that has a stored message.
  virtual Result<std::map<std::string, int64_t>> MaxOffsets(Context ctx) = 0;
  // All of the messages or none.
  virtual Error StoreMessages(Context ctx, const std::string& topic, const std::vector<Message>& msgs) = 0;
};

struct Options {
  // Wait before a catch-up retries a failed store read.
  Clock::duration RetryInterval = std::chrono::seconds(10);
  // Called with the number of sends waiting, each time a send queues
  // behind a store that runs (under the queue's lock: it must not call the
  // broker); tests use it to know what has queued.
  std::function<void(size_t waiting)> OnQueued;
};

class topic;
class partitionConsumer;

class Tolvane final : public consumers::LogConsumer, public consumers::LogProducer {
 public:
  static Result<std::shared_ptr<Tolvane>> New(std::shared_ptr<Database> db, Options opts = {});
  // Ends the catch-up tasks (the process broker is never destroyed).
  ~Tolvane() override;

  Result<consumers::SendResult> SendMessage(ProducerRecord& msg) override;
  Error SendMessages(std::span<ProducerRecord> msgs) override;

  Result<std::vector<std::string>> Topics() override;
  Result<std::vector<int32_t>> Partitions(const std::string& topic) override;
  Result<std::shared_ptr<consumers::LogPartitionConsumer>> ConsumePartition(const std::string& topic, int32_t partition,
                                                                            int64_t offset) override;
  std::map<std::string, std::map<int32_t, int64_t>> HighWaterMarks() override;
  // Does nothing: the broker lives as long as the process.
  Error Close() override { return {}; }

 private:
  Tolvane(std::shared_ptr<Database> db, Options opts);
  std::shared_ptr<topic> getOrAddTopic(const std::string& name);  // holds topicsMutex

  std::shared_ptr<Database> db;
  std::mutex topicsMutex;
  std::map<std::string, std::shared_ptr<topic>> topics;

  Options opts_;
  // Cancelled on destruction so that no catch-up task outlives the broker
  // waiting on a queue nobody reads.
  Context tasksCtx_ = Context::Background();
  CancelFunc cancelTasks_;
};

}  // namespace korvalin::tolvane
