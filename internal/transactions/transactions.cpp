/*
 * Stores answers in the current map and looks them up in both. Rotation makes the current map the
 * previous one and drops the older. The first AddTransaction starts the rotation thread, which the
 * destructor stops and joins; stop_mu_ guards stopping, lock_ the maps.
 */
#include "internal/transactions/transactions.h"

namespace korvalin::transactions {

Cache::Cache(Clock::duration period) : cleanupPeriod(period) {}

std::unique_ptr<Cache> NewWithCleanupPeriod(Clock::duration period) {
  return std::unique_ptr<Cache>(new Cache(period));
}

Cache::~Cache() {
  {
    std::lock_guard<std::mutex> g(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (rotation_.joinable()) rotation_.join();
}

void Cache::RotationLoop() {
  std::unique_lock<std::mutex> lock(stop_mu_);
  auto next = Clock::now() + cleanupPeriod;
  while (!stopping_) {
    if (stop_cv_.wait_until(lock, next, [&] { return stopping_; })) return;
    // Released during Rotate so that the destructor can set stopping_ meanwhile; the loop
    // condition then sees it.
    lock.unlock();
    Rotate();
    lock.lock();
    // Counted from the last due time, so the time Rotate takes does not add up.
    next += cleanupPeriod;
  }
}

std::optional<util::JSONResponse> Cache::FetchTransaction(const std::string& accessToken,
                                                          const std::string& txnID) const {
  std::shared_lock<std::shared_mutex> g(lock_);
  CacheKey key{accessToken, txnID};
  // Current map first, so a newer answer hides an older one under the same key.
  for (const auto& m : txnsMaps) {
    auto it = m.find(key);
    if (it != m.end()) return it->second;
  }
  return std::nullopt;
}

void Cache::AddTransaction(const std::string& accessToken, const std::string& txnID, util::JSONResponse res) {
  std::call_once(started_, [this] {
    std::lock_guard<std::mutex> g(stop_mu_);
    rotation_ = std::thread([this] { RotationLoop(); });
  });
  std::unique_lock<std::shared_mutex> g(lock_);
  txnsMaps[0][CacheKey{accessToken, txnID}] = std::move(res);
}

void Cache::Rotate() {
  std::map<CacheKey, util::JSONResponse> dropped;
  {
    std::unique_lock<std::shared_mutex> g(lock_);
    dropped = std::move(txnsMaps[1]);
    txnsMaps[1] = std::move(txnsMaps[0]);
    // A moved-from map has unspecified contents, so it is emptied explicitly.
    txnsMaps[0].clear();
  }
  // dropped is freed here, outside the lock.
}

}  // namespace korvalin::transactions
