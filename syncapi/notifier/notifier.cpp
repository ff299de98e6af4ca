/*
 * Turns stored changes into wake-ups of the sync requests that wait for them. An update takes
 * streamLock_, raises the shared position, picks the device streams concerned, moves each to its
 * new position and collects the signal that stream had handed out. A request opens a listener,
 * asks it for a signal relative to its since position and waits on that, by blocking or by
 * callback. Locks nest in one order: the notifier's, then a stream's, then a signal's. Load fills
 * the room sets, and the member events and peeks passing through keep them up to date.
 */
#include "syncapi/notifier/notifier.h"

#include "internal/log.h"

namespace korvalin::syncapi::notifier {

void Signal::Fire() {
  std::map<CallbackID, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> g(mu_);
    fired_ = true;
    cv_.notify_all();
    callbacks.swap(callbacks_);
  }
  // Run with mu_ free, so that a callback may use this same signal without deadlock. The swap
  // above has emptied the map, so a second Fire runs none of them again.
  for (auto& [id, cb] : callbacks) cb();
}

Signal::CallbackID Signal::OnFire(std::function<void()> cb) {
  {
    // Checking fired_ and storing the callback under one lock leaves no gap: a concurrent Fire
    // either takes the callback along or has set fired_ before the check.
    std::lock_guard<std::mutex> g(mu_);
    if (!fired_) {
      CallbackID id = nextID_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  // Runs on the caller's thread before this returns. IDs start at 1, so the 0 returned matches no
  // stored callback and RemoveOnFire(0) does nothing.
  cb();
  return 0;
}

void Signal::RemoveOnFire(CallbackID id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard<std::mutex> g(mu_);
  auto it = callbacks_.find(id);
  if (it == callbacks_.end()) return;
  dropped = std::move(it->second);
  callbacks_.erase(it);
}

bool Signal::Fired() {
  std::lock_guard<std::mutex> g(mu_);
  return fired_;
}

Signal::Outcome Signal::Wait(Context ctx, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate catches a signal that fired before the wait began, for which no further notify
  // comes.
  if (ctx.WaitFor(lock, cv_, timeout, [this] { return fired_; })) return Outcome::Fired;
  return ctx.Done() ? Outcome::Done : Outcome::TimedOut;
}

UserDeviceStreamListener::UserDeviceStreamListener(std::shared_ptr<UserDeviceStream> s)
    : userStream_(std::move(s)), hasClosed_(false) {}

UserDeviceStreamListener::UserDeviceStreamListener(UserDeviceStreamListener&& o) noexcept
    : userStream_(std::move(o.userStream_)), hasClosed_(o.hasClosed_) {
  // The open count passes to the new object; marked closed, the source does not lower it a second
  // time when destroyed.
  o.hasClosed_ = true;
}

UserDeviceStreamListener& UserDeviceStreamListener::operator=(UserDeviceStreamListener&& o) noexcept {
  if (this != &o) {
    // Overwriting the pointer alone would leave the old stream's count raised, and the clean-up
    // would never drop it.
    Close();
    userStream_ = std::move(o.userStream_);
    hasClosed_ = o.hasClosed_;
    o.hasClosed_ = true;
  }
  return *this;
}

std::shared_ptr<Signal> UserDeviceStreamListener::GetNotifyChannel(const types::StreamingToken& since) {
  return userStream_->getNotifyChannel(since);
}

types::StreamingToken UserDeviceStreamListener::GetSyncPosition() { return userStream_->getSyncPosition(); }

void UserDeviceStreamListener::Close() {
  // userStream_ is kept, so a closed listener can still read the position, but the stream no
  // longer counts it.
  if (hasClosed_ || !userStream_) return;
  hasClosed_ = true;
  userStream_->close();
}

UserDeviceStream::UserDeviceStream(std::string userID, std::string deviceID, types::StreamingToken pos, TimePoint now,
                                   std::shared_ptr<clocks::Clock> clock)
    : UserID(std::move(userID)),
      DeviceID(std::move(deviceID)),
      clock_(std::move(clock)),
      pos_(pos),
      timeOfLastChannel_(now) {}

void UserDeviceStream::Broadcast(const types::StreamingToken& pos) {
  if (auto fired = advance(pos)) fired->Fire();
}

// Position and signal change hands in one hold of lock_: a request that asks before this gets the
// signal about to fire, one that asks after is judged against the new position. The move leaves
// signalChannel_ null.
std::shared_ptr<Signal> UserDeviceStream::advance(const types::StreamingToken& pos) {
  std::lock_guard<std::mutex> g(lock_);
  pos_ = pos;
  // The next one is made when a request asks for it: a wake of thousands
  // makes none under the notifier's lock.
  return std::move(signalChannel_);
}

void Fired::Add(std::shared_ptr<Signal> s) {
  // Returns before the count, so that streams without a waiter use up none of the early places. Of
  // 10 real signals the first 8 fire here and the last 2 are kept for Fire.
  if (!s) return;
  if (firedAtOnce_ < kWakeFirst) {
    ++firedAtOnce_;
    s->Fire();
    return;
  }
  signals_.push_back(std::move(s));
}

void Fired::Fire() {
  std::vector<std::shared_ptr<Signal>> signals;
  signals.swap(signals_);
  for (const auto& s : signals) s->Fire();
}

unsigned UserDeviceStream::NumWaiting() {
  std::lock_guard<std::mutex> g(lock_);
  return numWaiting_;
}

TimePoint UserDeviceStream::TimeOfLastNonEmpty() {
  std::lock_guard<std::mutex> g(lock_);
  // With a listener open the time is read afresh, so the clean-up never finds such a stream idle.
  return numWaiting_ > 0 ? clock_->Steady() : timeOfLastChannel_;
}

std::shared_ptr<Signal> UserDeviceStream::getNotifyChannel(const types::StreamingToken& since) {
  std::lock_guard<std::mutex> g(lock_);
  // With pos_ at 5, a since of 3 is answered at once, while a since of 5 or 9 waits. The fired
  // signal is a separate one, because firing the shared one would wake the device's other requests
  // for nothing.
  if (pos_.IsAfter(since)) {
    auto done = std::make_shared<Signal>();
    done->Fire();
    return done;
  }
  if (!signalChannel_) signalChannel_ = std::make_shared<Signal>();
  return signalChannel_;
}

types::StreamingToken UserDeviceStream::getSyncPosition() {
  std::lock_guard<std::mutex> g(lock_);
  return pos_;
}

void UserDeviceStream::open() {
  std::lock_guard<std::mutex> g(lock_);
  ++numWaiting_;
}

void UserDeviceStream::close() {
  std::lock_guard<std::mutex> g(lock_);
  // The check keeps the unsigned count from wrapping at zero. The time is stored at each close but
  // read only when no listener is open, so the last close is what counts.
  if (numWaiting_ > 0) --numWaiting_;
  timeOfLastChannel_ = clock_->Steady();
}

Notifier::Notifier(types::StreamingToken currPos, std::shared_ptr<clocks::Clock> clock)
    : clock_(clocks::OrSystem(std::move(clock))), currPos_(currPos), lastCleanUpTime_(clock_->Steady()) {}

// Takes no lock, so nothing else may use the notifier meanwhile.
Error Notifier::Load(Context ctx, storage::Database& db) {
  KV_ASSIGN_OR_RETURN(auto joined, db.AllJoinedUsersInRooms(ctx));
  for (auto& [room, users] : joined) roomIDToJoinedUsers_[room].insert(users.begin(), users.end());
  KV_ASSIGN_OR_RETURN(auto peeking, db.AllPeekingDevicesInRooms(ctx));
  for (auto& [room, devices] : peeking) roomIDToPeekingDevices_[room].insert(devices.begin(), devices.end());
  return {};
}

types::StreamingToken Notifier::CurrentPosition() {
  std::lock_guard<std::mutex> g(streamLock_);
  return currPos_;
}

UserDeviceStreamListener Notifier::GetListener(const types::SyncRequest& req) {
  std::lock_guard<std::mutex> g(streamLock_);
  removeEmptyUserStreams();
  auto& devices = userDeviceStreams_[req.Device.UserID];
  std::shared_ptr<UserDeviceStream>& stream = devices[req.Device.ID];
  // A new stream starts at the newest position, so a request with an older since is answered at
  // once. An existing one keeps the position of its last wake, which may lie behind currPos_.
  if (!stream)
    stream = std::make_shared<UserDeviceStream>(req.Device.UserID, req.Device.ID, currPos_, clock_->Steady(), clock_);
  // Opened in the same hold of streamLock_ that found it; otherwise a clean-up could drop the
  // stream in between, and later wakes would miss this request.
  stream->open();
  return UserDeviceStreamListener(stream);
}

// An event decides alone who is woken, and roomID and userIDs are then not looked at; without one
// roomID comes first, then userIDs. The position is raised in each case, even when nobody is
// named.
void Notifier::OnNewEvent(const std::optional<hollowmere::HeaderedEvent>& ev, const std::string& roomID,
                          const std::vector<std::string>& userIDs, const types::StreamingToken& posUpdate) {
  Fired fired;  // all but the first few fire once the lock is released
  // Declared after fired and so released before it is destroyed, which is when the remaining
  // signals fire. The other update methods need the same order.
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  removeEmptyUserStreams();
  if (ev) {
    const hollowmere::Event& e = ev->Unwrap();
    std::vector<types::PeekingDevice> peekers = peekingDevices(e.RoomID());
    // The target of a join or an invite hears of it; a leaver is woken
    // with the room, before it goes from it.
    std::optional<std::string> target, leaver;
    if (e.Type() == "m.room.member" && e.StateKey()) {
      auto membership = e.Membership();
      if (!membership.ok()) {
        Log()
            .WithError(membership.error())
            .WithField("event_id", e.EventID())
            .Error("Notifier.OnNewEvent: Failed to unmarshal member event");
      } else if (*membership == "join") {
        target = *e.StateKey();
        // Added before the room is woken, so the joiner is woken with it and the separate wake of
        // target below is skipped.
        roomIDToJoinedUsers_[e.RoomID()].insert(*target);
      } else if (*membership == "leave" || *membership == "ban") {
        leaver = *e.StateKey();
      } else if (*membership == "invite") {
        target = *e.StateKey();
      }
    }
    // A leaver is still in the set here; erased earlier, its waiting request would not hear of the
    // leave.
    wakeUpJoinedUsers(e.RoomID(), currPos_, fired);
    auto room = roomIDToJoinedUsers_.find(e.RoomID());
    const bool inRoom = room != roomIDToJoinedUsers_.end();
    if (target && !(inRoom && room->second.contains(*target))) wakeUpUserDevices(*target, {}, currPos_, fired);
    // Woken already when it was joined; later events pass it by.
    if (leaver) roomIDToJoinedUsers_[e.RoomID()].erase(*leaver);
    // A peeking device whose user is also joined is reached twice; the second time there is no
    // signal to fire, unless a request asked for one in between.
    wakeUpUsers({}, peekers, currPos_, fired);
  } else if (!roomID.empty()) {
    wakeUpJoinedUsers(roomID, currPos_, fired);
    wakeUpUsers({}, peekingDevices(roomID), currPos_, fired);
  } else if (!userIDs.empty()) {
    wakeUpUsers(userIDs, {}, currPos_, fired);
  } else {
    Log()
        .WithField("posUpdate", posUpdate.String())
        .Warn("Notifier.OnNewEvent called but caller supplied no user to wake up");
  }
}

// The notifier's position is merged as usual, but the user's streams are set to the bare token, so
// their other fields hold just what posUpdate carries until the next wake.
void Notifier::OnNewAccountData(const std::string& userID, const types::StreamingToken& posUpdate) {
  Fired fired;  // all but the first few fire once the lock is released
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  // The update token itself, as the account-data stream's own position.
  wakeUpUserDevices(userID, {}, posUpdate, fired);
}

void Notifier::OnNewPeek(const std::string& roomID, const std::string& userID, const std::string& deviceID,
                         const types::StreamingToken& posUpdate) {
  Fired fired;  // all but the first few fire once the lock is released
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  roomIDToPeekingDevices_[roomID].insert(types::PeekingDevice{userID, deviceID});
  // The peeking device hears of it: a request answers at once only on news
  // of its own device stream.
  wakeUpUserDevices(userID, {deviceID}, currPos_, fired);
}

void Notifier::OnRetirePeek(const std::string& roomID, const std::string& userID, const std::string& deviceID,
                            const types::StreamingToken& posUpdate) {
  Fired fired;  // all but the first few fire once the lock is released
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  // The device is woken by name below, so it hears of the end although it is out of the set
  // already.
  roomIDToPeekingDevices_[roomID].erase(types::PeekingDevice{userID, deviceID});
  wakeUpUserDevices(userID, {deviceID}, currPos_, fired);
}

// An empty deviceIDs wakes all of the user's devices.
void Notifier::OnNewSendToDevice(const std::string& userID, const std::vector<std::string>& deviceIDs,
                                 const types::StreamingToken& posUpdate) {
  Fired fired;  // all but the first few fire once the lock is released
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  wakeUpUserDevices(userID, deviceIDs, currPos_, fired);
}

// Reaches joined users only; devices peeking into the room are not woken, and the same holds for
// receipts.
void Notifier::OnNewTyping(const std::string& roomID, const types::StreamingToken& posUpdate) {
  Fired fired;  // all but the first few fire once the lock is released
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  wakeUpJoinedUsers(roomID, currPos_, fired);
}

void Notifier::OnNewReceipt(const std::string& roomID, const types::StreamingToken& posUpdate) {
  Fired fired;  // all but the first few fire once the lock is released
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  wakeUpJoinedUsers(roomID, currPos_, fired);
}

void Notifier::OnNewKeyChange(const types::StreamingToken& posUpdate, const std::string& wakeUserID) {
  Fired fired;  // all but the first few fire once the lock is released
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  wakeUpUsers({wakeUserID}, {}, currPos_, fired);
}

void Notifier::OnNewInvite(const types::StreamingToken& posUpdate, const std::string& wakeUserID) {
  Fired fired;  // all but the first few fire once the lock is released
  std::lock_guard<std::mutex> g(streamLock_);
  currPos_.ApplyUpdates(posUpdate);
  wakeUpUsers({wakeUserID}, {}, currPos_, fired);
}

size_t Notifier::StreamCount() {
  std::lock_guard<std::mutex> g(streamLock_);
  size_t n = 0;
  for (const auto& [user, devices] : userDeviceStreams_) n += devices.size();
  return n;
}

unsigned Notifier::NumWaiting(const std::string& userID, const std::string& deviceID) {
  std::lock_guard<std::mutex> g(streamLock_);
  auto user = userDeviceStreams_.find(userID);
  if (user == userDeviceStreams_.end()) return 0;
  auto stream = user->second.find(deviceID);
  return stream == user->second.end() ? 0 : stream->second->NumWaiting();
}

std::set<std::string> Notifier::JoinedUsers(const std::string& roomID) {
  std::lock_guard<std::mutex> g(streamLock_);
  auto it = roomIDToJoinedUsers_.find(roomID);
  return it == roomIDToJoinedUsers_.end() ? std::set<std::string>{} : it->second;
}

void Notifier::wakeUpJoinedUsers(const std::string& roomID, const types::StreamingToken& newPos, Fired& fired) {
  auto room = roomIDToJoinedUsers_.find(roomID);
  if (room == roomIDToJoinedUsers_.end()) return;
  const std::set<std::string>& joined = room->second;
  // Compares members with users that have a stream, not with devices: for 40 members and 9 such
  // users the 9 are walked, for 3 members the 3. Set and map are both sorted by user ID, so either
  // walk wakes in the same order.
  if (joined.size() <= userDeviceStreams_.size()) {
    for (const auto& user : joined) wakeUpUserDevices(user, {}, newPos, fired);
    return;
  }
  for (auto& [user, devices] : userDeviceStreams_) {
    if (!joined.contains(user)) continue;
    for (auto& [id, stream] : devices) fired.Add(stream->advance(newPos));
  }
}

std::vector<types::PeekingDevice> Notifier::peekingDevices(const std::string& roomID) {
  auto it = roomIDToPeekingDevices_.find(roomID);
  if (it == roomIDToPeekingDevices_.end()) return {};
  return std::vector<types::PeekingDevice>(it->second.begin(), it->second.end());
}

void Notifier::wakeUpUsers(const std::vector<std::string>& userIDs,
                           const std::vector<types::PeekingDevice>& peekingDevices, const types::StreamingToken& newPos,
                           Fired& fired) {
  for (const auto& user : userIDs) wakeUpUserDevices(user, {}, newPos, fired);
  for (const auto& d : peekingDevices) wakeUpUserDevices(d.UserID, {d.DeviceID}, newPos, fired);
}

// Every device of the user when deviceIDs is empty; never makes a stream.
void Notifier::wakeUpUserDevices(const std::string& userID, const std::vector<std::string>& deviceIDs,
                                 const types::StreamingToken& newPos, Fired& fired) {
  // Looks up without inserting, so waking users who never sync does not grow the map.
  auto user = userDeviceStreams_.find(userID);
  if (user == userDeviceStreams_.end()) return;
  if (deviceIDs.empty()) {
    for (auto& [id, stream] : user->second) fired.Add(stream->advance(newPos));
    return;
  }
  for (const auto& id : deviceIDs) {
    auto stream = user->second.find(id);
    if (stream != user->second.end()) fired.Add(stream->second->advance(newPos));
  }
}

// The caller holds streamLock_. No timer drives this: it runs from GetListener and OnNewEvent, at
// most once per interval.
void Notifier::removeEmptyUserStreams() {
  TimePoint now = clock_->Steady();
  if (lastCleanUpTime_ + kCleanUpInterval > now) return;
  lastCleanUpTime_ = now;
  const TimePoint deleteBefore = now - kStreamIdleLifetime;
  for (auto user = userDeviceStreams_.begin(); user != userDeviceStreams_.end();) {
    for (auto dev = user->second.begin(); dev != user->second.end();) {
      // Strictly before, so a stream idle for exactly kStreamIdleLifetime stays.
      if (dev->second->TimeOfLastNonEmpty() < deleteBefore) {
        dev = user->second.erase(dev);
      } else {
        ++dev;
      }
    }
    // An emptied user goes too, which keeps the map's size a fair count for wakeUpJoinedUsers.
    if (user->second.empty()) {
      user = userDeviceStreams_.erase(user);
    } else {
      ++user;
    }
  }
}

}  // namespace korvalin::syncapi::notifier
