#pragma once
// The client transaction-ID cache: a repeated PUT with the same access
// token and transaction ID gets the first answer again instead of doing the
// work twice. Entries live between one and two cleanup periods: two
// generations of maps, rotated by a background task that starts with the
// first entry.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>

#include "internal/context.h"
#include "util/json.h"

namespace korvalin::transactions {

inline constexpr std::chrono::minutes DefaultCleanupPeriod{30};

struct CacheKey {
  std::string AccessToken;
  std::string TxnID;
  friend bool operator<(const CacheKey& a, const CacheKey& b) {
    return std::tie(a.AccessToken, a.TxnID) < std::tie(b.AccessToken, b.TxnID);
  }
};

class Cache {
 public:
  // Stops the rotation task.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The stored answer, if there is one in either generation.
  std::optional<util::JSONResponse> FetchTransaction(const std::string& accessToken, const std::string& txnID) const;
  void AddTransaction(const std::string& accessToken, const std::string& txnID, util::JSONResponse res);

  // Drops the previous generation and starts a new current one; the
  // rotation task calls it once a period.
  void Rotate();

 private:
  explicit Cache(Clock::duration period);
  friend std::unique_ptr<Cache> NewWithCleanupPeriod(Clock::duration period);
  void RotationLoop();

  mutable std::shared_mutex lock_;
  std::map<CacheKey, util::JSONResponse> txnsMaps[2];  // [0] current, [1] previous
  Clock::duration cleanupPeriod;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::once_flag started_;  // the rotation task
  std::thread rotation_;
};

// A cache whose rotation task runs every period (first tick one period
// after the first entry).
std::unique_ptr<Cache> NewWithCleanupPeriod(Clock::duration period);

}  // namespace korvalin::transactions
