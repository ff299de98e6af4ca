#pragma once
// Sorted views over state lists and storage answers: sortable adaptors for
// the de-duplication helpers, and binary-search lookups. Every lookup needs
// its list sorted by its key (storage lists by their ORDER BY, state lists
// here); with several elements of one key the first is found.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "roomserver/types/types.h"
#include "util/util.h"

namespace korvalin::roomserver::state {

// By tuple, then event NID.
class stateEntrySorter final : public util::Sortable {
 public:
  explicit stateEntrySorter(std::vector<types::StateEntry>& v) : v_(v) {}
  size_t Len() const override { return v_.size(); }
  bool Less(size_t i, size_t j) const override { return v_[i].LessThan(v_[j]); }
  void Swap(size_t i, size_t j) override { std::swap(v_[i], v_[j]); }

 private:
  std::vector<types::StateEntry>& v_;
};

// By tuple only: entries of one tuple compare equal.
class stateEntryByStateKeySorter final : public util::Sortable {
 public:
  explicit stateEntryByStateKeySorter(std::vector<types::StateEntry>& v) : v_(v) {}
  size_t Len() const override { return v_.size(); }
  bool Less(size_t i, size_t j) const override { return v_[i].Tuple().LessThan(v_[j].Tuple()); }
  void Swap(size_t i, size_t j) override { std::swap(v_[i], v_[j]); }

 private:
  std::vector<types::StateEntry>& v_;
};

class stateNIDSorter final : public util::Sortable {
 public:
  explicit stateNIDSorter(std::vector<types::StateSnapshotNID>& v) : v_(v) {}
  size_t Len() const override { return v_.size(); }
  bool Less(size_t i, size_t j) const override { return v_[i] < v_[j]; }
  void Swap(size_t i, size_t j) override { std::swap(v_[i], v_[j]); }

 private:
  std::vector<types::StateSnapshotNID>& v_;
};

class stateBlockNIDSorter final : public util::Sortable {
 public:
  explicit stateBlockNIDSorter(std::vector<types::StateBlockNID>& v) : v_(v) {}
  size_t Len() const override { return v_.size(); }
  bool Less(size_t i, size_t j) const override { return v_[i] < v_[j]; }
  void Swap(size_t i, size_t j) override { std::swap(v_[i], v_[j]); }

 private:
  std::vector<types::StateBlockNID>& v_;
};

// Sorts stably by tuple and keeps the last entry of each tuple, so that of
// two entries of one tuple the one later in the list wins.
void SortByTupleKeepingLast(std::vector<types::StateEntry>& entries);

namespace detail {
// The first element whose key is not less than key, if its key equals key.
template <class T, class K, class KeyOf>
const T* FindSorted(const std::vector<T>& list, const K& key, KeyOf keyOf) {
  auto it = std::lower_bound(list.begin(), list.end(), key, [&](const T& el, const K& k) { return keyOf(el) < k; });
  if (it == list.end() || !(keyOf(*it) == key)) return nullptr;
  return &*it;
}
}  // namespace detail

// Snapshot NID to its block NIDs; the list ascending by snapshot NID.
class stateBlockNIDListMap {
 public:
  explicit stateBlockNIDListMap(std::vector<types::StateBlockNIDList> list) : list_(std::move(list)) {}
  // nullptr when not found.
  const types::StateBlockNIDs* lookup(types::StateSnapshotNID nid) const {
    auto* el = detail::FindSorted(list_, nid, [](const types::StateBlockNIDList& l) { return l.StateSnapshotNID; });
    return el ? &el->StateBlockNIDs : nullptr;
  }

 private:
  std::vector<types::StateBlockNIDList> list_;
};

// Block NID to its entries; the list ascending by block NID.
class stateEntryListMap {
 public:
  explicit stateEntryListMap(std::vector<types::StateEntryList> list) : list_(std::move(list)) {}
  // nullptr when not found.
  const types::StateEntries* lookup(types::StateBlockNID nid) const {
    auto* el = detail::FindSorted(list_, nid, [](const types::StateEntryList& l) { return l.StateBlockNID; });
    return el ? &el->StateEntries : nullptr;
  }

 private:
  std::vector<types::StateEntryList> list_;
};

// Tuple to the event NID holding it; the list sorted by tuple.
class stateEntryMap {
 public:
  stateEntryMap() = default;
  explicit stateEntryMap(std::vector<types::StateEntry> list) : list_(std::move(list)) {}
  std::optional<types::EventNID> lookup(const types::StateKeyTuple& tuple) const {
    auto it = std::lower_bound(
        list_.begin(), list_.end(), tuple,
        [](const types::StateEntry& e, const types::StateKeyTuple& t) { return e.Tuple().LessThan(t); });
    if (it == list_.end() || !(it->Tuple() == tuple)) return std::nullopt;
    return it->EventNID;
  }
  const std::vector<types::StateEntry>& list() const { return list_; }

 private:
  std::vector<types::StateEntry> list_;
};

// Stored events by event NID; the list ascending by NID, as Events of the
// storage returns it.
class EventMap {
 public:
  EventMap() = default;
  explicit EventMap(std::vector<types::Event> list) : list_(std::move(list)) {}
  // The event in the list, or nullptr.
  const types::Event* Lookup(types::EventNID nid) const {
    return detail::FindSorted(list_, nid, [](const types::Event& e) { return e.EventNID; });
  }
  const std::vector<types::Event>& list() const { return list_; }

 private:
  std::vector<types::Event> list_;
};

}  // namespace korvalin::roomserver::state
