#include "clientapi/routing/ratelimit.h"

#include "clientapi/jsonerror/jsonerror.h"

namespace korvalin::clientapi::routing {

rateLimits::rateLimits(const config::RateLimiting& settings, NowFunc now)
    : enabled_(settings.Enabled),
      requestThreshold_(settings.Threshold),
      cooloffDuration_(settings.CooloffMS),
      now_(now ? std::move(now) : NowFunc([] { return std::chrono::steady_clock::now(); })) {
  lastClean_ = now_();
}

void rateLimits::CleanLocked(TimePoint now) {
  if (now - lastClean_ < kCleanInterval) return;
  lastClean_ = now;
  for (auto it = limits_.begin(); it != limits_.end();) {
    auto& slots = it->second;
    while (!slots.empty() && slots.front() <= now) slots.pop_front();
    if (slots.empty()) {
      it = limits_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<util::JSONResponse> rateLimits::rateLimit(const http::Request& req) {
  if (!enabled_) return std::nullopt;
  // Keyed by the connection's address only: a client-supplied
  // X-Forwarded-For would let anyone pick a fresh key per request.
  const std::string& key = req.remote_addr;
  std::lock_guard<std::mutex> g(mu_);
  TimePoint now = now_();
  CleanLocked(now);
  auto& slots = limits_[key];
  while (!slots.empty() && slots.front() <= now) slots.pop_front();
  if (static_cast<int64_t>(slots.size()) >= requestThreshold_) {
    if (slots.empty()) limits_.erase(key);
    auto body = jsonerror::LimitExceeded("You are sending too many requests too quickly!", cooloffDuration_.count());
    return util::JSONResponse{429, body.ToJSON(), {}};
  }
  slots.push_back(now + cooloffDuration_);
  return std::nullopt;
}

size_t rateLimits::ClientCount() {
  std::lock_guard<std::mutex> g(mu_);
  return limits_.size();
}

}  // namespace korvalin::clientapi::routing
