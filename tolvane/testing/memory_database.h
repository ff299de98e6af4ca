#pragma once
// An in-memory message log store for broker tests, with failures that a
// test can switch on.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tolvane/tolvane.h"

namespace korvalin::tolvane::testing {

class MemoryDatabase final : public Database {
 public:
  Result<std::vector<Message>> FetchMessages(Context ctx, const std::string& topic, int64_t start,
                                             int64_t end) override {
    std::lock_guard<std::mutex> g(mu_);
    fetchSizes_.push_back(end - start);
    if (failFetches_ > 0) {
      --failFetches_;
      return NewError("store unavailable");
    }
    std::vector<Message> out;
    for (const Message& m : topics_[topic]) {
      if (m.Offset >= start && m.Offset < end) out.push_back(m);
    }
    return out;
  }

  Result<std::map<std::string, int64_t>> MaxOffsets(Context) override {
    std::lock_guard<std::mutex> g(mu_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, msgs] : topics_) {
      if (!msgs.empty()) out[name] = msgs.back().Offset;
    }
    return out;
  }

  Error StoreMessages(Context, const std::string& topic, const std::vector<Message>& msgs) override {
    if (beforeStore_) beforeStore_();
    std::lock_guard<std::mutex> g(mu_);
    storeSizes_.push_back(static_cast<int64_t>(msgs.size()));
    if (failStores_ > 0) {
      --failStores_;
      return NewError("disk full");
    }
    auto& stored = topics_[topic];
    stored.insert(stored.end(), msgs.begin(), msgs.end());
    return {};
  }

  void FailNextStores(int n) {
    std::lock_guard<std::mutex> g(mu_);
    failStores_ = n;
  }
  void FailNextFetches(int n) {
    std::lock_guard<std::mutex> g(mu_);
    failFetches_ = n;
  }
  std::vector<Message> Stored(const std::string& topic) {
    std::lock_guard<std::mutex> g(mu_);
    return topics_[topic];
  }
  // Runs at the start of every store, outside the store's lock; set it
  // before any store runs.
  void BeforeStore(std::function<void()> f) { beforeStore_ = std::move(f); }
  // The number of messages of each store call, failed ones included.
  std::vector<int64_t> StoreSizes() {
    std::lock_guard<std::mutex> g(mu_);
    return storeSizes_;
  }
  std::vector<int64_t> FetchSizes() {
    std::lock_guard<std::mutex> g(mu_);
    return fetchSizes_;
  }
  // Seeds n messages with offsets 0..n-1 ("v0", "v1", …).
  void Seed(const std::string& topic, int n) {
    std::lock_guard<std::mutex> g(mu_);
    auto& stored = topics_[topic];
    for (int i = 0; i < n; ++i) {
      Message m;
      m.Offset = static_cast<int64_t>(stored.size());
      m.Value = "v" + std::to_string(m.Offset);
      stored.push_back(m);
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Message>> topics_;
  int failStores_ = 0;
  int failFetches_ = 0;
  std::vector<int64_t> fetchSizes_;
  std::vector<int64_t> storeSizes_;
  std::function<void()> beforeStore_;
};

}  // namespace korvalin::tolvane::testing
