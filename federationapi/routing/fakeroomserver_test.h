/*
 * Answers the room server's queries from plain maps and lists that a test fills in beforehand.
 * Queries run under one mutex, and several also store their request or raise a counter for the
 * test to check. Input feeds back into the same data: an accepted event is found by later queries,
 * and unless it is an outlier its state counts as held too. Fail flags turn single calls into
 * errors. Input lets go of the mutex while its hook runs, which is what makes overlapping inputs
 * visible, and then wakes whoever waits for a number of inputs.
 */
#pragma once
// A scripted room server for the federation API's tests: rooms with their
// versions, memberships and ACLs, the events it holds (and whether it
// holds their state), and a record of every input, with a check that one
// room's inputs never overlap.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hollowmere/auth.h"
#include "roomserver/api/fakeapi_test.h"

namespace korvalin::federationapi::testing {

namespace rsapi = roomserver::api;

// The mutex isn't recursive, so a method that holds it must not call another that locks it. The
// data members are public: a test that touches them while other threads use the fake has to take
// mu itself.
class FakeRoomserver : public rsapi::testing::FakeRoomserverAPI {
 public:
  // The defaults describe a usable room: it exists, a local user is joined, nobody is banned and
  // its ACL can be read. A test sets only what differs.
  struct Room {
    hollowmere::RoomVersion version = "6";
    bool exists = true;  // false: known only as a stub
    bool joined = true;  // a local user is joined
    std::set<hollowmere::ServerName> banned;
    // Makes the ban query fail for this room only, whereas the fail flags at the end of the class
    // act on a call for all rooms.
    bool aclFails = false;
    std::vector<hollowmere::EventReference> latest;
    int64_t depth = 1;
  };

  // What another holds: its rooms, events and states.
  void CopyFrom(FakeRoomserver& from) {
    // Replaces these four maps and sets instead of merging into them; current state, auth chain,
    // scripted answers and records aren't taken over. Only the source is locked, so no other
    // thread may be using this object yet.
    std::lock_guard<std::mutex> g(from.mu);
    rooms = from.rooms;
    events = from.events;
    haveState = from.haveState;
    stateAfter = from.stateAfter;
  }

  // The room server holds the event and the state after it.
  void Hold(const hollowmere::Event& e, const hollowmere::RoomVersion& v = "6", bool withState = true) {
    std::lock_guard<std::mutex> g(mu);
    events[e.EventID()] = e.Headered(v);
    // haveState is just a mark that the state is held. The state events that QueryStateAfterEvents
    // hands out are set separately in stateAfter.
    if (withState) haveState.insert(e.EventID());
  }

  Error QueryRoomVersionForRoom(Context, const rsapi::QueryRoomVersionForRoomRequest& req,
                                rsapi::QueryRoomVersionForRoomResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = rooms.find(req.RoomID);
    // An unknown room is an error here, while the ban, join and latest-events queries return no
    // error for it and leave the response untouched.
    if (it == rooms.end()) return Errorf("QueryRoomVersionForRoom: missing room info for room {}", req.RoomID);
    res.RoomVersion = it->second.version;
    return Error();
  }
  Error QueryServerBannedFromRoom(Context, const rsapi::QueryServerBannedFromRoomRequest& req,
                                  rsapi::QueryServerBannedFromRoomResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    // Counted before the lookup, so queries for unknown rooms and failing ones count too.
    aclQueries++;
    auto it = rooms.find(req.RoomID);
    if (it == rooms.end()) return Error();
    if (it->second.aclFails) return NewError("acl store down");
    res.Banned = it->second.banned.count(req.ServerName) > 0;
    return Error();
  }
  Error QueryServerJoinedToRoom(Context, const rsapi::QueryServerJoinedToRoomRequest& req,
                                rsapi::QueryServerJoinedToRoomResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = rooms.find(req.RoomID);
    if (it == rooms.end()) return Error();
    res.RoomExists = it->second.exists;
    // joined defaults to true, so it is combined with exists: a stub room is never reported as
    // joined.
    res.IsInRoom = it->second.exists && it->second.joined;
    return Error();
  }
  Error QueryMissingAuthPrevEvents(Context, const rsapi::QueryMissingAuthPrevEventsRequest& req,
                                   rsapi::QueryMissingAuthPrevEventsResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = rooms.find(req.RoomID);
    if (it == rooms.end()) return NewError("room doesn't exist");
    res.RoomExists = it->second.exists;
    res.RoomVersion = it->second.version;
    // The two lists are measured differently. An auth event only has to be held, but a prev event
    // needs its state as well. After Hold(e, "6", false), e is not missing as an auth event and
    // still missing as a prev event.
    for (const auto& id : req.AuthEventIDs) {
      if (!events.count(id)) res.MissingAuthEventIDs.push_back(id);
    }
    for (const auto& id : req.PrevEventIDs) {
      if (!haveState.count(id)) res.MissingPrevEventIDs.push_back(id);
    }
    return Error();
  }
  Error QueryEventsByID(Context, const rsapi::QueryEventsByIDRequest& req,
                        rsapi::QueryEventsByIDResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    byIDQueries++;
    if (eventsFail) return NewError("event store down");
    for (const auto& id : req.EventIDs) {
      auto it = events.find(id);
      // IDs that aren't held are skipped without an error, so the answer can be shorter than the
      // request and can't be matched to it by position.
      if (it != events.end()) res.Events.push_back(it->second);
    }
    return Error();
  }
  Error QueryStateAfterEvents(Context, const rsapi::QueryStateAfterEventsRequest& req,
                              rsapi::QueryStateAfterEventsResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    res.RoomExists = rooms.count(req.RoomID) > 0;
    res.PrevEventsExist = true;
    for (const auto& id : req.PrevEventIDs) {
      auto it = stateAfter.find(id);
      // All or nothing: if $a has an entry and $b has none, the state already gathered for $a is
      // cleared and PrevEventsExist is false, still without an error. An entry with an empty list
      // does count as known state.
      if (it == stateAfter.end()) {
        res.PrevEventsExist = false;
        res.StateEvents.clear();
        return Error();
      }
      for (const auto& e : it->second) res.StateEvents.push_back(e.Headered(rooms[req.RoomID].version));
    }
    return Error();
  }
  Error QueryLatestEventsAndState(Context, const rsapi::QueryLatestEventsAndStateRequest& req,
                                  rsapi::QueryLatestEventsAndStateResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    latestQueries.push_back(req);
    auto it = rooms.find(req.RoomID);
    if (it == rooms.end() || !it->second.exists) return Error();
    res.RoomExists = true;
    res.RoomVersion = it->second.version;
    res.LatestEvents = it->second.latest;
    res.Depth = it->second.depth;
    for (const auto& tuple : req.StateToFetch) {
      // Looks up the exact room, type and state key. A tuple with no current event is left out of
      // the answer.
      auto s = currentState.find({req.RoomID, tuple.EventType, tuple.StateKey});
      if (s != currentState.end()) res.StateEvents.push_back(s->second.Headered(it->second.version));
    }
    return Error();
  }

  Error QueryStateAndAuthChain(Context, const rsapi::QueryStateAndAuthChainRequest& req,
                               rsapi::QueryStateAndAuthChainResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    stateQueries.push_back(req);
    if (stateFails) return NewError("state store down");
    auto it = rooms.find(req.RoomID);
    if (it == rooms.end() || !it->second.exists) return Error();
    res.RoomExists = true;
    res.RoomVersion = it->second.version;
    // Set whatever the IDs are. A prev event with no scripted state just adds nothing, unlike in
    // QueryStateAfterEvents, where it empties the answer.
    res.PrevEventsExist = true;
    for (const auto& id : req.PrevEventIDs) {
      for (const auto& e : stateAfter[id]) res.StateEvents.push_back(e.Headered(it->second.version));
    }
    for (const auto& e : authChain) res.AuthChainEvents.push_back(e.Headered(it->second.version));
    return Error();
  }
  Error QueryServerAllowedToSeeEvent(Context, const rsapi::QueryServerAllowedToSeeEventRequest& req,
                                     rsapi::QueryServerAllowedToSeeEventResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    visibilityQueries++;
    if (visibilityFails) return NewError("visibility store down");
    // Events are visible unless listed in hidden. The asking server's name plays no part, and an
    // event the fake doesn't hold counts as visible.
    res.AllowedToSeeEvent = !hidden.count(req.EventID);
    return Error();
  }
  Error PerformBackfill(Context, const rsapi::PerformBackfillRequest& req,
                        rsapi::PerformBackfillResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    backfills.push_back(req);
    if (backfillFails) return NewError("backfill failed");
    // The scripted answer comes back whole, whatever limit or room was asked for. To check those,
    // look at the request recorded in backfills.
    res.Events = backfillAnswer;
    return Error();
  }
  Error QueryMissingEvents(Context, const rsapi::QueryMissingEventsRequest& req,
                           rsapi::QueryMissingEventsResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    missingQueries.push_back(req);
    // As with backfill, neither the limit nor the event IDs shape the answer; missingQueries shows
    // what was asked.
    res.Events = missingAnswer;
    return Error();
  }
  Error PerformInboundPeek(Context, const rsapi::PerformInboundPeekRequest& req,
                           rsapi::PerformInboundPeekResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    peeks.push_back(req);
    auto it = rooms.find(req.RoomID);
    if (it == rooms.end() || !it->second.exists) return Error();
    res.RoomExists = true;
    res.RoomVersion = it->second.version;
    // The room is only the first part of the key, so the whole map is walked and each current
    // state event of this room is taken.
    for (const auto& [k, e] : currentState) {
      if (std::get<0>(k) == req.RoomID) res.StateEvents.push_back(e.Headered(it->second.version));
    }
    for (const auto& e : authChain) res.AuthChainEvents.push_back(e.Headered(it->second.version));
    if (!it->second.latest.empty()) {
      // Only the first of the latest events is used, and only if the fake holds it. Otherwise
      // LatestEvent stays unset.
      auto ev = events.find(it->second.latest.front().EventID);
      if (ev != events.end()) res.LatestEvent = ev->second;
    }
    return Error();
  }
  Error GetRoomIDForAlias(Context, const rsapi::GetRoomIDForAliasRequest& req,
                          rsapi::GetRoomIDForAliasResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    if (aliasFails) return NewError("alias store down");
    // An unknown alias gives an empty room ID and no error.
    res.RoomID = aliases[req.Alias];
    return Error();
  }
  Error QueryPublishedRooms(Context, const rsapi::QueryPublishedRoomsRequest&,
                            rsapi::QueryPublishedRoomsResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    res.RoomIDs = published;
    return Error();
  }
  Error QueryBulkStateContent(Context, const rsapi::QueryBulkStateContentRequest& req,
                              rsapi::QueryBulkStateContentResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& id : req.RoomIDs) {
      auto it = bulkState.find(id);
      if (it != bulkState.end()) res.Rooms[id] = it->second;
    }
    return Error();
  }
  Error PerformInvite(Context, const rsapi::PerformInviteRequest& req, rsapi::PerformInviteResponse& res) override {
    std::lock_guard<std::mutex> g(mu);
    invites.push_back(req);
    // The refusal travels inside the response while the returned Error stays empty, so a caller
    // has to look at both.
    if (inviteRefusal) res.Error = *inviteRefusal;
    return Error();
  }

  // Input: recorded; one room's inputs must never run at the same time.
  void InputRoomEvents(Context ctx, const rsapi::InputRoomEventsRequest& req,
                       rsapi::InputRoomEventsResponse& res) override {
    // The whole batch is counted under the room of its last event, so a batch should hold events
    // of one room.
    std::string room;
    for (const auto& in : req.InputRoomEvents) {
      if (in.Event) room = in.Event->EventRef().RoomID();
    }
    {
      std::lock_guard<std::mutex> g(mu);
      // The first input of a room raises its count to 1. A second one arriving before the first is
      // done raises it to 2 and sets overlapped, which is never reset here. Inputs of different
      // rooms have separate counts and may overlap freely.
      if (++active[room] > 1) overlapped = true;
      inputContexts.push_back(ctx);
    }
    // Runs without the mutex, so the hook may block or call the locking methods. If the lock were
    // held, a second input could not get in and an overlap would never be noticed.
    if (onInput) onInput(req);
    std::lock_guard<std::mutex> g(mu);
    active[room]--;
    for (const auto& in : req.InputRoomEvents) {
      inputs.push_back(in);
      const auto& ev = in.Event->EventRef();
      auto refused = refuse.find(ev.EventID());
      // A refused event is recorded in inputs but not held, and it ends the batch. With $a, $b, $c
      // and $b refused, inputs gains $a and $b, only $a is held, and $c leaves no trace.
      if (refused != refuse.end()) {
        res.ErrMsg = refused->second;
        res.NotAllowed = true;
        break;
      }
      events[ev.EventID()] = *in.Event;
      if (in.Kind != rsapi::KindOutlier) haveState.insert(ev.EventID());
    }
    cv.notify_all();
  }

  // Waits until n events have been put in.
  bool WaitForInputs(size_t n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // n is the total since the fake was made, refused events included, not the number still to
    // come. Returns at once if it is already reached, and false if the time runs out first.
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return inputs.size() >= n; });
  }
  std::vector<rsapi::InputRoomEvent> Inputs() {
    // Hands out a copy made under the lock, so a test can walk it while more inputs arrive.
    std::lock_guard<std::mutex> g(mu);
    return inputs;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Room> rooms;
  std::map<std::string, hollowmere::HeaderedEvent> events;
  std::set<std::string> haveState;
  // Event ID -> the state after it, for QueryStateAfterEvents.
  std::map<std::string, std::vector<hollowmere::Event>> stateAfter;
  // (room, type, state key) -> the current state event.
  std::map<std::tuple<std::string, std::string, std::string>, hollowmere::Event> currentState;
  // Event ID -> the refusal it gets when put in.
  std::map<std::string, std::string> refuse;
  // Called without mu, so it must be set before the first input runs and left alone while inputs
  // are under way.
  std::function<void(const rsapi::InputRoomEventsRequest&)> onInput;
  std::vector<rsapi::InputRoomEvent> inputs;
  std::vector<Context> inputContexts;
  std::vector<rsapi::QueryLatestEventsAndStateRequest> latestQueries;
  std::map<std::string, int> active;
  std::vector<hollowmere::Event> authChain;  // of every state answer
  std::vector<rsapi::QueryStateAndAuthChainRequest> stateQueries;
  std::set<std::string> hidden;  // events no other server may see
  std::vector<rsapi::PerformBackfillRequest> backfills;
  std::vector<hollowmere::HeaderedEvent> backfillAnswer;
  std::vector<rsapi::QueryMissingEventsRequest> missingQueries;
  std::vector<hollowmere::HeaderedEvent> missingAnswer;
  std::vector<rsapi::PerformInboundPeekRequest> peeks;
  std::map<std::string, std::string> aliases;
  std::vector<std::string> published;
  std::map<std::string, std::map<hollowmere::StateKeyTuple, std::string>> bulkState;
  std::vector<rsapi::PerformInviteRequest> invites;
  std::optional<rsapi::PerformError> inviteRefusal;
  bool stateFails = false, visibilityFails = false, backfillFails = false, aliasFails = false;
  // This and the other two query counters go up before any failure is returned, so they count
  // attempts, not successes.
  int visibilityQueries = 0;
  bool overlapped = false;
  bool eventsFail = false;
  int aclQueries = 0;
  int byIDQueries = 0;
};

}  // namespace korvalin::federationapi::testing
