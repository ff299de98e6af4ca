/*
 * Encodes records on arrival and keeps the text under a mutex, so tests can compare plain strings
 * while other threads send.
 */
#pragma once
// A message-log producer for tests: keeps every message handed to it, in
// order, and fails when told to.

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/consumers/log.h"

namespace korvalin::consumers::testing {

class CapturingProducer final : public LogProducer {
 public:
  struct Message {
    std::string topic, key, value;
  };
  Error Close() override { return {}; }
  Result<SendResult> SendMessage(ProducerRecord& msg) override {
    // Goes through the batch path, so the lock and the set failure apply to single messages too.
    KV_TRY(SendMessages(std::span<ProducerRecord>(&msg, 1)));
    return SendResult{};
  }
  Error SendMessages(std::span<ProducerRecord> msgs) override {
    std::lock_guard lock(mu);
    // Checked before the loop: a failing batch leaves nothing in sent.
    if (fail) return fail;
    for (auto& m : msgs) {
      // A missing key or value is kept as an empty string, one that fails to encode as "?".
      auto key = m.Key ? m.Key->Encode() : Result<std::string>(std::string());
      auto value = m.Value ? m.Value->Encode() : Result<std::string>(std::string());
      sent.push_back({m.Topic, key.ok() ? *key : "?", value.ok() ? *value : "?"});
    }
    return {};
  }
  std::vector<Message> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return sent.size();
  }

  std::mutex mu;
  std::vector<Message> sent;
  Error fail;
};

}  // namespace korvalin::consumers::testing
