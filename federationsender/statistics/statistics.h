#pragma once
// Per remote server: how many exchanges in a row failed, until when it is
// left alone (exponential back-off), and whether it is blacklisted. The
// blacklist is also stored, so it outlives the process; counts and
// deadlines live in memory.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "federationsender/storage/storage.h"
#include "internal/clock.h"

namespace korvalin::federationsender::statistics {

using hollowmere::ServerName;
using TimePoint = clocks::WallTime;

class Statistics;

class ServerStatistics {
 public:
  ServerStatistics(Statistics* owner, ServerName serverName) : statistics_(owner), serverName_(std::move(serverName)) {}

  // A successful exchange: ends any back-off, clears the count and the
  // blacklist (the stored row too).
  void Success();
  // A failed exchange. Counted once per back-off period: the first failure
  // after a period has passed doubles the next one (2, 4, 8 … seconds);
  // failures within a period return its deadline. The failure that reaches
  // the threshold blacklists the server (zero time, true).
  std::pair<TimePoint, bool> Failure();
  // The back-off deadline (none when never set; the zero time after a
  // success) and the blacklisted flag.
  std::pair<std::optional<TimePoint>, bool> BackoffInfo();
  bool Blacklisted();
  // Successes since the record was made.
  uint32_t SuccessCount();
  // The server is known to be up: clears the blacklist flag, the back-off
  // and the count, without counting a success.
  void MarkAlive();

  const ServerName& Name() const { return serverName_; }

 private:
  friend class Statistics;
  Statistics* statistics_;
  ServerName serverName_;
  std::mutex mu_;
  bool blacklisted_ = false;
  std::optional<TimePoint> backoffUntil_;
  uint32_t backoffCount_ = 0;
  uint32_t successCounter_ = 0;
};

class Statistics {
 public:
  // db may be null: the blacklist is then kept in memory only.
  Statistics(std::shared_ptr<storage::Database> db, uint32_t failuresUntilBlacklist,
             std::shared_ptr<clocks::Clock> clock = clocks::System())
      : DB(std::move(db)), FailuresUntilBlacklist(failuresUntilBlacklist), Clock(std::move(clock)) {}

  // The server's record, made on first use (blacklisted when the store
  // lists it).
  std::shared_ptr<ServerStatistics> ForServer(const ServerName& serverName);

  const std::shared_ptr<storage::Database> DB;
  const uint32_t FailuresUntilBlacklist;
  const std::shared_ptr<clocks::Clock> Clock;

 private:
  std::shared_mutex mutex_;
  std::map<ServerName, std::shared_ptr<ServerStatistics>> servers_;
};

}  // namespace korvalin::federationsender::statistics
