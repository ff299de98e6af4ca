#include "federationsender/statistics/statistics.h"

#include <algorithm>

#include "internal/goformat.h"
#include "internal/log.h"

namespace korvalin::federationsender::statistics {

namespace {

// 2^33 s is the longest back-off whose nanoseconds fit 64 bits.
constexpr uint32_t kMaxBackoffExponent = 33;

}  // namespace

std::shared_ptr<ServerStatistics> Statistics::ForServer(const ServerName& serverName) {
  {
    std::shared_lock<std::shared_mutex> g(mutex_);
    if (auto it = servers_.find(serverName); it != servers_.end()) return it->second;
  }
  std::shared_ptr<ServerStatistics> record;
  {
    std::unique_lock<std::shared_mutex> g(mutex_);
    auto [it, inserted] = servers_.try_emplace(serverName, nullptr);
    if (!inserted) return it->second;
    it->second = std::make_shared<ServerStatistics>(this, serverName);
    record = it->second;
  }
  if (DB) {
    auto listed = DB->IsServerBlacklisted(serverName);
    if (!listed.ok()) {
      Log().WithError(listed.error()).Errorf("Failed to get blacklist entry {}", GoQuote(serverName));
    } else if (*listed) {
      std::lock_guard<std::mutex> g(record->mu_);
      record->blacklisted_ = true;
    }
  }
  return record;
}

void ServerStatistics::Success() {
  bool wasBlacklisted = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    wasBlacklisted = blacklisted_;
    blacklisted_ = false;
    backoffUntil_ = TimePoint{};
    backoffCount_ = 0;
    ++successCounter_;
  }
  // A row exists only while the flag was set (or the store listed the
  // server when the record was made, which sets the flag).
  if (wasBlacklisted && statistics_->DB) {
    if (Error err = statistics_->DB->RemoveServerFromBlacklist(serverName_)) {
      Log().WithError(err).Errorf("Failed to remove {} from blacklist", GoQuote(serverName_));
    }
  }
}

std::pair<TimePoint, bool> ServerStatistics::Failure() {
  const TimePoint now = statistics_->Clock->Now();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (blacklisted_) return {now, true};
    // The period ends at its deadline: a failure from then on is counted.
    if (backoffUntil_ && now < *backoffUntil_) return {*backoffUntil_, false};
    ++backoffCount_;
    if (backoffCount_ < statistics_->FailuresUntilBlacklist) {
      const uint32_t exponent = std::min(backoffCount_, kMaxBackoffExponent);
      const auto wait = std::chrono::seconds(int64_t{1} << exponent);
      // Far in the future the deadline stops at the last representable time.
      backoffUntil_ = TimePoint::max() - now > wait ? now + wait : TimePoint::max();
      return {*backoffUntil_, false};
    }
    blacklisted_ = true;
  }
  if (statistics_->DB) {
    if (Error err = statistics_->DB->AddServerToBlacklist(serverName_)) {
      Log().WithError(err).Errorf("Failed to add {} to blacklist", GoQuote(serverName_));
    }
  }
  return {TimePoint{}, true};
}

std::pair<std::optional<TimePoint>, bool> ServerStatistics::BackoffInfo() {
  std::lock_guard<std::mutex> g(mu_);
  return {backoffUntil_, blacklisted_};
}

bool ServerStatistics::Blacklisted() {
  std::lock_guard<std::mutex> g(mu_);
  return blacklisted_;
}

uint32_t ServerStatistics::SuccessCount() {
  std::lock_guard<std::mutex> g(mu_);
  return successCounter_;
}

void ServerStatistics::MarkAlive() {
  std::lock_guard<std::mutex> g(mu_);
  blacklisted_ = false;
  if (backoffUntil_) backoffUntil_ = TimePoint{};
  backoffCount_ = 0;
}

}  // namespace korvalin::federationsender::statistics
