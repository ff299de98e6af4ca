/*
 * Keeps a list of completed stages per session ID in one map guarded by a mutex. Adding and
 * reading both take the time under that lock, run a sweep at most once a minute, then check the
 * one entry they need for expiry themselves. Adding a stage renews an entry's time; reading it
 * does not.
 */
#include "clientapi/routing/sessions.h"

#include <algorithm>

namespace korvalin::clientapi::routing {

sessionsDict::sessionsDict(std::shared_ptr<clocks::Clock> clock) : clock_(clocks::OrSystem(std::move(clock))) {}

void sessionsDict::SweepLocked(std::chrono::steady_clock::time_point now) {
  if (now - lastSweep_ < std::chrono::minutes(1)) return;
  lastSweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.touched >= kLifetime) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void sessionsDict::AddCompletedSessionStage(const std::string& sessionID, const std::string& stage) {
  std::lock_guard<std::mutex> g(mu_);
  auto now = clock_->Steady();
  SweepLocked(now);
  auto it = sessions_.find(sessionID);
  // The sweep may have been skipped. If it last ran 40 seconds ago, an entry that has turned 30
  // minutes old since is still here, and its stages must not carry over.
  if (it != sessions_.end() && now - it->second.touched >= kLifetime) {
    sessions_.erase(it);
    it = sessions_.end();
  }
  Entry& e = it == sessions_.end() ? sessions_[sessionID] : it->second;
  e.touched = now;
  if (std::find(e.stages.begin(), e.stages.end(), stage) == e.stages.end()) e.stages.push_back(stage);
}

std::vector<std::string> sessionsDict::GetCompletedStages(const std::string& sessionID) {
  std::lock_guard<std::mutex> g(mu_);
  auto now = clock_->Steady();
  SweepLocked(now);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end() || now - it->second.touched >= kLifetime) return {};
  return it->second.stages;
}

void sessionsDict::DeleteSession(const std::string& sessionID) {
  std::lock_guard<std::mutex> g(mu_);
  sessions_.erase(sessionID);
}

size_t sessionsDict::Size() {
  std::lock_guard<std::mutex> g(mu_);
  return sessions_.size();
}

}  // namespace korvalin::clientapi::routing
