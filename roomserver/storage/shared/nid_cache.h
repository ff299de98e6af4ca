#pragma once
// Rows that never change once committed (a snapshot's block list, a
// block's entries), kept by NID up to a total weight, the least recently
// used going first. Safe for concurrent use.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvalin::roomserver::storage::shared {

template <class K, class V>
class NIDCache {
 public:
  explicit NIDCache(size_t maxWeight) : maxWeight_(maxWeight) {}

  std::optional<V> Get(K key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // weight: what the value costs to keep (at least 1).
  void Put(K key, V value, size_t weight) {
    if (weight == 0) weight = 1;
    if (weight > maxWeight_) return;
    std::lock_guard<std::mutex> g(mu_);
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

 private:
  struct Item {
    K key;
    V value;
    size_t weight;
  };
  struct Hash {
    size_t operator()(K k) const { return std::hash<int64_t>()(static_cast<int64_t>(k)); }
  };
  std::mutex mu_;
  const size_t maxWeight_;
  size_t weight_ = 0;
  std::list<Item> order_;
  std::unordered_map<K, typename std::list<Item>::iterator, Hash> index_;
};

}  // namespace korvalin::roomserver::storage::shared
