#include "syncapi/internal/visibility.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "internal/log.h"

namespace korvalin::syncapi::internal {

namespace {

namespace rsapi = roomserver::api;
using hollowmere::HeaderedEvent;

constexpr const char* kMember = "m.room.member";
constexpr const char* kHistoryVisibility = "m.room.history_visibility";
// How many of the user's own membership events are followed back to find
// where their last stay in the room ended.
constexpr int kMaxMembershipSteps = 50;

// What the rule reads of the state at an event.
struct Seen {
  std::optional<std::string> visibility;  // absent: no visibility event
  std::string membership;                 // the user's; "" when none
  std::optional<HeaderedEvent> memberEvent;
};

bool topologyLess(const types::StreamEvent& a, const types::StreamEvent& b) {
  if (a.Event->Depth() != b.Event->Depth()) return a.Event->Depth() < b.Event->Depth();
  return a.StreamPosition < b.StreamPosition;
}

class Decider {
 public:
  Decider(Context ctx, rsapi::RoomserverInternalAPI& rsAPI, const std::string& userID,
          const rsapi::QueryMembershipForUserResponse* now)
      : ctx_(ctx), rsAPI_(rsAPI), userID_(userID) {
    if (now) now_ = *now;
  }

  bool ownMembership(const hollowmere::Event& ev) const { return ev.Type() == kMember && ev.StateKeyEquals(userID_); }

  // The state after the event's previous events, from the room server.
  Result<Seen> stateBefore(const hollowmere::Event& ev) {
    std::string key;
    for (const auto& id : ev.PrevEventIDs()) key += id + '\n';
    if (auto it = queried_.find(key); it != queried_.end()) return it->second;
    rsapi::QueryStateAfterEventsRequest req;
    req.RoomID = ev.RoomID();
    req.PrevEventIDs = ev.PrevEventIDs();
    req.StateToFetch = {{kMember, userID_}, {kHistoryVisibility, ""}};
    rsapi::QueryStateAfterEventsResponse res;
    if (Error err = rsAPI_.QueryStateAfterEvents(ctx_, req, res)) return Errorf("rsAPI.QueryStateAfterEvents: {}", err);
    Seen s;
    if (!res.RoomExists || !res.PrevEventsExist) {
      // Nothing known before it: as at the start of a room.
      LoggerFromContext(ctx_)
          .WithField("event_id", ev.EventID())
          .Warn("No state before the event: its history visibility is the default");
    }
    for (const auto& h : res.StateEvents) {
      if (h->Type() == kHistoryVisibility && h->StateKeyEquals("")) {
        // A value that cannot be read is no known value.
        s.visibility = h->HistoryVisibility().value_or("");
      } else if (h->Type() == kMember && h->StateKeyEquals(userID_)) {
        s.membership = h->Membership().value_or("");
        s.memberEvent = h;
      }
    }
    queried_[key] = s;
    return s;
  }

  // The state after the event, from the state before it.
  Seen apply(Seen s, const HeaderedEvent& ev) const {
    if (ev->Type() == kHistoryVisibility && ev->StateKeyEquals("")) s.visibility = ev->HistoryVisibility().value_or("");
    if (ownMembership(ev.EventRef())) {
      s.membership = ev->Membership().value_or("");
      s.memberEvent = ev;
    }
    return s;
  }

  // Whether the user was joined at some point after an event of the given
  // depth, beyond the events at hand: they are joined now, or their last
  // stay ended deeper in the room.
  Result<bool> joinedAfter(const std::string& roomID, int64_t depth) {
    KV_ASSIGN_OR_RETURN(const rsapi::QueryMembershipForUserResponse* now, membershipNow(roomID));
    if (now->IsInRoom) return true;
    if (!lastStayEnd_) {
      KV_ASSIGN_OR_RETURN(lastStayEnd_, findLastStayEnd(*now));
    }
    const std::optional<HeaderedEvent>& end = *lastStayEnd_;
    return end.has_value() && depth < (*end)->Depth();
  }

 private:
  Result<const rsapi::QueryMembershipForUserResponse*> membershipNow(const std::string& roomID) {
    if (!now_) {
      rsapi::QueryMembershipForUserResponse res;
      if (Error err = rsAPI_.QueryMembershipForUser(ctx_, {roomID, userID_}, res)) {
        return Errorf("rsAPI.QueryMembershipForUser: {}", err);
      }
      now_ = std::move(res);
    }
    return &*now_;
  }

  // The membership event that ended the user's last stay (the first after
  // their last join), followed back from their membership now; none when
  // they never joined.
  Result<std::optional<HeaderedEvent>> findLastStayEnd(const rsapi::QueryMembershipForUserResponse& now) {
    const std::optional<HeaderedEvent> kNone;
    if (now.EventID.empty()) return kNone;
    rsapi::QueryEventsByIDResponse found;
    if (Error err = rsAPI_.QueryEventsByID(ctx_, {{now.EventID}}, found)) {
      return Errorf("rsAPI.QueryEventsByID: {}", err);
    }
    if (found.Events.empty()) return kNone;
    HeaderedEvent ev = found.Events.front();
    for (int step = 0; step < kMaxMembershipSteps; ++step) {
      KV_ASSIGN_OR_RETURN(Seen before, stateBefore(ev.EventRef()));
      if (before.membership == "join") return std::optional<HeaderedEvent>(ev);
      if (!before.memberEvent) return kNone;
      ev = *before.memberEvent;
    }
    return kNone;
  }

  Context ctx_;
  rsapi::RoomserverInternalAPI& rsAPI_;
  const std::string& userID_;
  std::optional<rsapi::QueryMembershipForUserResponse> now_;
  std::optional<std::optional<HeaderedEvent>> lastStayEnd_;
  std::map<std::string, Seen> queried_;  // previous event IDs ->
};

}  // namespace

struct VisibilityMemo::Impl {
  struct Last {
    std::string eventID;
    Seen after;
  };
  const size_t maxEntries;
  std::mutex mu;
  std::unordered_map<std::string, Last> last;  // user and room ->

  static std::string key(const std::string& userID, const std::string& roomID) { return userID + '\n' + roomID; }
  std::optional<Seen> find(const std::string& userID, const std::string& roomID, const std::string& eventID) {
    std::lock_guard<std::mutex> g(mu);
    auto it = last.find(key(userID, roomID));
    if (it == last.end() || it->second.eventID != eventID) return std::nullopt;
    return it->second.after;
  }
  void keep(const std::string& userID, const std::string& roomID, const std::string& eventID, const Seen& after) {
    std::lock_guard<std::mutex> g(mu);
    if (last.size() >= maxEntries) last.clear();
    last[key(userID, roomID)] = Last{eventID, after};
  }
};

VisibilityMemo::VisibilityMemo(size_t maxEntries) : impl_(new Impl{maxEntries, {}, {}}) {}
VisibilityMemo::~VisibilityMemo() = default;
VisibilityMemo::Impl& MemoImpl(VisibilityMemo& memo) { return *memo.impl_; }

Result<std::vector<types::StreamEvent>> FilterHistoryVisible(Context ctx, roomserver::api::RoomserverInternalAPI& rsAPI,
                                                             const std::string& userID,
                                                             std::vector<types::StreamEvent> events,
                                                             const rsapi::QueryMembershipForUserResponse* membershipNow,
                                                             VisibilityMemo* memo) {
  if (events.empty()) return events;
  Decider d(ctx, rsAPI, userID, membershipNow);
  VisibilityMemo::Impl* kept = memo ? &MemoImpl(*memo) : nullptr;
  const std::string& roomID = events.front().Event->RoomID();

  // In the room's order, so that an event's previous events come before
  // it: the state after an event followed by a single one of the list is
  // worked out from that one's, without asking.
  std::vector<size_t> order(events.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return topologyLess(events[a], events[b]); });
  std::map<std::string, Seen> after;
  std::vector<Seen> before(events.size());
  std::vector<bool> joinedAt(events.size()), invitedAt(events.size());
  for (size_t i : order) {
    const HeaderedEvent& ev = events[i].Event;
    const auto& prevs = ev->PrevEventIDs();
    auto known = prevs.size() == 1 ? after.find(prevs.front()) : after.end();
    std::optional<Seen> remembered;
    if (known == after.end() && kept && prevs.size() == 1) remembered = kept->find(userID, roomID, prevs.front());
    if (known != after.end()) {
      before[i] = known->second;
    } else if (remembered) {
      before[i] = std::move(*remembered);
    } else {
      KV_ASSIGN_OR_RETURN(before[i], d.stateBefore(ev.EventRef()));
    }
    Seen made = d.apply(before[i], ev);
    const bool own = d.ownMembership(ev.EventRef());
    joinedAt[i] = before[i].membership == "join" || (own && made.membership == "join");
    invitedAt[i] = before[i].membership == "invite" || (own && made.membership == "invite");
    after[ev->EventID()] = std::move(made);
  }

  if (kept) {
    const std::string& lastID = events[order.back()].Event->EventID();
    kept->keep(userID, roomID, lastID, after[lastID]);
  }

  // Joined at an event later in the room than this one.
  std::vector<bool> joinedLater(events.size());
  bool later = false;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    joinedLater[*it] = later;
    later = later || joinedAt[*it];
  }

  std::vector<types::StreamEvent> visible;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string visibility = before[i].visibility.value_or("shared");
    bool ok = joinedAt[i];
    if (visibility == "world_readable") {
      ok = true;
    } else if (visibility == "invited") {
      ok = ok || invitedAt[i];
    } else if (visibility == "shared" && !ok) {
      ok = joinedLater[i];
      if (!ok) {
        KV_ASSIGN_OR_RETURN(ok, d.joinedAfter(events[i].Event->RoomID(), events[i].Event->Depth()));
      }
    }
    if (ok) visible.push_back(std::move(events[i]));
  }
  return visible;
}

}  // namespace korvalin::syncapi::internal
