#pragma once
// The message log as the components see it: a consumer, a synchronous
// producer and a partition reader. The in-process log (tolvane/) and the
// Kafka client (setup/kafka/) both implement these, so a component cannot
// tell which one it talks to.

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/errors.h"
#include "internal/task.h"

namespace korvalin::consumers {

// Start offsets understood by ConsumePartition.
inline constexpr int64_t NewestOffset = -1;  // only records published from now on
inline constexpr int64_t OldestOffset = -2;  // the oldest record kept

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct MessageHeader {
  std::string Key;    // bytes
  std::string Value;  // bytes
};

// Something that turns into the bytes of a key or a value; turning it into
// bytes may fail (a record that cannot be encoded is never stored).
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<std::string> Encode() const = 0;
};
using EncoderPtr = std::shared_ptr<const Encoder>;

// Bytes that are already encoded.
class BytesEncoder final : public Encoder {
 public:
  explicit BytesEncoder(std::string b) : b_(std::move(b)) {}
  Result<std::string> Encode() const override { return b_; }

 private:
  std::string b_;
};
inline EncoderPtr Bytes(std::string b) { return std::make_shared<BytesEncoder>(std::move(b)); }

// What a producer hands over. Offset and Timestamp are set by the send.
struct ProducerRecord {
  std::string Topic;
  EncoderPtr Key;    // nullptr: absent
  EncoderPtr Value;  // nullptr: absent
  std::vector<MessageHeader> Headers;
  std::any Metadata;  // for the producer's own use; the log ignores it
  int64_t Offset = 0;
  int32_t Partition = 0;
  TimePoint Timestamp{};
};

// What a consumer receives. Delivered records are shared between consumers
// and never change.
struct ConsumerRecord {
  std::vector<MessageHeader> Headers;
  TimePoint Timestamp{};
  TimePoint BlockTimestamp{};
  std::string Key;    // bytes; empty when absent
  std::string Value;  // bytes
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
};
using ConsumerRecordPtr = std::shared_ptr<const ConsumerRecord>;

// An error reported by a partition reader.
struct ConsumerError {
  std::string Topic;
  int32_t Partition = 0;
  Error Err;
};

// One partition's reader.
class LogPartitionConsumer {
 public:
  virtual ~LogPartitionConsumer() = default;
  // Asks the reader to stop without waiting for it.
  virtual void AsyncClose() = 0;
  virtual Error Close() = 0;
  // The reader's errors, or nullptr when it reports none.
  virtual Channel<ConsumerError>* Errors() = 0;
  // The offset the next record of the partition will get.
  virtual int64_t HighWaterMarkOffset() = 0;
  // The records, in offset order. Closed when the reader has stopped.
  virtual Channel<ConsumerRecordPtr>& Messages() = 0;
};

class LogConsumer {
 public:
  virtual ~LogConsumer() = default;
  virtual Error Close() = 0;
  virtual Result<std::shared_ptr<LogPartitionConsumer>> ConsumePartition(const std::string& topic, int32_t partition,
                                                                         int64_t offset) = 0;
  // Topic -> partition -> the offset the next record will get.
  virtual std::map<std::string, std::map<int32_t, int64_t>> HighWaterMarks() = 0;
  virtual Result<std::vector<int32_t>> Partitions(const std::string& topic) = 0;
  virtual Result<std::vector<std::string>> Topics() = 0;
};

struct SendResult {
  int32_t Partition = 0;
  int64_t Offset = 0;
};

// What SendMessages fails with when the producer can tell which records
// failed: each by its place in the call, with its own failure.
class ProducerErrors final : public ErrorInfo {
 public:
  struct Failed {
    size_t Index = 0;
    Error Err;
  };
  explicit ProducerErrors(std::vector<Failed> failed) : failed_(std::move(failed)) {}
  std::string Message() const override {
    return "kafka: Failed to deliver " + std::to_string(failed_.size()) + " messages.";
  }
  const std::vector<Failed>& Messages() const { return failed_; }

 private:
  std::vector<Failed> failed_;
};

// A synchronous producer: a send returns once the records are stored.
class LogProducer {
 public:
  virtual ~LogProducer() = default;
  virtual Error Close() = 0;
  // Sets the record's Offset and Timestamp.
  virtual Result<SendResult> SendMessage(ProducerRecord& msg) = 0;
  // The first failure ends the call; records sent before it stay sent.
  virtual Error SendMessages(std::span<ProducerRecord> msgs) = 0;
};

}  // namespace korvalin::consumers
