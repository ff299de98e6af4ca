#include "clientapi/routing/ratelimit.h"

#include <arpa/inet.h>

#include "internal/http/tcp.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace {

bool isLoopbackIP(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Who a request counts against: the remote IP address, so that a new
// connection is no new client.
std::string clientKey(const std::string& remoteAddr) {
  std::string host, port;
  if (!http::SplitHostPort(remoteAddr, &host, &port)) return remoteAddr;  // an overlay peer
  // The node's own clients all come from loopback: one key per connection
  // keeps them from throttling each other.
  if (isLoopbackIP(host)) return remoteAddr;
  return host;
}

}  // namespace

rateLimits::rateLimits(const config::RateLimiting& settings, std::shared_ptr<clocks::Clock> clock)
    : enabled_(settings.Enabled),
      requestThreshold_(settings.Threshold),
      cooloffDuration_(settings.CooloffMS),
      clock_(clocks::OrSystem(std::move(clock))) {
  lastClean_ = clock_->Steady();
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
  const std::string key = clientKey(req.remote_addr);
  std::lock_guard<std::mutex> g(mu_);
  TimePoint now = clock_->Steady();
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
