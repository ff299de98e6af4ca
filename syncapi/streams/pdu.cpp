// The room-event stream: timelines and state of the rooms a user is in,
// peeks into or has left.

#include <boost/json.hpp>
#include <condition_variable>

#include "internal/log.h"
#include "syncapi/internal/visibility.h"
#include "syncapi/storage/shared/database.h"
#include "syncapi/streams/streams.h"

namespace korvalin::syncapi::streams {

namespace {

using hollowmere::HeaderedEvent;
namespace rsapi = roomserver::api;

// What the user is told of their membership when the room's entry says it.
const rsapi::QueryMembershipForUserResponse* joinedNow() {
  // Built once, on the first call. C++ makes the initialisation of a function-local static
  // thread-safe, which is needed as the workers of a complete sync call this at the same time.
  static const rsapi::QueryMembershipForUserResponse joined = [] {
    rsapi::QueryMembershipForUserResponse r;
    r.HasBeenInRoom = true;
    r.IsInRoom = true;
    r.Membership = "join";
    return r;
  }();
  return &joined;
}

std::vector<hollowmere::ClientEvent> syncForm(const std::vector<HeaderedEvent>& events) {
  return hollowmere::HeaderedToClientEvents(events, hollowmere::FormatSync);
}

// A state event that is also in the timeline is given only there.
std::vector<HeaderedEvent> removeDuplicates(std::vector<HeaderedEvent> state,
                                            const std::vector<HeaderedEvent>& recent) {
  for (const auto& ev : recent) {
    if (!ev->StateKey()) continue;
    for (size_t i = 0; i < state.size(); ++i) {
      if (state[i]->EventID() == ev->EventID()) {
        // The last element fills the gap, so nothing is shifted but the order of the state
        // changes: [A, B, C] without A becomes [C, B].
        state[i] = std::move(state.back());
        state.pop_back();
        break;
      }
    }
  }
  return state;
}

// Reads the newest events backwards, trims them at the user's join, takes the paging token, drops
// what the user may not see, then loads the current state. It stores nothing in the request, so
// workers can run it side by side for different rooms.
Result<types::JoinResponse> getJoinResponseForCompleteSync(
    Context ctx, storage::Database& db, rsapi::RoomserverInternalAPI& rsAPI, const std::string& roomID,
    const types::Range& r, const hollowmere::StateFilter& stateFilter, const hollowmere::RoomEventFilter& eventFilter,
    bool wantFullState, const userapi::api::Device& device, bool joined) {
  KV_ASSIGN_OR_RETURN(storage::RecentEventsResult recent, db.RecentEvents(ctx, roomID, r, eventFilter, true, true));

  // A timeline holding the user's own join starts there (or at the room's
  // create event right before it).
  std::vector<types::StreamEvent>& events = recent.Events;
  // Goes from the newest event to the oldest, so the latest join decides. In [message, message,
  // join, message] the join is at 2 and [join, message] is left; in [create, join, message] it is
  // at 1, the cut moves to 0 and nothing is erased.
  for (size_t i = events.size(); i-- > 0;) {
    const hollowmere::Event& ev = events[i].Event.Unwrap();
    if (ev.Type() != "m.room.member" || !ev.StateKeyEquals(device.UserID)) continue;
    auto membership = ev.Membership();
    if (!membership.ok() || *membership != "join") continue;
    size_t cut = i;
    if (i > 0 && events[i - 1].Event->Type() == "m.room.create" && events[i - 1].Event->StateKeyEquals("")) cut = i - 1;
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(cut));
    recent.Limited = false;
    break;
  }

  types::JoinResponse jr;
  if (!events.empty()) {
    // Taken before the visibility filter, which is handed the events and may leave none: the token
    // belongs to the first event read, shown or not.
    KV_ASSIGN_OR_RETURN(types::TopologyToken prev, db.GetBackwardTopologyPos(ctx, events));
    jr.Timeline.PrevBatch = prev;
  }
  KV_ASSIGN_OR_RETURN(events, internal::FilterHistoryVisible(ctx, rsAPI, device.UserID, std::move(events),
                                                             joined ? joinedNow() : nullptr));

  // The state leaves out what the timeline gives; state events cut off
  // before the join stay in the state.
  std::vector<std::string> excluded;
  if (!wantFullState) {
    for (const auto& ev : events) {
      if (ev.Event->StateKey()) excluded.push_back(ev.Event->EventID());
    }
  }
  KV_ASSIGN_OR_RETURN(std::vector<HeaderedEvent> state, db.CurrentState(ctx, roomID, stateFilter, excluded));
  std::vector<HeaderedEvent> timeline = db.StreamEventsToEvents(&device, events);
  // Still needed when the full state is wanted, as the query then excluded nothing.
  jr.State = syncForm(removeDuplicates(std::move(state), timeline));
  jr.Timeline.Events = syncForm(timeline);
  jr.Timeline.Limited = recent.Limited;
  return jr;
}

// Turns one room's delta into an entry of the response: the events come from a read that requests
// may share, then this user's visibility is applied. The range is passed by value, so shortening
// it holds for this room alone. A membership not handled below adds no entry and is no error.
Error addRoomDeltaToResponse(Context ctx, storage::Database& db, rsapi::RoomserverInternalAPI& rsAPI,
                             SharedRoomReads& reads, internal::VisibilityMemo& memo, StreamPosition latest,
                             const userapi::api::Device& device, types::Range r, const types::StateDelta& delta,
                             const hollowmere::RoomEventFilter& eventFilter, types::Response& res) {
  // Nothing after a leave or a ban reaches the user.
  if (delta.MembershipPos > 0 && (delta.Membership == "leave" || delta.Membership == "ban")) {
    // Has to come before the read. With a range of 10 to 20 and a leave at 15, the store is asked
    // for 10 to 15, and Get does not share that read unless 15 is the latest position.
    r.To = delta.MembershipPos;
  }
  KV_ASSIGN_OR_RETURN(std::shared_ptr<const SharedRoomReads::Read> read,
                      reads.Get(ctx, db, delta.RoomID, r, eventFilter, latest));
  storage::RecentEventsResult recent;
  recent.Limited = read->Recent.Limited;
  const types::TopologyToken prev = read->PrevBatch;
  // Noted before the filter: a room whose new events are all hidden from the user can still have
  // state to send, and then keeps its token.
  const bool hadEvents = !read->Recent.Events.empty();
  KV_ASSIGN_OR_RETURN(recent.Events,
                      internal::FilterHistoryVisible(ctx, rsAPI, device.UserID, read->Recent.Events,
                                                     delta.Membership == "join" ? joinedNow() : nullptr, &memo));
  std::vector<HeaderedEvent> timeline = db.StreamEventsToEvents(&device, recent.Events);
  std::vector<HeaderedEvent> state = removeDuplicates(delta.StateEvents, timeline);
  if (timeline.empty() && state.empty()) return {};
  std::optional<types::TopologyToken> prevBatch;
  if (hadEvents) prevBatch = prev;

  if (delta.Membership == "join" || delta.Membership == "peek") {
    types::JoinResponse jr;
    jr.Timeline.Events = syncForm(timeline);
    jr.Timeline.Limited = recent.Limited;
    jr.Timeline.PrevBatch = prevBatch;
    jr.State = syncForm(state);
    (delta.Membership == "join" ? res.Rooms.Join : res.Rooms.Peek)[delta.RoomID] = std::move(jr);
  } else if (delta.Membership == "leave" || delta.Membership == "ban") {
    types::LeaveResponse lr;
    lr.Timeline.Events = syncForm(timeline);
    lr.Timeline.PrevBatch = prevBatch;
    lr.State = syncForm(state);
    res.Rooms.Leave[delta.RoomID] = std::move(lr);
  }
  return {};
}

// Waits for a set of work items.
class Pending {
 public:
  void Add() {
    std::lock_guard<std::mutex> g(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard<std::mutex> g(mu_);
    // Notifies under the lock: the waiter cannot return from Wait, and destroy this object with
    // its stack frame, until the notification is done.
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace

// One read, under way or finished. The request that made the slot fills it; the others wait on cv.
// Each holds it by shared_ptr, so clearing the map does not take it from them.
struct SharedRoomReads::Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<const Read> read;  // null when the read failed
};

Result<std::shared_ptr<const SharedRoomReads::Read>> SharedRoomReads::read(Context ctx, storage::Database& db,
                                                                           const std::string& roomID,
                                                                           const types::Range& r,
                                                                           const hollowmere::RoomEventFilter& filter) {
  auto out = std::make_shared<Read>();
  // A room without an event since the request's position reads as empty:
  // a wake-up by one room of many reads that one alone.
  if (skipQuiet_ && !r.Backwards && !db.MayHaveEventsAfter(roomID, r.From)) {
    // The result has no events and a default PrevBatch, which addRoomDeltaToResponse does not send
    // when the read held no events.
    skipped_.fetch_add(1);
    return std::shared_ptr<const Read>(std::move(out));
  }
  KV_ASSIGN_OR_RETURN(out->Recent, db.RecentEvents(ctx, roomID, r, filter, true, true));
  KV_ASSIGN_OR_RETURN(out->PrevBatch, db.GetBackwardTopologyPos(ctx, out->Recent.Events));
  return std::shared_ptr<const Read>(std::move(out));
}

// The first request for a key puts a slot in the map and reads after releasing the map's lock, so
// requests for other rooms are not held up. Later ones find the slot and block until it is done.
Result<std::shared_ptr<const SharedRoomReads::Read>> SharedRoomReads::Get(Context ctx, storage::Database& db,
                                                                          const std::string& roomID,
                                                                          const types::Range& r,
                                                                          const hollowmere::RoomEventFilter& filter,
                                                                          StreamPosition latest) {
  // A range short of the latest position (a leave's, an old token's) is
  // some request's own.
  if (!enabled_ || r.Backwards || r.To != latest) return read(ctx, db, roomID, r, filter);
  // The line breaks keep the parts apart: without them room "x1" from 2 and room "x" from 12 would
  // both begin with "x12".
  std::string key = roomID;
  key += '\n';
  key += std::to_string(r.From);
  key += '\n';
  key += std::to_string(r.To);
  key += '\n';
  key += boost::json::serialize(filter.ToJSON());
  std::shared_ptr<Slot> slot;
  bool mine = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (latest < latest_) return read(ctx, db, roomID, r, filter);
    if (latest > latest_) {
      slots_.clear();
      latest_ = latest;
    }
    std::shared_ptr<Slot>& s = slots_[key];
    if (!s) {
      s = std::make_shared<Slot>();
      mine = true;
    }
    slot = s;
  }
  if (mine) {
    auto got = read(ctx, db, roomID, r, filter);
    if (!got.ok()) {
      // The others read for themselves, and so does the next request.
      std::lock_guard<std::mutex> g(mu_);
      // The map may have been cleared during the read, so the entry is looked up again and erased
      // only if it is still this slot.
      if (auto it = slots_.find(key); it != slots_.end() && it->second == slot) slots_.erase(it);
    }
    std::lock_guard<std::mutex> g(slot->mu);
    if (got.ok()) slot->read = *got;
    // Set after a failure too, or the waiters would block for good; they know a failure by the
    // null read.
    slot->done = true;
    slot->cv.notify_all();
    return got;
  }
  {
    std::unique_lock<std::mutex> lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->done; });
    if (slot->read) {
      shared_.fetch_add(1);
      return slot->read;
    }
  }
  // The failed read ran under another request's context. This one tries under its own and returns
  // its own error.
  return read(ctx, db, roomID, r, filter);
}

void SharedRoomReads::Advance(StreamPosition latest) {
  std::lock_guard<std::mutex> g(mu_);
  // An equal position keeps the slots, as they end at it and still hold.
  if (latest <= latest_) return;
  slots_.clear();
  latest_ = latest;
}

void PDUStreamProvider::Advance(StreamPosition latest) {
  // The position is raised first. A request that sees it before the reads are cleared brings it to
  // Get, which then clears the slots itself, and the call below finds nothing left to do.
  DefaultStreamProvider::Advance(latest);
  reads_.Advance(latest);
}

void PDUStreamProvider::Setup() {
  // CompleteSync queues on this pool, so Setup has to run before the first sync.
  workers_ = std::make_unique<WorkerPool>();
  auto max = DB->MaxStreamPositionForPDUs(Context::Background());
  if (!max.ok()) Log().WithError(max.error()).Panic("failed to read the latest room-event position");
  Advance(*max);
}

StreamPosition PDUStreamProvider::CompleteSync(Context ctx, SyncRequest& req) {
  // Read once, before the rooms: an event that arrives while they are read lies after the returned
  // position and is left to the next sync.
  const StreamPosition to = LatestPosition(ctx);
  const types::Range r{to, 0, true};
  auto joined = DB->RoomIDsWithMembership(ctx, req.Device.UserID, "join");
  if (!joined.ok()) {
    req.Log.WithError(joined.error()).Error("p.DB.RoomIDsWithMembership failed");
    return 0;
  }
  const hollowmere::StateFilter stateFilter = req.Filter.Room.State;
  const hollowmere::RoomEventFilter eventFilter = req.Filter.Room.Timeline;

  Pending pending;
  std::atomic<bool> failed{false};
  for (const std::string& room : *joined) {
    pending.Add();
    // The item refers to locals of this call, so no path may leave the function between here and
    // the end of Wait.
    workers_->Queue([&, room] {
      auto jr = getJoinResponseForCompleteSync(ctx, *DB, *rsAPI_, room, r, stateFilter, eventFilter, req.WantFullState,
                                               req.Device, true);
      if (!jr.ok()) {
        req.Log.WithError(jr.error()).Error("p.getJoinResponseForCompleteSync failed");
        failed = true;
      } else {
        std::lock_guard<std::mutex> g(req.Mutex);
        req.Response.Rooms.Join[room] = std::move(*jr);
        req.Rooms[room] = "join";
      }
      // Comes last in the item, after the lock on the request is released: once the count is 0 the
      // caller may go on and the captured locals may end.
      pending.Done();
    });
  }
  pending.Wait();

  auto peeks = DB->PeeksInRange(ctx, req.Device.UserID, req.Device.ID, r);
  if (!peeks.ok()) {
    req.Log.WithError(peeks.error()).Error("p.DB.PeeksInRange failed");
    return 0;
  }
  // Runs on the calling thread after all workers are done, so the response is written without the
  // lock. Unlike a joined room, a peek that fails ends the sync at once.
  for (const auto& peek : *peeks) {
    if (peek.Deleted) continue;
    auto jr = getJoinResponseForCompleteSync(ctx, *DB, *rsAPI_, peek.RoomID, r, stateFilter, eventFilter,
                                             req.WantFullState, req.Device, false);
    if (!jr.ok()) {
      req.Log.WithError(jr.error()).Error("p.getJoinResponseForCompleteSync failed");
      return 0;
    }
    req.Response.Rooms.Peek[peek.RoomID] = std::move(*jr);
  }
  // A room that could not be read is offered again: the next sync starts
  // from the beginning of the stream.
  return failed ? 0 : to;
}

StreamPosition PDUStreamProvider::IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from,
                                                  StreamPosition to) {
  // A range is backwards when it starts after its end: 10 to 7 is, 7 to 10 and 7 to 7 are not.
  // Backwards ranges are not shared between requests.
  const types::Range r{from, to, from > to};
  const hollowmere::StateFilter stateFilter = req.Filter.Room.State;
  const hollowmere::RoomEventFilter eventFilter = req.Filter.Room.Timeline;
  auto deltas = req.WantFullState
                    ? DB->GetStateDeltasForFullStateSync(ctx, &req.Device, r, req.Device.UserID, stateFilter)
                    : DB->GetStateDeltas(ctx, &req.Device, r, req.Device.UserID, stateFilter);
  if (!deltas.ok()) {
    req.Log.WithError(deltas.error())
        .Error(req.WantFullState ? "p.DB.GetStateDeltasForFullStateSync failed" : "p.DB.GetStateDeltas failed");
    // The client keeps its position and is offered the range again.
    return from;
  }
  for (const auto& room : deltas->JoinedRoomIDs) req.Rooms[room] = "join";
  // Tells Get whether the range still ends at the newest event. With an end of 10 and a latest
  // position of 11, each room is read for this request alone; with both at 10 the reads can be
  // shared.
  const StreamPosition latest = LatestPosition(ctx);
  for (const auto& delta : deltas->Deltas) {
    if (Error err = addRoomDeltaToResponse(ctx, *DB, *rsAPI_, reads_, memo_, latest, req.Device, r, delta, eventFilter,
                                           req.Response)) {
      req.Log.WithError(err).Error("d.addRoomDeltaToResponse failed");
      return from;
    }
  }
  return to;
}

}  // namespace korvalin::syncapi::streams
