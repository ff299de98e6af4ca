#pragma once
// Rows that never change once committed (a snapshot's block list, a
// block's entries), kept by NID up to a total weight, the least recently
// used going first. Safe for concurrent use.
//
// A row that can be rewritten (an event's JSON, on redaction) is held
// while its writing transaction is open: it is dropped, kept out, and a
// read that began before the writer let go of it is not kept either, as
// it may have read the row as it was before the commit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvalin::roomserver::storage::shared {

template <class K>
struct NIDHash {
  size_t operator()(K k) const { return std::hash<int64_t>()(static_cast<int64_t>(k)); }
};

template <class K, class V, class Hash = NIDHash<K>>
class NIDCache {
 public:
  explicit NIDCache(size_t maxWeight) : maxWeight_(maxWeight) {}

  std::optional<V> Get(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // weight: what the value costs to keep (at least 1).
  void Put(const K& key, V value, size_t weight) {
    std::lock_guard<std::mutex> g(mu_);
    put(key, std::move(value), weight);
  }

  // Taken before a read whose rows may then go in with PutRead.
  uint64_t Generation() {
    std::lock_guard<std::mutex> g(mu_);
    return generation_;
  }
  // Put, unless a row was held or let go since generation was taken.
  void PutRead(uint64_t generation, const K& key, V value, size_t weight) {
    std::lock_guard<std::mutex> g(mu_);
    if (generation != generation_ || held_.contains(key)) return;
    put(key, std::move(value), weight);
  }

  // Before the row of key is written: out of the cache until Release.
  void Hold(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    ++held_[key];
    ++generation_;
    erase(key);
  }
  // Once the transaction that wrote it has ended (committed or not).
  void Release(const K& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = held_.find(key);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
    ++generation_;
    erase(key);
  }

 private:
  struct Item {
    K key;
    V value;
    size_t weight;
  };

  void put(const K& key, V value, size_t weight) {
    if (weight == 0) weight = 1;
    if (weight > maxWeight_) return;
    if (index_.contains(key)) return;
    order_.push_front(Item{key, std::move(value), weight});
    index_.emplace(key, order_.begin());
    weight_ += weight;
    while (weight_ > maxWeight_) {
      weight_ -= order_.back().weight;
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }
  void erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    weight_ -= it->second->weight;
    order_.erase(it->second);
    index_.erase(it);
  }

  std::mutex mu_;
  const size_t maxWeight_;
  size_t weight_ = 0;
  uint64_t generation_ = 0;
  std::list<Item> order_;
  std::unordered_map<K, typename std::list<Item>::iterator, Hash> index_;
  std::unordered_map<K, int, Hash> held_;
};

}  // namespace korvalin::roomserver::storage::shared
