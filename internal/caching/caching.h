#pragma once
// The process's bounded in-memory caches: one least-recently-used partition
// per kind of data, each with a capacity and a flag that says whether a
// stored value may ever change, and one cleaner task that trims every
// partition slowly while the process is quiet.

#include <any>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/keys.h"
#include "hollowmere/roomversion.h"
#include "internal/errors.h"
#include "roomserver/types/types.h"

namespace korvalin::caching {

inline constexpr int RoomVersionCacheMaxEntries = 1024;
inline constexpr int ServerKeyCacheMaxEntries = 4096;
inline constexpr int RoomServerStateKeyNIDsCacheMaxEntries = 1024;
inline constexpr int RoomServerEventTypeNIDsCacheMaxEntries = 64;
inline constexpr int RoomServerRoomIDsCacheMaxEntries = 1024;
inline constexpr int RoomInfoCacheMaxEntries = 1024;
inline constexpr int FederationEventCacheMaxEntries = 256;

// How often the cleaner trims the partitions.
inline constexpr std::chrono::seconds kCleanerPeriod{60};

// A stored value of any type, with the equality the immutability check
// needs (values of different types are never equal).
class CacheValue {
 public:
  CacheValue() = default;
  template <class T>
  static CacheValue Of(T v) {
    CacheValue out;
    out.value_ = std::move(v);
    out.equal_ = [](const std::any& a, const std::any& b) {
      if (a.type() != b.type()) return false;
      if constexpr (std::equality_comparable<T>) {
        return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
      } else {
        return false;
      }
    };
    return out;
  }
  bool Equals(const CacheValue& other) const { return equal_ && equal_(value_, other.value_); }
  // Nullptr when the value is not a T.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&value_);
  }

 private:
  std::any value_;
  bool (*equal_)(const std::any&, const std::any&) = nullptr;
};

// One partition.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::optional<CacheValue> Get(const std::string& key) = 0;
  // Fails (a programming error of the caller) when an immutable partition
  // already holds a different value for the key.
  virtual Error Set(const std::string& key, CacheValue value) = 0;
  // Fails on an immutable partition, even for a missing key.
  virtual Error Unset(const std::string& key) = 0;
};

class InMemoryLRUCachePartition final : public Cache {
 public:
  InMemoryLRUCachePartition(std::string name, bool mutable_, int maxEntries)
      : name_(std::move(name)), mutable_(mutable_), maxEntries_(maxEntries) {}

  std::optional<CacheValue> Get(const std::string& key) override;
  Error Set(const std::string& key, CacheValue value) override;
  Error Unset(const std::string& key) override;

  const std::string& Name() const { return name_; }
  bool Mutable() const { return mutable_; }
  int MaxEntries() const { return maxEntries_; }
  size_t Len() const;
  // Drops the least recently used entry when the partition holds more than
  // a tenth of its capacity (one cleaner round).
  void Trim();
  // Called once, outside the partition's lock, when the first key goes in;
  // set before the partition is shared.
  void OnFirstEntry(std::function<void()> f) { onFirst_ = std::move(f); }

 private:
  using Entry = std::pair<std::string, CacheValue>;
  std::string name_;
  bool mutable_;
  int maxEntries_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::function<void()> onFirst_;
  std::atomic<bool> hadEntry_{false};
};

// Builds one partition; a capacity of 0 or less is an error. With gauges,
// registers korvalin_caching_in_memory_lru_<name> (its number of entries).
Result<std::shared_ptr<InMemoryLRUCachePartition>> NewInMemoryLRUCachePartition(const std::string& name, bool mutable_,
                                                                                int maxEntries, bool enablePrometheus);

// What the room server's storage keeps in memory.
class RoomServerCaches {
 public:
  virtual ~RoomServerCaches() = default;
  virtual std::optional<roomserver::types::RoomInfo> GetRoomInfo(const std::string& roomID) = 0;
  virtual std::optional<roomserver::types::EventTypeNID> GetRoomServerEventTypeNID(const std::string& eventType) = 0;
  virtual std::optional<std::string> GetRoomServerRoomID(roomserver::types::RoomNID roomNID) = 0;
  virtual std::optional<roomserver::types::EventStateKeyNID> GetRoomServerStateKeyNID(const std::string& stateKey) = 0;
  virtual std::optional<hollowmere::RoomVersion> GetRoomVersion(const std::string& roomID) = 0;
  virtual Error StoreRoomInfo(const std::string& roomID, const roomserver::types::RoomInfo& info) = 0;
  virtual Error StoreRoomServerEventTypeNID(const std::string& eventType, roomserver::types::EventTypeNID nid) = 0;
  virtual Error StoreRoomServerRoomID(roomserver::types::RoomNID roomNID, const std::string& roomID) = 0;
  virtual Error StoreRoomServerStateKeyNID(const std::string& stateKey, roomserver::types::EventStateKeyNID nid) = 0;
  virtual Error StoreRoomVersion(const std::string& roomID, const hollowmere::RoomVersion& version) = 0;
};

// Server keys the key ring has looked up.
class ServerKeyCache {
 public:
  virtual ~ServerKeyCache() = default;
  // The stored key when it was valid at `at` (strict checking); a stored key
  // that was not is removed and reported missing.
  virtual std::optional<hollowmere::PublicKeyLookupResult> GetServerKey(const hollowmere::PublicKeyLookupRequest& req,
                                                                        hollowmere::Timestamp at) = 0;
  virtual Error StoreServerKey(const hollowmere::PublicKeyLookupRequest& req,
                               const hollowmere::PublicKeyLookupResult& res) = 0;
};

// The process's set of partitions, in the order they are built and cleaned.
class Caches final : public RoomServerCaches, public ServerKeyCache {
 public:
  ~Caches() override;

  std::shared_ptr<InMemoryLRUCachePartition> RoomVersions;
  std::shared_ptr<InMemoryLRUCachePartition> ServerKeys;
  std::shared_ptr<InMemoryLRUCachePartition> RoomServerStateKeyNIDs;
  std::shared_ptr<InMemoryLRUCachePartition> RoomServerEventTypeNIDs;
  std::shared_ptr<InMemoryLRUCachePartition> RoomServerRoomIDs;
  std::shared_ptr<InMemoryLRUCachePartition> RoomInfos;
  std::shared_ptr<InMemoryLRUCachePartition> FederationEvents;

  std::optional<roomserver::types::RoomInfo> GetRoomInfo(const std::string& roomID) override;
  std::optional<roomserver::types::EventTypeNID> GetRoomServerEventTypeNID(const std::string& eventType) override;
  std::optional<std::string> GetRoomServerRoomID(roomserver::types::RoomNID roomNID) override;
  std::optional<roomserver::types::EventStateKeyNID> GetRoomServerStateKeyNID(const std::string& stateKey) override;
  std::optional<hollowmere::RoomVersion> GetRoomVersion(const std::string& roomID) override;
  Error StoreRoomInfo(const std::string& roomID, const roomserver::types::RoomInfo& info) override;
  Error StoreRoomServerEventTypeNID(const std::string& eventType, roomserver::types::EventTypeNID nid) override;
  Error StoreRoomServerRoomID(roomserver::types::RoomNID roomNID, const std::string& roomID) override;
  Error StoreRoomServerStateKeyNID(const std::string& stateKey, roomserver::types::EventStateKeyNID nid) override;
  Error StoreRoomVersion(const std::string& roomID, const hollowmere::RoomVersion& version) override;

  // Key: server name, "/", key ID.
  std::optional<hollowmere::PublicKeyLookupResult> GetServerKey(const hollowmere::PublicKeyLookupRequest& req,
                                                                hollowmere::Timestamp at) override;
  Error StoreServerKey(const hollowmere::PublicKeyLookupRequest& req,
                       const hollowmere::PublicKeyLookupResult& res) override;

  // Queued outgoing events and EDUs of the federation sender. They share one
  // key space: an ID holds one or the other.
  std::optional<hollowmere::HeaderedEvent> GetFederationSenderQueuedPDU(int64_t nid);
  Error StoreFederationSenderQueuedPDU(int64_t nid, const hollowmere::HeaderedEvent& ev);
  Error EvictFederationSenderQueuedPDU(int64_t nid);
  std::optional<hollowmere::EDU> GetFederationSenderQueuedEDU(int64_t nid);
  Error StoreFederationSenderQueuedEDU(int64_t nid, const hollowmere::EDU& edu);
  Error EvictFederationSenderQueuedEDU(int64_t nid);

  // One cleaner round over every partition, in order.
  void CleanOnce();

  std::vector<std::shared_ptr<InMemoryLRUCachePartition>> Partitions() const;

 private:
  friend Result<std::shared_ptr<Caches>> NewInMemoryLRUCache(bool, std::chrono::milliseconds);
  // Starts the cleaner unless it runs or the set is going; it starts with
  // the first entry, so a process that caches nothing has no cleaner.
  void StartCleaner();

  std::chrono::milliseconds cleanerPeriod_{0};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread cleaner_;
};

// Builds the seven partitions; the cleaner starts with the first entry of
// any of them and runs one round every cleanerPeriod until the set is
// destroyed; a period of zero or less starts no cleaner (tests drive
// CleanOnce themselves).
Result<std::shared_ptr<Caches>> NewInMemoryLRUCache(bool enablePrometheus,
                                                    std::chrono::milliseconds cleanerPeriod = kCleanerPeriod);

}  // namespace korvalin::caching
