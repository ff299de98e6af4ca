/*
 * Keeps recently used values in bounded partitions. The typed accessors pick a partition, wrap
 * what they store in a CacheValue and unwrap it on reading, where a value of another type counts
 * as a miss. A partition pairs a list in order of use with an index of iterators into that list,
 * and one mutex guards both so that they change together. The first new key in a partition can
 * start the set's cleaner thread, which then trims each partition by at most one entry per period
 * until the set is destroyed.
 */
#include "internal/caching/caching.h"

#include <fmt/format.h>

#include "internal/json/json.h"
#include "internal/metrics/metrics.h"

namespace korvalin::caching {

namespace types = roomserver::types;

std::optional<CacheValue> InMemoryLRUCachePartition::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node without copying it, so the iterator held in index_ stays valid.
  // Because a read reorders the list, it needs the same exclusive lock as a write.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

Error InMemoryLRUCachePartition::Set(const std::string& key, CacheValue value) {
  std::unique_lock lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    // Storing an equal value again succeeds and counts as a use. A type without operator== never
    // compares equal, so an immutable partition refuses even an identical second store of it. A
    // refusal changes neither the value nor the order.
    if (!mutable_ && !it->second->second.Equals(value)) {
      return Errorf("invalid use of immutable cache tries to mutate existing value of {}", json::GoQuote(key));
    }
    it->second->second = std::move(value);
    order_.splice(order_.begin(), order_, it->second);
    return {};
  }
  order_.emplace_front(key, std::move(value));
  index_[key] = order_.begin();
  // The new entry sits at the front and the factory guarantees a capacity of at least 1, so an
  // insertion never evicts itself. The index entry goes first because its key is read from the
  // node that pop_back destroys.
  while (order_.size() > static_cast<size_t>(maxEntries_)) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  // The callback runs unlocked so that it may use this partition; mu_ is not recursive.
  lock.unlock();
  // The relaxed load spares later insertions the atomic write, and the exchange lets exactly one
  // of several racing threads make the call.
  if (onFirst_ && !hadEntry_.load(std::memory_order_relaxed) && !hadEntry_.exchange(true)) onFirst_();
  return {};
}

Error InMemoryLRUCachePartition::Unset(const std::string& key) {
  // mutable_ does not change after construction, so it can be read before the lock is taken.
  if (!mutable_) {
    return Errorf("invalid use of immutable cache tries to unset value of {}", json::GoQuote(key));
  }
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  order_.erase(it->second);
  index_.erase(it);
  return {};
}

size_t InMemoryLRUCachePartition::Len() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void InMemoryLRUCachePartition::Trim() {
  std::lock_guard lock(mu_);
  // Integer division sets the floor: 1024 gives 102 and 64 gives 6. A capacity below 10 gives 0,
  // so repeated rounds empty such a partition.
  if (order_.size() > static_cast<size_t>(maxEntries_ / 10)) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

Result<std::shared_ptr<InMemoryLRUCachePartition>> NewInMemoryLRUCachePartition(const std::string& name, bool mutable_,
                                                                                int maxEntries, bool enablePrometheus) {
  // Set casts the capacity to size_t, where a negative number would become huge and nothing would
  // ever be evicted.
  if (maxEntries <= 0) return NewError("must provide a positive size");
  auto p = std::make_shared<InMemoryLRUCachePartition>(name, mutable_, maxEntries);
  if (enablePrometheus) {
    // The registry may hold the gauge longer than the partition lives. A weak pointer keeps the
    // gauge from prolonging that life, and it reads 0 once the partition is gone.
    std::weak_ptr<InMemoryLRUCachePartition> weak = p;
    KV_TRY(metrics::DefaultRegistry().NewGaugeFunc(
        metrics::Opts{metrics::kNamespace, "caching_in_memory_lru", name, ""}, [weak]() -> double {
          auto part = weak.lock();
          return part ? static_cast<double>(part->Len()) : 0.0;
        }));
  }
  return p;
}

Result<std::shared_ptr<Caches>> NewInMemoryLRUCache(bool enablePrometheus, std::chrono::milliseconds cleanerPeriod) {
  auto c = std::shared_ptr<Caches>(new Caches());
  struct Spec {
    // Points at the member of the new set that receives the built partition.
    std::shared_ptr<InMemoryLRUCachePartition>* slot;
    const char* name;
    bool mutable_;
    int max;
  };
  // The third column is the mutable flag. GetServerKey and the Evict methods call Unset, so
  // ServerKeys and FederationEvents must stay mutable.
  const Spec specs[] = {
      {&c->RoomVersions, "room_versions", false, RoomVersionCacheMaxEntries},
      {&c->ServerKeys, "server_key", true, ServerKeyCacheMaxEntries},
      {&c->RoomServerStateKeyNIDs, "roomserver_statekey_nids", false, RoomServerStateKeyNIDsCacheMaxEntries},
      {&c->RoomServerEventTypeNIDs, "roomserver_eventtype_nids", false, RoomServerEventTypeNIDsCacheMaxEntries},
      {&c->RoomServerRoomIDs, "roomserver_room_ids", false, RoomServerRoomIDsCacheMaxEntries},
      {&c->RoomInfos, "roominfo", true, RoomInfoCacheMaxEntries},
      {&c->FederationEvents, "federation_event", true, FederationEventCacheMaxEntries},
  };
  for (const Spec& s : specs) {
    KV_ASSIGN_OR_RETURN(*s.slot, NewInMemoryLRUCachePartition(s.name, s.mutable_, s.max, enablePrometheus));
  }
  if (cleanerPeriod.count() > 0) {
    c->cleanerPeriod_ = cleanerPeriod;
    // The set owns the partitions and they own these callbacks. A shared pointer here would close
    // a cycle, and the destructor that stops the cleaner would never run.
    std::weak_ptr<Caches> weak = c;
    for (const auto& p : c->Partitions()) {
      p->OnFirstEntry([weak] {
        if (auto caches = weak.lock()) caches->StartCleaner();
      });
    }
  }
  return c;
}

// The flag is set under stopMu_ so that the cleaner cannot miss it between testing it and going to
// sleep. The join comes after the lock is released, since the cleaner must retake stopMu_ to leave
// its wait, and before the members it uses are destroyed.
Caches::~Caches() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

void Caches::StartCleaner() {
  std::lock_guard g(stopMu_);
  // Every partition reports its own first entry, so this can be reached several times; a joinable
  // thread means the cleaner already exists.
  if (stopping_ || cleaner_.joinable()) return;
  cleaner_ = std::thread([this, period = cleanerPeriod_] {
    std::unique_lock lock(stopMu_);
    // The wait yields false when the period runs out, which means a round is due, and true once
    // stopping_ is set. The lock is released during the round so that trimming does not hold up
    // the destructor or StartCleaner.
    while (!stopCv_.wait_for(lock, period, [this] { return stopping_; })) {
      lock.unlock();
      CleanOnce();
      lock.lock();
    }
  });
}

// Both the cleaner and the first-entry hooks go through this list, so a partition left out of it
// would be neither trimmed nor able to start the cleaner.
std::vector<std::shared_ptr<InMemoryLRUCachePartition>> Caches::Partitions() const {
  return {RoomVersions,      ServerKeys, RoomServerStateKeyNIDs, RoomServerEventTypeNIDs,
          RoomServerRoomIDs, RoomInfos,  FederationEvents};
}

void Caches::CleanOnce() {
  for (const auto& p : Partitions()) p->Trim();
}

namespace {
// Returns a copy taken from the local v, so later evictions do not affect the caller. A lookup
// that fails on the type has still moved the entry to the front.
template <class T>
std::optional<T> GetAs(InMemoryLRUCachePartition& p, const std::string& key) {
  auto v = p.Get(key);
  if (!v) return std::nullopt;
  const T* t = v->As<T>();
  if (!t) return std::nullopt;
  return *t;
}
// Numeric IDs become text keys, for example -12 becomes "-12". Stores and lookups must both use
// this form to meet.
std::string Decimal(int64_t v) { return fmt::format("{}", v); }
}  // namespace

std::optional<types::RoomInfo> Caches::GetRoomInfo(const std::string& roomID) {
  return GetAs<types::RoomInfo>(*RoomInfos, roomID);
}
std::optional<types::EventTypeNID> Caches::GetRoomServerEventTypeNID(const std::string& eventType) {
  return GetAs<types::EventTypeNID>(*RoomServerEventTypeNIDs, eventType);
}
std::optional<std::string> Caches::GetRoomServerRoomID(types::RoomNID roomNID) {
  return GetAs<std::string>(*RoomServerRoomIDs, Decimal(static_cast<int64_t>(roomNID)));
}
std::optional<types::EventStateKeyNID> Caches::GetRoomServerStateKeyNID(const std::string& stateKey) {
  return GetAs<types::EventStateKeyNID>(*RoomServerStateKeyNIDs, stateKey);
}
std::optional<hollowmere::RoomVersion> Caches::GetRoomVersion(const std::string& roomID) {
  return GetAs<hollowmere::RoomVersion>(*RoomVersions, roomID);
}
Error Caches::StoreRoomInfo(const std::string& roomID, const types::RoomInfo& info) {
  return RoomInfos->Set(roomID, CacheValue::Of(info));
}
Error Caches::StoreRoomServerEventTypeNID(const std::string& eventType, types::EventTypeNID nid) {
  return RoomServerEventTypeNIDs->Set(eventType, CacheValue::Of(nid));
}
Error Caches::StoreRoomServerRoomID(types::RoomNID roomNID, const std::string& roomID) {
  return RoomServerRoomIDs->Set(Decimal(static_cast<int64_t>(roomNID)), CacheValue::Of(roomID));
}
Error Caches::StoreRoomServerStateKeyNID(const std::string& stateKey, types::EventStateKeyNID nid) {
  return RoomServerStateKeyNIDs->Set(stateKey, CacheValue::Of(nid));
}
Error Caches::StoreRoomVersion(const std::string& roomID, const hollowmere::RoomVersion& version) {
  return RoomVersions->Set(roomID, CacheValue::Of(version));
}

std::optional<hollowmere::HeaderedEvent> Caches::GetFederationSenderQueuedPDU(int64_t nid) {
  return GetAs<hollowmere::HeaderedEvent>(*FederationEvents, Decimal(nid));
}
Error Caches::StoreFederationSenderQueuedPDU(int64_t nid, const hollowmere::HeaderedEvent& ev) {
  return FederationEvents->Set(Decimal(nid), CacheValue::Of(ev));
}
// Removal goes by key alone, so this drops whatever the ID holds, an EDU included.
Error Caches::EvictFederationSenderQueuedPDU(int64_t nid) { return FederationEvents->Unset(Decimal(nid)); }
std::optional<hollowmere::EDU> Caches::GetFederationSenderQueuedEDU(int64_t nid) {
  return GetAs<hollowmere::EDU>(*FederationEvents, Decimal(nid));
}
Error Caches::StoreFederationSenderQueuedEDU(int64_t nid, const hollowmere::EDU& edu) {
  return FederationEvents->Set(Decimal(nid), CacheValue::Of(edu));
}
Error Caches::EvictFederationSenderQueuedEDU(int64_t nid) { return FederationEvents->Unset(Decimal(nid)); }

std::optional<hollowmere::PublicKeyLookupResult> Caches::GetServerKey(const hollowmere::PublicKeyLookupRequest& req,
                                                                      hollowmere::Timestamp at) {
  const std::string key = req.String();
  auto got = GetAs<hollowmere::PublicKeyLookupResult>(*ServerKeys, key);
  if (!got) return std::nullopt;
  // Validity is judged at the time asked about, not at the present. A question about a time the
  // key does not cover therefore also removes it for callers who ask about an earlier, covered
  // time.
  if (!got->WasValidAt(at, true)) {
    (void)ServerKeys->Unset(key);  // mutable: cannot fail
    return std::nullopt;
  }
  return got;
}
Error Caches::StoreServerKey(const hollowmere::PublicKeyLookupRequest& req,
                             const hollowmere::PublicKeyLookupResult& res) {
  return ServerKeys->Set(req.String(), CacheValue::Of(res));
}

}  // namespace korvalin::caching
