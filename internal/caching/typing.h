#pragma once
// EDUCache: who is typing in which room. Every typing user carries an
// expiry timer; every change advances one counter, the sync position, so
// that a reader holding a position can ask whether a room's list changed
// after it. Nothing is stored: a new cache starts at position 0. The EDU
// server keeps one and the sync API its own, filled from the typing topic.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvalin::caching {

using TimePoint = std::chrono::system_clock::time_point;

// One-shot timers. A stopped timer never runs; one that is already running
// when stopped finishes.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual TimePoint Now() = 0;
  // Runs fn once, at or after `at`, on the timers' own task.
  virtual uint64_t Arm(TimePoint at, std::function<void()> fn) = 0;
  virtual void Stop(uint64_t id) = 0;
};

// The system clock, with one task that runs every timer when it is due,
// started with the first timer.
class SystemTimers final : public Timers {
 public:
  SystemTimers();
  ~SystemTimers() override;
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  uint64_t Arm(TimePoint at, std::function<void()> fn) override;
  void Stop(uint64_t id) override;

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, uint64_t> due_;                                 // guarded by mu_
  std::map<uint64_t, std::pair<TimePoint, std::function<void()>>> armed_;  // guarded by mu_
  uint64_t nextID_ = 1;                                                    // guarded by mu_
  bool stopping_ = false;                                                  // guarded by mu_
  std::thread thread_;                                                     // started under mu_
};

using TimeoutCallbackFn = std::function<void(const std::string& userID, const std::string& roomID, int64_t position)>;

class EDUCache {
 public:
  // Without timers, the system clock's.
  explicit EDUCache(std::shared_ptr<Timers> timers = nullptr);
  ~EDUCache();
  EDUCache(const EDUCache&) = delete;
  EDUCache& operator=(const EDUCache&) = delete;

  // Adds the user until expiry (now + 10 s when absent) and returns the new
  // position; an expiry already past changes nothing and returns the current
  // position.
  int64_t AddTypingUser(const std::string& userID, const std::string& roomID, std::optional<TimePoint> expiry);
  // Removes the user and returns the new position; a user who is not typing
  // changes nothing.
  int64_t RemoveUser(const std::string& userID, const std::string& roomID);
  // The room's typing users when its list changed after position (the list
  // is empty once its last typing user has gone), else nothing.
  std::optional<std::vector<std::string>> GetTypingUsersIfUpdatedAfter(const std::string& roomID,
                                                                       int64_t position) const;
  std::vector<std::string> GetTypingUsers(const std::string& roomID) const;
  int64_t GetLatestSyncPosition() const;
  // Called after each expiry with the position it produced. Set once,
  // before the first user is added.
  void SetTimeoutCallback(TimeoutCallbackFn fn);

 private:
  struct State;
  // Destroyed last: a timer still running finishes before the timers go.
  std::shared_ptr<Timers> timers_;
  // Shared with the armed timers, which hold it weakly.
  std::shared_ptr<State> s_;
};

// The expiry of a notice without one.
inline constexpr std::chrono::seconds kDefaultTypingTimeout{10};

}  // namespace korvalin::caching
