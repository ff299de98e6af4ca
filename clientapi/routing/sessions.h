#pragma once
// The stage sessions of registration and password change: which stages
// each session has completed.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/clock.h"

namespace korvalin::clientapi::routing {

class sessionsDict {
 public:
  // An entry untouched for this long is gone.
  static constexpr std::chrono::minutes kLifetime{30};

  explicit sessionsDict(std::shared_ptr<clocks::Clock> clock = nullptr);

  // Adds stage once to the session's list, creating the entry.
  void AddCompletedSessionStage(const std::string& sessionID, const std::string& stage);
  // The session's stages; empty for an unknown or expired session.
  std::vector<std::string> GetCompletedStages(const std::string& sessionID);
  // Forgets the session (its registration is done).
  void DeleteSession(const std::string& sessionID);
  size_t Size();

 private:
  void SweepLocked(std::chrono::steady_clock::time_point now);

  struct Entry {
    std::vector<std::string> stages;
    std::chrono::steady_clock::time_point touched;
  };
  std::shared_ptr<clocks::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, Entry> sessions_;  // guarded by mu_
  std::chrono::steady_clock::time_point lastSweep_{};
};

}  // namespace korvalin::clientapi::routing
