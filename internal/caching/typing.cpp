/*
 * Tracks who is typing in each room and drops users when their timers run out. Adding a user arms
 * a timer whose callback leads back to the cache's shared state, which removes the user and
 * reports the new sync position. SystemTimers runs such callbacks on one thread, started by the
 * first Arm. The cache calls the timers while holding its own lock, so the timers must never run a
 * callback while holding theirs.
 */
#include "internal/caching/typing.h"

namespace korvalin::caching {

SystemTimers::SystemTimers() = default;

SystemTimers::~SystemTimers() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t SystemTimers::Arm(TimePoint at, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  uint64_t id = nextID_++;
  armed_[id] = {at, std::move(fn)};
  // Taken before the new timer is added. The thread needs waking only when the newcomer is due
  // before everything it could be waiting for; an empty queue counts as infinitely late.
  auto first = due_.empty() ? TimePoint::max() : due_.begin()->first;
  due_.emplace(at, id);
  if (at < first) cv_.notify_all();
  return id;
}

void SystemTimers::Stop(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = armed_.find(id);
  // A timer already taken out to run is no longer found, and its callback still runs. The cache's
  // generations cover that case.
  if (it == armed_.end()) return;
  // Several timers may share a deadline, so the one with this ID has to be picked out of the
  // range.
  auto [from, to] = due_.equal_range(it->second.first);
  for (auto d = from; d != to; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  armed_.erase(it);
}

void SystemTimers::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    TimePoint at = due_.begin()->first;
    // After any wake-up the loop looks at the queue afresh, so an earlier arrival, a stopped timer
    // or a spurious wake-up needs no special handling.
    if (std::chrono::system_clock::now() < at) {
      cv_.wait_until(lock, at);
      continue;
    }
    uint64_t id = due_.begin()->second;
    due_.erase(due_.begin());
    auto it = armed_.find(id);
    if (it == armed_.end()) continue;
    std::function<void()> fn = std::move(it->second.second);
    armed_.erase(it);
    // The callback takes the cache's lock, while Arm and Stop are called with that lock held.
    // Keeping mu_ here could deadlock the two.
    lock.unlock();
    fn();
    lock.lock();
  }
}

// A typing user's armed timer, and which arming it is: an expiry removes
// the user only while the entry still holds the timer that expired.
struct typingEntry {
  uint64_t timer = 0;
  uint64_t generation = 0;
};

struct roomData {
  // The cache-wide position at this room's last change. Adding in room A, adding in B and removing
  // from A leaves A at 3 and B at 2.
  int64_t syncPosition = 0;
  std::map<std::string, typingEntry> userSet;  // user ID -> its timer
};

struct EDUCache::State : std::enable_shared_from_this<EDUCache::State> {
  Timers* timers = nullptr;
  mutable std::shared_mutex mu;
  int64_t latestSyncPosition = 0;        // guarded by mu
  std::map<std::string, roomData> data;  // guarded by mu
  uint64_t nextGeneration = 0;           // guarded by mu
  TimeoutCallbackFn timeoutCallback;

  // Without a generation the user goes whatever timer it holds.
  int64_t removeLocked(const std::string& userID, const std::string& roomID, std::optional<uint64_t> generation) {
    auto room = data.find(roomID);
    if (room == data.end()) return latestSyncPosition;
    auto user = room->second.userSet.find(userID);
    if (user == room->second.userSet.end()) return latestSyncPosition;
    if (generation && user->second.generation != *generation) return latestSyncPosition;
    timers->Stop(user->second.timer);
    // The room stays even when its last user goes, so that readers with an older position still
    // learn of the now empty list.
    room->second.userSet.erase(user);
    ++latestSyncPosition;
    room->second.syncPosition = latestSyncPosition;
    return latestSyncPosition;
  }

  void expire(const std::string& userID, const std::string& roomID, uint64_t generation) {
    int64_t before = 0, after = 0;
    {
      std::unique_lock<std::shared_mutex> lock(mu);
      // The position moves only when a user is really removed, so comparing the two values tells
      // whether to report. The callback runs after the lock is released and may call the cache
      // again.
      before = latestSyncPosition;
      after = removeLocked(userID, roomID, generation);
    }
    // An entry armed again since keeps its user typing, and nobody is told.
    if (after != before && timeoutCallback) timeoutCallback(userID, roomID, after);
  }
};

EDUCache::EDUCache(std::shared_ptr<Timers> timers)
    : timers_(timers ? std::move(timers) : std::make_shared<SystemTimers>()), s_(std::make_shared<State>()) {
  s_->timers = timers_.get();
}

EDUCache::~EDUCache() {
  std::unique_lock<std::shared_mutex> lock(s_->mu);
  for (auto& [room, rd] : s_->data) {
    for (auto& [user, entry] : rd.userSet) timers_->Stop(entry.timer);
  }
}

void EDUCache::SetTimeoutCallback(TimeoutCallbackFn fn) { s_->timeoutCallback = std::move(fn); }

int64_t EDUCache::AddTypingUser(const std::string& userID, const std::string& roomID, std::optional<TimePoint> expiry) {
  TimePoint at = expiry ? *expiry : timers_->Now() + kDefaultTypingTimeout;
  // An expiry that has already passed leaves any existing entry as it is. The check precedes the
  // lock because GetLatestSyncPosition takes the same one.
  if (at <= timers_->Now()) return GetLatestSyncPosition();
  State& s = *s_;
  std::unique_lock<std::shared_mutex> lock(s.mu);
  // Armed under the lock: a timer due at once then waits for the entry that
  // names it instead of firing before the entry exists.
  uint64_t generation = ++s.nextGeneration;
  // A weak pointer lets a late callback find the state gone and do nothing.
  std::weak_ptr<State> weak = s_;
  uint64_t timer = timers_->Arm(at, [weak, userID, roomID, generation] {
    if (auto st = weak.lock()) st->expire(userID, roomID, generation);
  });
  ++s.latestSyncPosition;
  roomData& rd = s.data[roomID];
  rd.syncPosition = s.latestSyncPosition;
  auto [it, inserted] = rd.userSet.try_emplace(userID, typingEntry{timer, generation});
  if (!inserted) {
    // If the old timer is already firing, stopping it has no effect, but it carries generation 1,
    // say, while the entry now holds 2, so its expiry is ignored.
    timers_->Stop(it->second.timer);
    it->second = typingEntry{timer, generation};
  }
  return s.latestSyncPosition;
}

int64_t EDUCache::RemoveUser(const std::string& userID, const std::string& roomID) {
  std::unique_lock<std::shared_mutex> lock(s_->mu);
  return s_->removeLocked(userID, roomID, std::nullopt);
}

std::optional<std::vector<std::string>> EDUCache::GetTypingUsersIfUpdatedAfter(const std::string& roomID,
                                                                               int64_t position) const {
  std::shared_lock<std::shared_mutex> lock(s_->mu);
  auto room = s_->data.find(roomID);
  // An unknown room and an unchanged one both give nullopt, whereas a changed room without users
  // gives an empty list.
  if (room == s_->data.end() || room->second.syncPosition <= position) return std::nullopt;
  std::vector<std::string> users;
  users.reserve(room->second.userSet.size());
  for (const auto& [user, entry] : room->second.userSet) users.push_back(user);
  return users;
}

std::vector<std::string> EDUCache::GetTypingUsers(const std::string& roomID) const {
  // A known room has a position of at least 1, so asking from 0 returns its current users.
  return GetTypingUsersIfUpdatedAfter(roomID, 0).value_or(std::vector<std::string>{});
}

int64_t EDUCache::GetLatestSyncPosition() const {
  std::unique_lock<std::shared_mutex> lock(s_->mu);
  return s_->latestSyncPosition;
}

}  // namespace korvalin::caching
