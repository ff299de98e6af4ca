/*
 * Keeps test data in maps and plain fields and answers the sync API's queries from them. A test
 * first loads rooms, devices, account data or key changes, then runs the code under test, and
 * afterwards reads call counters or recorded requests. The room server and user fakes guard their
 * maps with a mutex, so queries may come from other threads; the key server fake has no lock, so
 * its fields must be set while no query runs. Events have to be added parents first, because state
 * is computed once, on arrival.
 */
#pragma once
// What the sync API's tests stand in for its neighbours with: a room server
// that keeps rooms as the events a test gives it (state after every event,
// memberships, and events held "remotely" for backfill), a user API of
// fixed devices and account data, and a key server with a key-change log
// of the users a test names.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "keyserver/api/api.h"
#include "roomserver/api/fakeapi_test.h"
#include "userapi/api/fakeapi_test.h"

namespace korvalin::syncapi::testing {

namespace rsapi = roomserver::api;

class FakeRoomserver : public rsapi::testing::FakeRoomserverAPI {
 public:
  using State = std::map<hollowmere::StateKeyTuple, hollowmere::HeaderedEvent>;

  // Records an event the room has: its state after it is the merge of the
  // states after its previous events, with the event itself when it is a
  // state event. The room's current state is the state after its latest
  // recorded event.
  void Add(const hollowmere::HeaderedEvent& ev) {
    std::lock_guard<std::mutex> g(mu_);
    State s;
    // A previous event that was not added contributes nothing here and raises no error. On a
    // conflict the first previous event wins, since insert keeps existing entries: if A and B both
    // set the topic, an event after [A, B] inherits A's. No state resolution takes place.
    for (const auto& prev : ev->PrevEventIDs()) {
      auto it = stateAfter_.find(prev);
      if (it != stateAfter_.end()) s.insert(it->second.begin(), it->second.end());
    }
    // Assignment, not insert, so the event replaces the inherited entry for its own type and state
    // key.
    if (ev->StateKey()) s[{ev->Type(), *ev->StateKey()}] = ev;
    stateAfter_[ev->EventID()] = s;
    // On a fork this follows the branch added last; state set only on the other branch drops out
    // until an event that names both is added.
    current_[ev->RoomID()] = s;
    events_[ev->EventID()] = ev;
    if (ev->Type() == "m.room.member" && ev->StateKey()) {
      auto m = ev->Membership();
      // Entries are never removed, so a user who joined and then left still counts as having been
      // in the room.
      if (m.ok() && *m == "join") everJoined_[ev->RoomID()].insert(*ev->StateKey());
    }
  }
  // An event another server holds, given back by backfill.
  void AddRemote(const hollowmere::HeaderedEvent& ev) {
    std::lock_guard<std::mutex> g(mu_);
    // Kept apart from events_ and the state maps: a remote event changes no room state and
    // QueryEventsByID does not find it.
    remote_[ev->EventID()] = ev;
  }
  // Sets a flag and leaves the membership as it is. Nothing clears the flag, so a later join does
  // not undo it.
  void Forget(const std::string& roomID, const std::string& userID) {
    std::lock_guard<std::mutex> g(mu_);
    forgotten_.insert({roomID, userID});
  }
  int BackfillCalls() {
    std::lock_guard<std::mutex> g(mu_);
    return backfillCalls_;
  }
  int SharedUsersCalls() {
    std::lock_guard<std::mutex> g(mu_);
    return sharedUsersCalls_;
  }
  int StateQueries() {
    std::lock_guard<std::mutex> g(mu_);
    return stateQueries_;
  }

  Error QueryMembershipForUser(Context, const rsapi::QueryMembershipForUserRequest& req,
                               rsapi::QueryMembershipForUserResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    // Both flags are filled before the early returns, so they are answered even for a room or
    // member without current state. After a join and a leave, HasBeenInRoom is true while IsInRoom
    // is false.
    res.IsRoomForgotten = forgotten_.contains({req.RoomID, req.UserID});
    res.HasBeenInRoom = everJoined_[req.RoomID].contains(req.UserID);
    auto room = current_.find(req.RoomID);
    if (room == current_.end()) return {};
    auto member = room->second.find({"m.room.member", req.UserID});
    if (member == room->second.end()) return {};
    res.EventID = member->second->EventID();
    res.Membership = member->second->Membership().value_or("");
    res.IsInRoom = res.Membership == "join";
    return {};
  }

  Error QueryEventsByID(Context, const rsapi::QueryEventsByIDRequest& req,
                        rsapi::QueryEventsByIDResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& id : req.EventIDs) {
      // Unknown IDs are skipped, so the answer can be shorter than the request and must be matched
      // by event ID, not by position.
      if (auto it = events_.find(id); it != events_.end()) res.Events.push_back(it->second);
    }
    return {};
  }

  Error QueryStateAfterEvents(Context, const rsapi::QueryStateAfterEventsRequest& req,
                              rsapi::QueryStateAfterEventsResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    // Counted before the failure check, so failed queries show up in StateQueries too.
    ++stateQueries_;
    if (failStateQueries_) return NewError("state unavailable");
    State s;
    for (const auto& prev : req.PrevEventIDs) {
      auto it = stateAfter_.find(prev);
      // Stricter than Add: one unknown previous event fails the whole query. The merge is
      // otherwise the same, with the first previous event winning.
      if (it == stateAfter_.end()) return NewError("unknown previous event " + prev);
      s.insert(it->second.begin(), it->second.end());
    }
    res.RoomExists = true;
    res.PrevEventsExist = true;
    // Returns the requested tuples that exist, in request order; an empty StateToFetch yields no
    // state events.
    for (const auto& t : req.StateToFetch) {
      auto it = s.find(t);
      if (it != s.end()) res.StateEvents.push_back(it->second);
    }
    return {};
  }

  // Counts, for each joined user, how many of the selected rooms they are in. If alice and bob are
  // both joined to two rooms, each gets 2; the asking user is counted as well.
  Error QuerySharedUsers(Context, const rsapi::QuerySharedUsersRequest& req,
                         rsapi::QuerySharedUsersResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    ++sharedUsersCalls_;
    std::set<std::string> rooms;
    for (const auto& [room, state] : current_) {
      if (joinedTo(state, req.UserID)) rooms.insert(room);
    }
    // Included rooms count even if the user is not joined to them. Exclusions come last, so a room
    // in both lists is left out.
    for (const auto& r : req.IncludeRoomIDs) rooms.insert(r);
    for (const auto& r : req.ExcludeRoomIDs) rooms.erase(r);
    for (const auto& room : rooms) {
      for (const auto& [tuple, ev] : current_[room]) {
        if (tuple.EventType == "m.room.member" && ev->Membership().value_or("") == "join") {
          res.UserIDsToCount[tuple.StateKey]++;
        }
      }
    }
    return {};
  }

  Error QueryBulkStateContent(Context, const rsapi::QueryBulkStateContentRequest& req,
                              rsapi::QueryBulkStateContentResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& room : req.RoomIDs) {
      for (const auto& [tuple, ev] : current_[room]) {
        // Answers with memberships alone, as the bare string such as "join". A room without member
        // events gets no entry in the response.
        if (tuple.EventType == "m.room.member") res.Rooms[room][tuple] = ev->Membership().value_or("");
      }
    }
    return {};
  }

  // Walks back from the missing previous events through the remote events,
  // the deepest first, until the limit.
  Error PerformBackfill(Context, const rsapi::PerformBackfillRequest& req,
                        rsapi::PerformBackfillResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    ++backfillCalls_;
    std::set<std::pair<int64_t, std::string>> todo;  // (depth, ID), deepest last
    // IDs that are not held remotely are dropped, which ends the walk on that branch and
    // guarantees that the at() calls below find their event.
    auto push = [&](const std::string& id) {
      auto it = remote_.find(id);
      if (it != remote_.end()) todo.insert({it->second->Depth(), id});
    };
    for (const auto& [ev, prevs] : req.BackwardsExtremities) {
      for (const auto& p : prevs) push(p);
    }
    std::set<std::string> seen;
    // With remote events at depths 3, 4 and 5 in a chain, a missing event at 5 and a limit of 2,
    // the answer is 5, then 4. At equal depth the greater ID goes first. A limit of 0 returns
    // nothing.
    while (!todo.empty() && static_cast<int64_t>(res.Events.size()) < req.Limit) {
      auto next = std::prev(todo.end());
      // Copied before the erase, which invalidates the iterator.
      std::string id = next->second;
      todo.erase(next);
      // The set only merges IDs still waiting; this stops an event already returned from being
      // returned again when another one names it as a parent.
      if (!seen.insert(id).second) continue;
      res.Events.push_back(remote_.at(id));
      for (const auto& p : remote_.at(id)->PrevEventIDs()) push(p);
    }
    return {};
  }

  // Read under mu_ but set directly by the test, so change it only while no state query is
  // running.
  bool failStateQueries_ = false;

 private:
  // Takes no lock itself: the caller already holds mu_, and locking it again would deadlock.
  static bool joinedTo(const State& s, const std::string& user) {
    auto it = s.find({"m.room.member", user});
    return it != s.end() && it->second->Membership().value_or("") == "join";
  }
  // Guards the maps and counters below. It is not recursive, so a method holding it must not call
  // another one that locks.
  std::mutex mu_;
  std::map<std::string, State> stateAfter_;  // event ID ->
  std::map<std::string, State> current_;     // room ID ->
  // Room ID to the users who have joined at some time.
  std::map<std::string, std::set<std::string>> everJoined_;
  // Pairs of room ID and user ID.
  std::set<std::pair<std::string, std::string>> forgotten_;
  std::map<std::string, hollowmere::HeaderedEvent> remote_;
  std::map<std::string, hollowmere::HeaderedEvent> events_;  // the room's, by ID
  int backfillCalls_ = 0;
  int sharedUsersCalls_ = 0;
  int stateQueries_ = 0;
};

// Answers the two queries of the sync API; every other operation fails
// with "not in this fake". Without changes the key-change log is empty:
// the answer's offset is the one asked from.
class FakeKeys : public keyserver::api::KeyInternalAPI {
 public:
  std::vector<std::string> changed;  // the users of the log
  int64_t offset = 0;                // its latest offset
  bool fail = false;                 // both queries answer an error
  // The latest QueryKeyChanges request, stored even when the query is made to fail.
  keyserver::api::QueryKeyChangesRequest asked;
  std::map<std::string, int64_t> counts;  // one-time key counts of every device

  void QueryKeyChanges(Context, const keyserver::api::QueryKeyChangesRequest& req,
                       keyserver::api::QueryKeyChangesResponse& res) override {
    asked = req;
    if (fail) {
      res.Error = keyserver::api::KeyError{"key server down"};
      return;
    }
    // The whole list is returned whatever offset was asked from; the fake does not filter by
    // position.
    res.UserIDs = changed;
    // A negative partition is answered as 0, so -1 becomes 0 while 3 stays 3.
    res.Partition = std::max(req.Partition, int32_t{0});
    res.Offset = changed.empty() ? req.Offset : offset;
  }
  void QueryOneTimeKeys(Context, const keyserver::api::QueryOneTimeKeysRequest& req,
                        keyserver::api::QueryOneTimeKeysResponse& res) override {
    // Unlike QueryKeyChanges this does not return early: the counts are filled in beside the
    // error.
    if (fail) res.Error = keyserver::api::KeyError{"Failed to query OTK counts: down"};
    res.Count.UserID = req.UserID;
    res.Count.DeviceID = req.DeviceID;
    res.Count.KeyCount = counts;
  }
  void InputDeviceListUpdate(Context, const keyserver::api::InputDeviceListUpdateRequest&,
                             keyserver::api::InputDeviceListUpdateResponse& res) override {
    res.Error = unsupported();
  }
  void PerformClaimKeys(Context, const keyserver::api::PerformClaimKeysRequest&,
                        keyserver::api::PerformClaimKeysResponse& res) override {
    res.Error = unsupported();
  }
  void PerformUploadKeys(Context, const keyserver::api::PerformUploadKeysRequest&,
                         keyserver::api::PerformUploadKeysResponse& res) override {
    res.Error = unsupported();
  }
  void QueryDeviceMessages(Context, const keyserver::api::QueryDeviceMessagesRequest&,
                           keyserver::api::QueryDeviceMessagesResponse& res) override {
    res.Error = unsupported();
  }
  void QueryKeys(Context, const keyserver::api::QueryKeysRequest&, keyserver::api::QueryKeysResponse& res) override {
    res.Error = unsupported();
  }
  // Does nothing, since no answer here depends on a user API.
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}

 private:
  static keyserver::api::KeyError unsupported() { return {"not in this fake"}; }
};

class FakeUsers : public userapi::api::testing::FakeUserAPI {
 public:
  // A device that the access token stands for.
  void AddDevice(const std::string& token, const std::string& userID, const std::string& deviceID,
                 int64_t session = 1) {
    std::lock_guard<std::mutex> g(mu_);
    userapi::api::Device d;
    d.ID = deviceID;
    d.UserID = userID;
    d.SessionID = session;
    d.AccessToken = token;
    // Adding a token again replaces its device.
    devices_[token] = d;
  }
  void SetAccountData(const std::string& userID, const std::string& roomID, const std::string& type,
                      const std::string& content) {
    std::lock_guard<std::mutex> g(mu_);
    // An empty room ID stores global account data. Setting the same type again replaces the
    // content.
    accountData_[{userID, roomID}][type] = content;
  }
  // Waits until n last-seen updates arrived; returns them.
  std::vector<userapi::api::PerformLastSeenUpdateRequest> WaitLastSeen(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // There is no timeout, so the test hangs if fewer than n updates arrive. The result holds
    // every update since the start and may be longer than n.
    cv_.wait(lock, [&] { return lastSeen_.size() >= n; });
    return lastSeen_;
  }
  size_t LastSeenCount() {
    std::lock_guard<std::mutex> g(mu_);
    return lastSeen_.size();
  }

  Error QueryAccessToken(Context, const userapi::api::QueryAccessTokenRequest& req,
                         userapi::api::QueryAccessTokenResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = devices_.find(req.AccessToken);
    // An unknown token is not an error; Device is simply left unset. A known one gets a fresh
    // copy, so changes by the caller do not reach devices_.
    if (it != devices_.end()) res.Device = std::make_shared<userapi::api::Device>(it->second);
    return {};
  }
  Error PerformLastSeenUpdate(Context, const userapi::api::PerformLastSeenUpdateRequest& req,
                              userapi::api::PerformLastSeenUpdateResponse&) override {
    std::lock_guard<std::mutex> g(mu_);
    lastSeen_.push_back(req);
    // Wakes WaitLastSeen, which checks the new count once mu_ is released.
    cv_.notify_all();
    return {};
  }
  Error QueryAccountData(Context, const userapi::api::QueryAccountDataRequest& req,
                         userapi::api::QueryAccountDataResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [key, items] : accountData_) {
      if (key.first != req.UserID) continue;
      // Without a data type the room ID is ignored and all of the user's data is returned, global
      // and per room. With one, the room must match exactly: "m.tag" with "!r" gives that room's
      // entry, and an empty room ID gives the global one.
      if (!req.DataType.empty() && key.second != req.RoomID) continue;
      for (const auto& [type, content] : items) {
        if (!req.DataType.empty() && type != req.DataType) continue;
        if (key.second.empty()) {
          res.GlobalAccountData[type] = content;
        } else {
          res.RoomAccountData[key.second][type] = content;
        }
      }
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, userapi::api::Device> devices_;
  // Keyed by user ID and room ID, then by type, with the content as the value.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> accountData_;
  std::vector<userapi::api::PerformLastSeenUpdateRequest> lastSeen_;
};

}  // namespace korvalin::syncapi::testing
