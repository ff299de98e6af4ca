#pragma once
// State resolution: when the states after several events disagree on a
// (type, state key), which event holds it. Version 1 serves room version 1,
// version 2 every later one. Both work only on the events they are given:
// an auth event that is not among them counts as absent.

#include <string>
#include <unordered_map>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/roomversion.h"

namespace hollowmere {

// State resolution v1. conflicted: the events of the conflicted keys;
// authEvents: the unconflicted state the auth checks start from. Returns,
// for each conflicted key it settles, the chosen event (always one of the
// conflicted events). Never fails.
std::vector<Event> ResolveStateConflicts(const std::vector<Event>& conflicted, const std::vector<Event>& authEvents);

// State resolution v2. conflicted: the events of the conflicted keys;
// unconflicted: the keys every state agrees on; authEvents: events the
// resolver may find auth events among; authDifference: the auth events not
// shared by every conflicted event's auth set, which join the conflicted
// events for resolution. Returns the whole resolved state (unconflicted
// events included), every event taken from those given. Never fails.
std::vector<Event> ResolveStateConflictsV2(const std::vector<Event>& conflicted, const std::vector<Event>& unconflicted,
                                           const std::vector<Event>& authEvents,
                                           const std::vector<Event>& authDifference);

// Resolves a flat list of state events by the room version's algorithm:
// repeated event IDs are dropped, a key held by one event is settled, keys
// held by several are resolved. For v2 each conflicted event's auth set is
// its auth chain among the given events, and the auth difference is taken
// over those sets. Returns one event per key, or UnsupportedRoomVersionError.
Result<std::vector<Event>> ResolveConflicts(const RoomVersion& roomVersion, const std::vector<Event>& stateEvents,
                                            const std::vector<Event>& authEvents);

// Which references reverseTopologicalOrdering follows.
enum TopologicalOrder : int {
  TopologicalOrderByPrevEvents = 1,
  TopologicalOrderByAuthEvents = 2,
};

// The orderings of state resolution v2 over a known set of events (the ones
// auth events are looked up among).
class stateResolverV2 {
 public:
  stateResolverV2() = default;
  explicit stateResolverV2(const std::vector<Event>& known);

  // The events ordered so that each comes after those of its references
  // (prev or auth events, by order) that are in the list; among the events
  // free to come next, the sender with the highest power level (from the
  // event's own auth events) first, then the lowest origin_server_ts, then
  // the lowest event ID. Events caught in a reference cycle come last, in
  // that same order. Any other order aborts the process.
  std::vector<Event> reverseTopologicalOrdering(const std::vector<Event>& events, TopologicalOrder order);

  // The sender's power level looked up in the event's own auth events.
  int64_t SenderPower(const Event& e);
  // The event with this ID among the known ones, or an empty Event.
  Event Find(const std::string& eventID) const;
  void Add(const Event& e);

 private:
  std::unordered_map<std::string, Event> known_;
  std::unordered_map<std::string, int64_t> power_;
};

}  // namespace hollowmere
