/*
 * Picks one event for each state key on which several events disagree. ResolveConflicts splits the
 * input into settled and conflicted keys and hands the conflicted ones to the v1 or v2 resolver,
 * chosen by room version. Both resolvers keep a map of the state so far, try candidates in a fixed
 * order and admit those that pass the auth check against that map, so each admission affects the
 * checks after it. V1 works by event type and depth; v2 first settles power events and their auth
 * chains, then sorts the rest along the chain of power-levels events. stateResolverV2 supplies
 * v2's event lookup, sender power and topological order.
 */
#include "hollowmere/stateres.h"

#include <algorithm>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_set>

#include "hollowmere/auth.h"
#include "hollowmere/content.h"
#include "internal/crypto.h"
#include "internal/log.h"

namespace hollowmere {

namespace json = boost::json;

namespace {

using StateMap = std::map<StateKeyTuple, Event>;

// A non-state event would get the same key as a state event of its type with an empty state key,
// so callers filter with IsStateEvent first.
StateKeyTuple KeyOf(const Event& e) { return {e.Type(), e.StateKey().value_or("")}; }

bool IsStateEvent(const Event& e) { return e && e.StateKey().has_value(); }

// Looks state up in `state` first and, for keys it lacks, in `fallback`
// (an event's own auth events). Either may be null.
class LayeredProvider final : public AuthEventProvider {
 public:
  LayeredProvider(const StateMap* state, const StateMap* fallback) : state_(state), fallback_(fallback) {}

  Result<Event> Create() const override { return Get(std::string(MRoomCreate), ""); }
  Result<Event> JoinRules() const override { return Get(std::string(MRoomJoinRules), ""); }
  Result<Event> PowerLevels() const override { return Get(std::string(MRoomPowerLevels), ""); }
  Result<Event> Member(std::string_view k) const override { return Get(std::string(MRoomMember), k); }
  Result<Event> ThirdPartyInvite(std::string_view k) const override {
    return Get(std::string(MRoomThirdPartyInvite), k);
  }

 private:
  Event Get(std::string type, std::string_view stateKey) const {
    StateKeyTuple key{std::move(type), std::string(stateKey)};
    // The order matters: state resolved so far outranks what the event itself cites. A topic
    // citing power levels that give its sender 50 is still judged by newer ones in `state` that
    // give 0.
    for (const StateMap* m : {state_, fallback_}) {
      if (!m) continue;
      if (auto it = m->find(key); it != m->end()) return it->second;
    }
    // A missing key is reported as a successful result holding an empty Event, not as an error.
    return Event();
  }

  // Borrowed, not owned: both maps must outlive the provider, which AllowedIn ensures by keeping
  // it local to one check.
  const StateMap* state_;
  const StateMap* fallback_;
};

bool AllowedIn(const Event& e, const StateMap& state, const StateMap* fallback = nullptr) {
  LayeredProvider p(&state, fallback);
  // Any failure, not only a refusal, keeps the event out.
  return !Allowed(e, p);
}

std::string SHA1Of(const Event& e) { return korvalin::crypto::SHA1(e.EventID()); }

// Events with repeated IDs dropped (the first kept), non-state events left
// out.
std::vector<Event> UniqueStateEvents(const std::vector<Event>& events) {
  std::vector<Event> out;
  std::unordered_set<std::string> seen;
  for (const Event& e : events) {
    if (!IsStateEvent(e)) continue;
    if (seen.insert(e.EventID()).second) out.push_back(e);
  }
  return out;
}

// Tie-break key of v2: highest power first, then lowest timestamp, then
// lowest event ID.
struct OrderKey {
  int64_t power;
  Timestamp ts;
  std::string id;
  bool operator<(const OrderKey& o) const {
    if (power != o.power) return power > o.power;
    if (ts != o.ts) return ts < o.ts;
    // IDs are unique within a list being ordered, so no two keys tie and the result does not
    // depend on input order.
    return id < o.id;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Version 1

std::vector<Event> ResolveStateConflicts(const std::vector<Event>& conflicted, const std::vector<Event>& authEvents) {
  // The state the checks run against: it starts as the unconflicted events and takes in each
  // winner, so power levels, join rules and members must be settled before the keys that depend on
  // them.
  StateMap r;
  for (const Event& e : authEvents) {
    if (IsStateEvent(e)) r.insert_or_assign(KeyOf(e), e);
  }
  std::map<StateKeyTuple, std::vector<Event>> byKey;
  for (const Event& e : UniqueStateEvents(conflicted)) byKey[KeyOf(e)].push_back(e);

  std::vector<Event> out;
  // Power levels, join rules and members: oldest first, each later one kept
  // while it is allowed on top of the ones before.
  auto iterative = [&](std::vector<Event> list) {
    std::vector<std::pair<std::string, Event>> keyed;
    keyed.reserve(list.size());
    // std::move is only a cast here, and the hash is computed before emplace_back moves the event,
    // so SHA1Of still reads a full event.
    for (Event& e : list) keyed.emplace_back(SHA1Of(e), std::move(e));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.second.Depth() != b.second.Depth()) return a.second.Depth() < b.second.Depth();
      // At equal depth the highest hash goes first, so the lowest is applied last and holds the
      // key if it is allowed.
      return a.first > b.first;
    });
    StateKeyTuple key = KeyOf(keyed.front().second);
    // The oldest event is seeded without an auth check, so a key handled here always gets a
    // winner. It also gives the next event something to be checked against.
    r.insert_or_assign(key, keyed.front().second);
    for (size_t i = 1; i < keyed.size(); ++i) {
      // The first refusal ends the run, and deeper events are not tried. With depths 3, 6 and 8, a
      // refusal at 6 leaves the event of depth 3 in place even if the one at 8 would pass.
      if (!AllowedIn(keyed[i].second, r)) break;
      r.insert_or_assign(key, keyed[i].second);
    }
    out.push_back(r[key]);
  };
  auto take = [&](const StateKeyTuple& key) {
    auto it = byKey.find(key);
    if (it == byKey.end()) return;
    iterative(std::move(it->second));
    // Erasing the key keeps it out of the later passes, which handle whatever remains in byKey.
    byKey.erase(it);
  };
  take({std::string(MRoomPowerLevels), ""});
  take({std::string(MRoomJoinRules), ""});
  // Members in ascending state key order: earlier keys change the state the
  // later ones are checked in.
  for (auto it = byKey.begin(); it != byKey.end();) {
    if (it->first.EventType == MRoomMember) {
      iterative(std::move(it->second));
      it = byKey.erase(it);
    } else {
      ++it;
    }
  }
  // Everything else: the newest event that is allowed.
  for (auto& [key, list] : byKey) {
    std::vector<std::pair<std::string, Event>> keyed;
    for (Event& e : list) keyed.emplace_back(SHA1Of(e), std::move(e));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.second.Depth() != b.second.Depth()) return a.second.Depth() > b.second.Depth();
      // The lowest hash comes first here, the reverse of the tie-break in `iterative`, because
      // this pass stops at the first allowed event instead of keeping the last.
      return a.first < b.first;
    });
    // If every candidate is refused, the key gets no event and is missing from the result. With
    // depths 10, 9 and 7, a refused 10 passes the choice to 9.
    for (const auto& [hash, e] : keyed) {
      if (AllowedIn(e, r)) {
        r.insert_or_assign(key, e);
        out.push_back(e);
        break;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Version 2

stateResolverV2::stateResolverV2(const std::vector<Event>& known) {
  for (const Event& e : known) Add(e);
}

void stateResolverV2::Add(const Event& e) {
  // emplace keeps the event already stored under an ID, so adding a repeat changes nothing.
  if (e) known_.emplace(e.EventID(), e);
}

Event stateResolverV2::Find(const std::string& eventID) const {
  auto it = known_.find(eventID);
  return it == known_.end() ? Event() : it->second;
}

int64_t stateResolverV2::SenderPower(const Event& e) {
  // The cached value is not recomputed when events are added later, so an event's auth events must
  // be known before its power is first asked for.
  if (auto it = power_.find(e.EventID()); it != power_.end()) return it->second;
  Event pl, create;
  for (const std::string& id : e.AuthEventIDs()) {
    Event a = Find(id);
    if (!a || !a.StateKeyEquals("")) continue;
    if (a.Type() == MRoomPowerLevels) pl = a;
    if (a.Type() == MRoomCreate) create = a;
  }
  int64_t power = 0;
  // Once a power-levels event is found, the creator rule no longer applies: the level comes from
  // the sender's entry in `users`, else from users_default, else it is 0. Without one, the room's
  // creator gets 100 and everyone else 0.
  if (pl) {
    const json::object& c = pl.ContentObject();
    const json::value* level = nullptr;
    if (const json::value* users = c.if_contains("users"); users && users->is_object()) {
      level = users->get_object().if_contains(e.Sender());
    }
    if (!level) level = c.if_contains("users_default");
    if (level) {
      // A level that does not parse leaves the power at 0.
      if (auto r = ParsePowerLevelValue(*level, pl.Version()); r.ok()) power = *r;
    }
  } else if (create) {
    const json::value* creator = create.ContentObject().if_contains("creator");
    if (creator && creator->is_string() && creator->get_string() == e.Sender()) power = 100;
  }
  power_.emplace(e.EventID(), power);
  return power;
}

std::vector<Event> stateResolverV2::reverseTopologicalOrdering(const std::vector<Event>& events,
                                                               TopologicalOrder order) {
  if (order != TopologicalOrderByPrevEvents && order != TopologicalOrderByAuthEvents) {
    korvalin::Log().Fatalf("hollowmere.reverseTopologicalOrdering unknown Ordering {}", static_cast<int>(order));
  }
  // Index the events (repeats once), their in-list parents and children.
  std::unordered_map<std::string, size_t> index;
  std::vector<Event> list;
  for (const Event& e : events) {
    if (e && index.emplace(e.EventID(), list.size()).second) list.push_back(e);
  }
  size_t n = list.size();
  std::vector<size_t> pending(n, 0);
  std::vector<std::vector<size_t>> children(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& refs = order == TopologicalOrderByAuthEvents ? list[i].AuthEventIDs() : list[i].PrevEventIDs();
    std::unordered_set<size_t> parents;
    for (const std::string& id : refs) {
      auto it = index.find(id);
      // References outside the list are ignored, so two events linked only through an absent one
      // are not ordered by that link. A self-reference is skipped because the event would
      // otherwise wait for itself forever.
      if (it != index.end() && it->second != i && parents.insert(it->second).second) {
        children[it->second].push_back(i);
        ++pending[i];
      }
    }
  }
  std::vector<OrderKey> keys;
  keys.reserve(n);
  for (const Event& e : list) keys.push_back({SenderPower(e), e.OriginServerTS(), e.EventID()});
  // priority_queue serves its greatest element, so the comparison is reversed to bring out the
  // smallest OrderKey.
  auto later = [&](size_t a, size_t b) { return keys[b] < keys[a]; };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> ready(later);
  for (size_t i = 0; i < n; ++i) {
    if (pending[i] == 0) ready.push(i);
  }
  std::vector<Event> out;
  out.reserve(n);
  std::vector<bool> done(n, false);
  while (!ready.empty()) {
    size_t x = ready.top();
    ready.pop();
    done[x] = true;
    out.push_back(list[x]);
    for (size_t c : children[x]) {
      // An event is queued only when its last in-list parent has been output: one that follows A,
      // B and E starts at 3 and becomes ready on the third decrement.
      if (--pending[c] == 0) ready.push(c);
    }
  }
  if (out.size() < n) {
    // A reference cycle (possible only with forged v1/v2 event IDs): keep
    // the events, after all the others.
    std::vector<size_t> rest;
    // This also collects events that merely descend from a cycle, since their count never reaches
    // 0. They are sorted by key alone, without regard to references.
    for (size_t i = 0; i < n; ++i) {
      if (!done[i]) rest.push_back(i);
    }
    std::sort(rest.begin(), rest.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    for (size_t i : rest) out.push_back(list[i]);
  }
  return out;
}

namespace {

bool IsPowerEvent(const Event& e) {
  if (!IsStateEvent(e)) return false;
  if (e.Type() == MRoomPowerLevels || e.Type() == MRoomJoinRules) return e.StateKeyEquals("");
  if (e.Type() != MRoomMember) return false;
  const json::value* m = e.ContentObject().if_contains("membership");
  if (!m || !m->is_string()) return false;
  // A leave or ban counts only when someone else sent it, which separates a kick from a member
  // leaving. The dereference is valid because IsStateEvent has already confirmed a state key.
  return (m->get_string() == Leave || m->get_string() == Ban) && e.Sender() != *e.StateKey();
}

// The event's own auth events (as far as they are known), keyed.
StateMap OwnAuthEvents(const stateResolverV2& r, const Event& e) {
  StateMap m;
  for (const std::string& id : e.AuthEventIDs()) {
    Event a = r.Find(id);
    if (IsStateEvent(a)) m.insert_or_assign(KeyOf(a), a);
  }
  return m;
}

void IterativeAuthChecks(const stateResolverV2& r, StateMap& state, const std::vector<Event>& ordered) {
  for (const Event& e : ordered) {
    StateMap own = OwnAuthEvents(r, e);
    // Unlike in v1, a refused event is skipped and the loop goes on. The event's own auth events
    // only fill gaps, such as a power-levels key that is itself in conflict and not yet settled.
    if (AllowedIn(e, state, &own)) state.insert_or_assign(KeyOf(e), e);
  }
}

// The power-levels event among an event's auth events, or an empty Event.
Event AuthPowerLevels(const stateResolverV2& r, const Event& e) {
  for (const std::string& id : e.AuthEventIDs()) {
    Event a = r.Find(id);
    if (a && a.Type() == MRoomPowerLevels && a.StateKeyEquals("")) return a;
  }
  return Event();
}

// Mainline ordering of events based on the power-levels event pl (may be
// empty): events whose power-levels chain meets the mainline further from
// pl come first, those that never meet it first of all; then timestamp,
// then event ID.
std::vector<Event> MainlineOrdering(const stateResolverV2& r, const Event& pl, std::vector<Event> events) {
  constexpr int64_t kInfinity = std::numeric_limits<int64_t>::max();
  std::unordered_map<std::string, int64_t> mainline;
  // pl gets position 0, the power levels it cites 1, and so on back. The contains test ends the
  // walk if the chain loops.
  for (Event p = pl; p && !mainline.contains(p.EventID()); p = AuthPowerLevels(r, p)) {
    mainline.emplace(p.EventID(), static_cast<int64_t>(mainline.size()));
  }
  // Position of each power-levels event met on the walks.
  std::unordered_map<std::string, int64_t> known;
  auto position = [&](const Event& e) -> int64_t {
    std::vector<std::string> walked;
    int64_t pos = kInfinity;
    std::unordered_set<std::string> seen;
    // The walk starts at the power levels the event cites, not at the event itself, even when that
    // is a power-levels event.
    for (Event p = AuthPowerLevels(r, e); p; p = AuthPowerLevels(r, p)) {
      const std::string& id = p.EventID();
      if (auto it = mainline.find(id); it != mainline.end()) {
        pos = it->second;
        break;
      }
      if (auto it = known.find(id); it != known.end()) {
        pos = it->second;
        break;
      }
      // A chain that loops without touching the mainline keeps the position at infinity.
      if (!seen.insert(id).second) break;
      walked.push_back(id);
    }
    // Every event passed on the way shares the meeting point, so later walks that reach one of
    // them can stop there.
    for (const std::string& id : walked) known.emplace(id, pos);
    return pos;
  };
  struct Keyed {
    int64_t pos;
    Timestamp ts;
    Event e;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(events.size());
  for (Event& e : events) {
    int64_t pos = position(e);
    Timestamp ts = e.OriginServerTS();
    keyed.push_back({pos, ts, std::move(e)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Larger positions go first so that events resting on the newest power levels are applied last
    // and win. If P1 is at 0 and P0 at 1, an event citing neither (infinity) precedes one citing
    // P0, then one citing P1.
    if (a.pos != b.pos) return a.pos > b.pos;
    if (a.ts != b.ts) return a.ts < b.ts;
    return a.e.EventID() < b.e.EventID();
  });
  std::vector<Event> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.e));
  return out;
}

}  // namespace

std::vector<Event> ResolveStateConflictsV2(const std::vector<Event>& conflicted, const std::vector<Event>& unconflicted,
                                           const std::vector<Event>& authEvents,
                                           const std::vector<Event>& authDifference) {
  stateResolverV2 r;
  // Everything is added before any ordering starts, because SenderPower caches what it finds.
  for (const auto* list : {&conflicted, &unconflicted, &authEvents, &authDifference}) {
    for (const Event& e : *list) r.Add(e);
  }

  StateMap unconflictedMap;
  for (const Event& e : unconflicted) {
    if (IsStateEvent(e)) unconflictedMap.insert_or_assign(KeyOf(e), e);
  }

  // The full conflicted set, each event once.
  std::vector<Event> full;
  std::unordered_set<std::string> inFull;
  for (const auto* list : {&conflicted, &authDifference}) {
    for (const Event& e : *list) {
      if (IsStateEvent(e) && inFull.insert(e.EventID()).second) full.push_back(e);
    }
  }

  // Power events and every event of their auth chains in the full set.
  std::unordered_set<std::string> inPower;
  std::vector<Event> power;
  std::vector<Event> walk;
  for (const Event& e : full) {
    if (IsPowerEvent(e) && inPower.insert(e.EventID()).second) {
      power.push_back(e);
      walk.push_back(e);
    }
  }
  std::unordered_set<std::string> visited;
  while (!walk.empty()) {
    Event e = std::move(walk.back());
    walk.pop_back();
    for (const std::string& id : e.AuthEventIDs()) {
      // visited is separate from inPower because the walk must also pass through auth events
      // outside the full set, which may lead back to ones inside it.
      if (!visited.insert(id).second) continue;
      Event a = r.Find(id);
      if (!a) continue;
      walk.push_back(a);
      if (inFull.contains(id) && inPower.insert(id).second) power.push_back(a);
    }
  }

  StateMap state = unconflictedMap;
  IterativeAuthChecks(r, state, r.reverseTopologicalOrdering(power, TopologicalOrderByAuthEvents));

  std::vector<Event> rest;
  for (const Event& e : full) {
    if (!inPower.contains(e.EventID())) rest.push_back(e);
  }
  Event pl;
  // Read after the first pass, so the mainline is built from the power levels just resolved. pl
  // stays empty if none were accepted, and then every event has position infinity.
  if (auto it = state.find({std::string(MRoomPowerLevels), ""}); it != state.end()) pl = it->second;
  IterativeAuthChecks(r, state, MainlineOrdering(r, pl, std::move(rest)));

  // Events from the auth difference can share a key with an unconflicted event and may have
  // replaced it during the checks, so the agreed events are put back last.
  for (const auto& [key, e] : unconflictedMap) state.insert_or_assign(key, e);

  std::vector<Event> out;
  out.reserve(state.size());
  for (auto& [key, e] : state) out.push_back(e);
  return out;
}

// ---------------------------------------------------------------------------

Result<std::vector<Event>> ResolveConflicts(const RoomVersion& roomVersion, const std::vector<Event>& stateEvents,
                                            const std::vector<Event>& authEvents) {
  KV_ASSIGN_OR_RETURN(StateResAlgorithmVersion algorithm, roomVersion.StateResAlgorithm());

  std::map<StateKeyTuple, std::vector<Event>> byKey;
  for (const Event& e : UniqueStateEvents(stateEvents)) byKey[KeyOf(e)].push_back(e);
  std::vector<Event> conflicted, unconflicted;
  for (auto& [key, list] : byKey) {
    auto& into = list.size() == 1 ? unconflicted : conflicted;
    into.insert(into.end(), list.begin(), list.end());
  }
  // Without conflicts no auth check is run, and the events are returned as given.
  if (conflicted.empty()) return unconflicted;

  switch (algorithm) {
    case StateResAlgorithmVersion::V1: {
      std::vector<Event> out = unconflicted;
      // V1 checks against the unconflicted state alone; authEvents plays no part in it.
      std::vector<Event> resolved = ResolveStateConflicts(conflicted, unconflicted);
      out.insert(out.end(), resolved.begin(), resolved.end());
      return out;
    }
    case StateResAlgorithmVersion::V2: {
      stateResolverV2 known(stateEvents);
      for (const Event& e : authEvents) known.Add(e);
      // Each conflicted event's auth set: its auth chain among the given
      // events.
      std::vector<std::unordered_set<std::string>> sets;
      std::vector<Event> chainEvents;
      std::unordered_set<std::string> inChains;
      for (const Event& c : conflicted) {
        std::unordered_set<std::string> set;
        std::vector<std::string> walk(c.AuthEventIDs().begin(), c.AuthEventIDs().end());
        while (!walk.empty()) {
          std::string id = std::move(walk.back());
          walk.pop_back();
          Event a = known.Find(id);
          // Unknown IDs are left out of the set, and an ID already in it is not walked again,
          // which also ends loops.
          if (!a || !set.insert(id).second) continue;
          if (inChains.insert(id).second) chainEvents.push_back(a);
          walk.insert(walk.end(), a.AuthEventIDs().begin(), a.AuthEventIDs().end());
        }
        sets.push_back(std::move(set));
      }
      std::vector<Event> difference;
      for (const Event& a : chainEvents) {
        // Suppose PA cites C, JA and P0, while PB cites C, P0 and JB, and JB in turn cites JR. If
        // JA is also in PB's chain, only JB and JR are missing from one set, so they form the
        // difference.
        bool inEvery = std::all_of(sets.begin(), sets.end(), [&](const auto& s) { return s.contains(a.EventID()); });
        if (!inEvery) difference.push_back(a);
      }
      std::vector<Event> all = authEvents;
      all.insert(all.end(), stateEvents.begin(), stateEvents.end());
      return ResolveStateConflictsV2(conflicted, unconflicted, all, difference);
    }
  }
  return korvalin::NewError(fmt::format("unsupported state resolution algorithm {}", static_cast<int>(algorithm)));
}

}  // namespace hollowmere
