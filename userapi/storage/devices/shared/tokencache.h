#pragma once
// Access-token lookups kept in memory: every authenticated request asks
// for one, and what it reads (session ID, device ID, localpart) changes only
// when the device is removed or replaced, both writes of the same store.
// Those writes clear the cache after they commit; a lookup that raced one
// stores nothing.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace korvalin::userapi::devices::shared {

class TokenCache {
 public:
  struct Entry {
    int64_t sessionID = 0;
    std::string deviceID;
    std::string localpart;
  };

  // Taken before the store is read; Put stores only if no removal
  // committed since.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  std::optional<Entry> Get(const std::string& tokenHash) const {
    const Shard& s = ShardOf(tokenHash);
    std::shared_lock<std::shared_mutex> g(s.mu);
    auto it = s.entries.find(tokenHash);
    if (it == s.entries.end()) return std::nullopt;
    return it->second;
  }

  void Put(const std::string& tokenHash, Entry e, uint64_t generation) {
    Shard& s = ShardOf(tokenHash);
    std::unique_lock<std::shared_mutex> g(s.mu);
    if (generation_.load(std::memory_order_acquire) != generation) return;
    if (s.entries.size() >= kEntriesPerShard) s.entries.clear();  // bounded; refills from the store
    s.entries.insert_or_assign(tokenHash, std::move(e));
  }

  // After a write that removed or replaced devices has committed.
  void Invalidate() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    for (Shard& s : shards_) {
      std::unique_lock<std::shared_mutex> g(s.mu);
      s.entries.clear();
    }
  }

 private:
  static constexpr size_t kShards = 16;  // readers of different tokens rarely share a lock
  static constexpr size_t kEntriesPerShard = 4096;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Entry> entries;
  };
  Shard& ShardOf(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& ShardOf(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::atomic<uint64_t> generation_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace korvalin::userapi::devices::shared
