#pragma once
// The Notifier wakes waiting /sync requests. It keeps in memory who is
// joined to which room and which devices peek into which rooms, the newest
// position of the whole sync API, and one wake-up stream per user device.
// The consumers tell it what they stored; the request pool waits on a
// listener of the caller's device stream.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "internal/clock.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "syncapi/storage/storage.h"
#include "syncapi/types/provider.h"

namespace korvalin::syncapi::notifier {

using TimePoint = std::chrono::steady_clock::time_point;

// A one-shot signal: firing wakes every waiter, and a fired signal stays
// fired.
class Signal {
 public:
  using CallbackID = uint64_t;
  void Fire();
  bool Fired();
  enum class Outcome { Fired, TimedOut, Done };
  // Waits for the first of the signal, the time-out and the end of ctx.
  Outcome Wait(Context ctx, std::chrono::milliseconds timeout);
  // Runs cb once when the signal fires (at once when it has), on the
  // firing thread with no lock of the signal held; the first few of a
  // wake fire under the notifier's lock and the rest after it, so cb must
  // not block nor call the notifier. A waiter that needs no thread of its
  // own waits this way.
  CallbackID OnFire(std::function<void()> cb);
  // Forgets a callback that has not run; one that is running is not waited
  // for.
  void RemoveOnFire(CallbackID id);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  CallbackID nextID_ = 1;
  std::map<CallbackID, std::function<void()>> callbacks_;  // guarded by mu_
};

class UserDeviceStream;

// What one waiting request holds; closes itself when dropped.
class UserDeviceStreamListener {
 public:
  UserDeviceStreamListener() = default;
  explicit UserDeviceStreamListener(std::shared_ptr<UserDeviceStream> s);
  ~UserDeviceStreamListener() { Close(); }
  UserDeviceStreamListener(UserDeviceStreamListener&& o) noexcept;
  UserDeviceStreamListener& operator=(UserDeviceStreamListener&& o) noexcept;
  UserDeviceStreamListener(const UserDeviceStreamListener&) = delete;
  UserDeviceStreamListener& operator=(const UserDeviceStreamListener&) = delete;

  // A signal that has fired already when the stream has moved past since,
  // else the stream's live one.
  std::shared_ptr<Signal> GetNotifyChannel(const types::StreamingToken& since);
  types::StreamingToken GetSyncPosition();
  // Closes once; later calls do nothing.
  void Close();

 private:
  std::shared_ptr<UserDeviceStream> userStream_;
  bool hasClosed_ = true;
};

class UserDeviceStream {
 public:
  UserDeviceStream(std::string userID, std::string deviceID, types::StreamingToken pos, TimePoint now,
                   std::shared_ptr<clocks::Clock> clock);

  const std::string UserID;
  const std::string DeviceID;

  // Sets the position, fires the current signal and puts a fresh one in
  // its place.
  void Broadcast(const types::StreamingToken& pos);
  unsigned NumWaiting();
  // Now while a listener is open, else when the last one closed.
  TimePoint TimeOfLastNonEmpty();

 private:
  friend class UserDeviceStreamListener;
  friend class Notifier;
  std::shared_ptr<Signal> getNotifyChannel(const types::StreamingToken& since);
  // Broadcast's first half: sets the position and returns the signal the
  // requests since the last wake wait on (none if none asked), for the
  // caller to fire.
  std::shared_ptr<Signal> advance(const types::StreamingToken& pos);
  types::StreamingToken getSyncPosition();
  void open();
  void close();

  std::shared_ptr<clocks::Clock> clock_;
  std::mutex lock_;
  std::shared_ptr<Signal> signalChannel_;  // made when first asked for; guarded by lock_
  types::StreamingToken pos_;              // guarded by lock_
  TimePoint timeOfLastChannel_;            // guarded by lock_
  unsigned numWaiting_ = 0;                // guarded by lock_
};

// The signals of a wake. The first kWakeFirst fire at once, under the
// notifier's lock, so that the first answers do not wait for the walk of
// a big room; the rest fire once the lock is released, so that a wake of
// thousands does not hold it while their waiters are queued (the woken
// clients' next requests take it).
inline constexpr size_t kWakeFirst = 8;
class Fired {
 public:
  Fired() = default;
  Fired(const Fired&) = delete;
  Fired& operator=(const Fired&) = delete;
  ~Fired() { Fire(); }
  // None when no request waited since the last wake.
  void Add(std::shared_ptr<Signal> s);
  void Fire();

 private:
  size_t firedAtOnce_ = 0;
  std::vector<std::shared_ptr<Signal>> signals_;
};

class Notifier {
 public:
  // currPos is the newest position of every stream; now the clock of the
  // idle-stream clean-up (the steady clock when absent).
  explicit Notifier(types::StreamingToken currPos, std::shared_ptr<clocks::Clock> clock = nullptr);

  // Fills the room maps from the store, once, before requests arrive.
  Error Load(Context ctx, storage::Database& db);

  types::StreamingToken CurrentPosition();
  UserDeviceStreamListener GetListener(const types::SyncRequest& req);

  // Each raises the current position by posUpdate and wakes the streams
  // the change concerns.
  void OnNewEvent(const std::optional<hollowmere::HeaderedEvent>& ev, const std::string& roomID,
                  const std::vector<std::string>& userIDs, const types::StreamingToken& posUpdate);
  void OnNewAccountData(const std::string& userID, const types::StreamingToken& posUpdate);
  void OnNewPeek(const std::string& roomID, const std::string& userID, const std::string& deviceID,
                 const types::StreamingToken& posUpdate);
  void OnRetirePeek(const std::string& roomID, const std::string& userID, const std::string& deviceID,
                    const types::StreamingToken& posUpdate);
  void OnNewSendToDevice(const std::string& userID, const std::vector<std::string>& deviceIDs,
                         const types::StreamingToken& posUpdate);
  void OnNewTyping(const std::string& roomID, const types::StreamingToken& posUpdate);
  void OnNewReceipt(const std::string& roomID, const types::StreamingToken& posUpdate);
  void OnNewKeyChange(const types::StreamingToken& posUpdate, const std::string& wakeUserID);
  void OnNewInvite(const types::StreamingToken& posUpdate, const std::string& wakeUserID);

  // For tests: how many device streams exist, the open listeners of a
  // device's stream, and the joined users of a room.
  size_t StreamCount();
  unsigned NumWaiting(const std::string& userID, const std::string& deviceID);
  std::set<std::string> JoinedUsers(const std::string& roomID);

 private:
  // The wake-ups move the streams' positions under streamLock_, in the
  // order of the updates, and leave their signals in fired.
  void removeEmptyUserStreams();
  void wakeUpUserDevices(const std::string& userID, const std::vector<std::string>& deviceIDs,
                         const types::StreamingToken& newPos, Fired& fired);
  void wakeUpUsers(const std::vector<std::string>& userIDs, const std::vector<types::PeekingDevice>& peekingDevices,
                   const types::StreamingToken& newPos, Fired& fired);
  // Wakes the room's joined users that have a stream, walking the smaller
  // of the two sets: a big room's members are not copied per event.
  void wakeUpJoinedUsers(const std::string& roomID, const types::StreamingToken& newPos, Fired& fired);
  std::vector<types::PeekingDevice> peekingDevices(const std::string& roomID);

  std::shared_ptr<clocks::Clock> clock_;
  std::map<std::string, std::set<std::string>> roomIDToJoinedUsers_;
  std::map<std::string, std::set<types::PeekingDevice>> roomIDToPeekingDevices_;
  std::mutex streamLock_;
  types::StreamingToken currPos_;
  std::map<std::string, std::map<std::string, std::shared_ptr<UserDeviceStream>>> userDeviceStreams_;
  TimePoint lastCleanUpTime_;
};

// How often the idle streams are looked at, and how long one stays without
// a listener.
inline constexpr std::chrono::seconds kCleanUpInterval{60};
inline constexpr std::chrono::minutes kStreamIdleLifetime{5};

}  // namespace korvalin::syncapi::notifier
