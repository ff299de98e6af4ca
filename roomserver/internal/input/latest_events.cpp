/*
 * Moves a room's forward extremities and current state on for one event and produces the outputs
 * that tell consumers about it. updateLatestEvents owns the transaction and hands a per-call
 * object to doUpdateLatestEvents, which works out the new extremities first, then the state they
 * resolve to, then the output. Later steps read fields that earlier ones set, so the order
 * matters. A lone event is sent out and its front stored at once. In a batch, both are queued on
 * the shared newBatch, and the next event starts from the front carried there.
 */
#include "roomserver/internal/input/latest_events.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/sqlutil/sql.h"
#include "internal/task.h"
#include "roomserver/state/state.h"

namespace korvalin::roomserver::input {

namespace {

// Gives the snapshots that a list of extremities stands on, in the form latestState uses to
// compare the old list with the new one.
std::vector<types::StateSnapshotNID> beforeSnapshots(const std::vector<types::StateAtEventAndReference>& events) {
  std::vector<types::StateSnapshotNID> nids;
  nids.reserve(events.size());
  for (const auto& e : events) nids.push_back(e.BeforeStateSnapshotNID);
  return state::UniqueStateSnapshotNIDs(std::move(nids));
}

// Keeps one slot per entry, in the entries' order; an entry whose ID is not in the map gets an
// empty string instead of being dropped.
std::vector<std::string> idsOf(const std::vector<types::StateEntry>& entries,
                               const std::map<types::EventNID, std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    auto it = ids.find(e.EventNID);
    out.push_back(it == ids.end() ? std::string() : it->second);
  }
  return out;
}

}  // namespace

// Returns success without sending anything when the event was already sent. ahead and batch may
// both be null; a batch event that gets queued leaves its transaction open in batch->updater for
// the caller to finish.
Error RoomEventProcessor::updateLatestEvents(Context ctx, const types::RoomInfo& roomInfo,
                                             const types::StateAtEvent& stateAtEvent, const hollowmere::Event& event,
                                             const std::string& sendAsServer,
                                             const std::optional<api::TransactionID>& transactionID, bool rewritesState,
                                             readAhead* ahead, newBatch* batch) {
  std::unique_ptr<storage::LatestEventsUpdater> updater;
  if (ahead && ahead->updater) {
    updater = std::move(ahead->updater);
  } else {
    // Values read ahead count only together with the updater they came with. Without it they are
    // dropped, and everything is read again through the new transaction.
    ahead = nullptr;
    auto opened = DB->GetLatestEventsForUpdate(ctx, roomInfo);
    if (!opened.ok()) return Errorf("r.DB.GetLatestEventsForUpdate: {}", opened.error());
    updater = std::move(opened).value();
  }
  // Whatever way this ends, the transaction never stays open.
  ScopeGuard rollback([&] { (void)updater->Rollback(); });

  latestEventsUpdater u;
  u.ctx = ctx;
  u.api = this;
  u.updater = updater.get();
  u.roomInfo = roomInfo;
  u.stateAtEvent = stateAtEvent;
  u.event = event;
  u.transactionID = transactionID;
  u.rewritesState = rewritesState;
  u.sendAsServer = sendAsServer;
  u.ahead = ahead;
  if (batch) {
    u.batch = batch;
    // Points into the batch itself, so it is null until some event has moved the front, and its
    // target changes when doUpdateLatestEvents stores the new one.
    u.carried = batch->front ? &*batch->front : nullptr;
  }

  Error err = u.doUpdateLatestEvents();
  if (err) err = Errorf("u.doUpdateLatestEvents: {}", err);
  // The guard holds updater by reference, so it must be dismissed before the pointer is moved into
  // the batch or the transaction is ended below.
  rollback.Dismiss();
  if (batch && !err && u.batch == nullptr) {
    // Its latest events are written with the batch's, after the outputs.
    if (batch->updater) (void)batch->updater->Rollback();
    // The newest updater replaces the one before it, so the batch holds one open transaction
    // however many events it queues.
    batch->updater = std::move(updater);
    return {};
  }
  // err goes in by address as well, so it is returned only after this call.
  sqlutil::EndTransactionWithCheck(updater.get(), !err, &err);
  return err;
}

Error latestEventsUpdater::doUpdateLatestEvents() {
  // In a batch the store lags behind. If E1 and E2 are queued in turn, E2's output must name E1 as
  // the last sent event, while the store still names the one before E1.
  lastEventIDSent = carried ? carried->lastSentID : updater->LastEventIDSent();
  oldLatest.clear();
  if (!rewritesState) {
    oldStateNID = carried ? carried->stateNID : updater->CurrentStateSnapshotNID();
    oldLatest = carried ? carried->latest : updater->LatestEvents();
  }

  // Already written to the output: handled before.
  if (batch && batch->sent.contains(stateAtEvent.EventNID)) return {};
  auto sent = ahead ? Result<bool>(ahead->sent) : updater->HasEventBeenSent(stateAtEvent.EventNID);
  if (!sent.ok()) return Errorf("u.updater.HasEventBeenSent: {}", sent.error());
  // batch is left set here, which tells updateLatestEvents that nothing was queued and the
  // transaction is to be ended now.
  if (*sent) return {};

  types::StateAtEventAndReference newStateAndRef;
  // The two casts fill the two base parts of the same object, first the state and then the
  // reference; neither assignment touches the other part.
  static_cast<types::StateAtEvent&>(newStateAndRef) = stateAtEvent;
  static_cast<hollowmere::EventReference&>(newStateAndRef) = event.EventReference();

  auto changed = calculateLatest(oldLatest, event, newStateAndRef);
  if (!changed.ok()) return Errorf("u.calculateLatest: {}", changed.error());

  std::vector<api::OutputEvent> updates;
  if (*changed || rewritesState) {
    if (Error err = latestState()) return Errorf("u.latestState: {}", err);
    auto memberships = api->updateMemberships(ctx, *updater, removed, added);
    if (!memberships.ok()) return Errorf("u.api.updateMemberships: {}", memberships.error());
    updates = std::move(memberships).value();
  } else {
    // The extremities did not move, so the state stays and the delta lists remain empty, but an
    // output is still made for the event.
    newStateNID = oldStateNID;
  }

  if (batch) {
    // The output is built and written, and the front moved, once the
    // batch's rows have committed (RoomEventProcessor::finishNewEvents).
    RoomEventProcessor::newBatch::pending& p = batch->pendings.back();
    // Needs the pending of this event to be in the list already, because back() on an empty vector
    // is undefined.
    p.before = std::move(updates);
    p.front = batchFront{latest, newStateNID, event.EventID(), stateAtEvent.EventNID};
    // The copy outlives this call, so the pointers to the transaction, the read-ahead and the
    // batch are cleared in it. Code that later builds the output from the copy must not use them.
    p.update = *this;
    p.update->updater = nullptr;
    p.update->ahead = nullptr;
    p.update->carried = nullptr;
    p.update->batch = nullptr;
    batch->front = p.front;
    batch->sent.insert(stateAtEvent.EventNID);
    // Signals to updateLatestEvents that the event is queued and that it should keep the updater
    // open.
    batch = nullptr;
    return {};
  }

  // The event's rows are committed before the output is built, so that
  // the output's reads do not hold the writer.
  if (Error cerr = api->commitGroupedWrites(ctx)) return Errorf("u.api.WriteOutputEvents: {}", cerr);
  auto update = makeOutputNewRoomEvent();
  if (!update.ok()) return Errorf("u.makeOutputNewRoomEvent: {}", update.error());
  // Goes last, so that consumers get the membership outputs ahead of the event itself.
  updates.push_back(std::move(update).value());

  // Written before the latest events are: a consumer may see an event
  // twice, never miss one.
  if (Error werr = api->writeOutputEvents(ctx, event.RoomID(), updates)) {
    return Errorf("u.api.WriteOutputEvents: {}", werr);
  }

  if (Error err = updater->SetLatestEvents(roomInfo.RoomNID, latest, stateAtEvent.EventNID, newStateNID)) {
    return Errorf("u.updater.SetLatestEvents: {}", err);
  }
  // Belongs to the same transaction as the new front, so the mark and the front are stored
  // together or not at all.
  if (Error err = updater->MarkEventAsSent(stateAtEvent.EventNID)) return Errorf("u.updater.MarkEventAsSent: {}", err);
  return {};
}

// With old extremities A and B and a new event C that names A as previous, latest becomes C, B. If
// a stored event already references B, it becomes just C. When the result is false, latest is the
// old list unchanged.
Result<bool> latestEventsUpdater::calculateLatest(const std::vector<types::StateAtEventAndReference>& oldLatestIn,
                                                  const hollowmere::Event& newEvent,
                                                  const types::StateAtEventAndReference& newStateAndRef) {
  std::set<std::string> existing;
  for (const auto& l : oldLatestIn) existing.insert(l.EventID);
  if (existing.contains(newEvent.EventID())) {
    latest = oldLatestIn;
    return false;
  }

  // A stored event already names it: it arrived late and is no extremity.
  auto referenced = ahead ? Result<bool>(ahead->newReferenced) : updater->IsReferenced(newStateAndRef.Reference());
  if (!referenced.ok()) return Errorf("u.updater.IsReferenced(new): {}", referenced.error());
  if (*referenced) {
    latest = oldLatestIn;
    return false;
  }

  std::set<std::string> nowReferenced;
  if (ahead) {
    // Read before the event's own references went in: those name only
    // its previous events, which leave the extremities below anyway.
    nowReferenced = ahead->oldReferenced;
  } else {
    for (const auto& l : oldLatestIn) {
      auto r = updater->IsReferenced(l.Reference());
      if (!r.ok()) return Errorf("u.updater.IsReferenced: {}", r.error());
      if (*r) nowReferenced.insert(l.EventID);
    }
  }

  const std::vector<std::string>& prevs = newEvent.PrevEventIDs();
  std::set<std::string> named(prevs.begin(), prevs.end());
  latest.clear();
  latest.push_back(newStateAndRef);
  for (const auto& l : oldLatestIn) {
    if (named.contains(l.EventID) || nowReferenced.contains(l.EventID)) continue;
    latest.push_back(l);
  }
  return true;
}

// Needs latest from calculateLatest. Sets newStateNID and the two pairs of delta lists.
Error latestEventsUpdater::latestState() {
  state::StateResolution roomState = state::NewStateResolution(*api->DB, roomInfo);

  // A message event leaves the current state alone when the extremities
  // still stand on the same snapshots.
  if (!event.StateKey()) {
    if (beforeSnapshots(oldLatest) == beforeSnapshots(latest)) {
      // The delta lists stay empty on this path, so the output reports no state change.
      newStateNID = oldStateNID;
      return {};
    }
  }

  std::vector<types::StateAtEvent> latestStates;
  latestStates.reserve(latest.size());
  for (const auto& l : latest) latestStates.push_back(static_cast<const types::StateAtEvent&>(l));
  auto after = roomState.CalculateAndStoreStateAfterEvents(ctx, latestStates);
  if (!after.ok()) return Errorf("roomState.CalculateAndStoreStateAfterEvents: {}", after.error());
  newStateNID = *after;

  // The state was taken over from elsewhere: not ours to send out.
  if (stateAtEvent.Overwrite) sendAsServer.clear();

  // Goes from the old state to the new one. If topic event T2 replaces T1, removed holds T1 and
  // added holds T2.
  auto diff = roomState.DifferenceBetweeenStateSnapshots(ctx, oldStateNID, newStateNID);
  if (!diff.ok()) return Errorf("roomState.DifferenceBetweenStateSnapshots: {}", diff.error());
  removed = std::move(diff->Removed);
  added = std::move(diff->Added);

  // Runs the other way, from the new current state back to the state before the event. In the same
  // example, with a single extremity, it removes T2 and adds T1 again.
  auto before = roomState.DifferenceBetweeenStateSnapshots(ctx, newStateNID, stateAtEvent.BeforeStateSnapshotNID);
  if (!before.ok()) return Errorf("roomState.DifferenceBetweeenStateSnapshots: {}", before.error());
  stateBeforeEventRemoves = std::move(before->Removed);
  stateBeforeEventAdds = std::move(before->Added);
  return {};
}

// Reads through api->DB and never through updater, which is null in the copy a batch keeps.
Result<api::OutputEvent> latestEventsUpdater::makeOutputNewRoomEvent() {
  api::OutputNewRoomEvent ore;
  ore.LatestEventIDs.reserve(latest.size());
  for (const auto& l : latest) ore.LatestEventIDs.push_back(l.EventID);
  ore.Event = event.Headered(roomInfo.RoomVersion);
  ore.RewritesState = rewritesState;
  ore.LastSentEventID = lastEventIDSent;
  ore.TransactionID = transactionID;
  ore.SendAsServer = sendAsServer;

  KV_ASSIGN_OR_RETURN(auto ids, stateEventMap());
  ore.AddsStateEventIDs = idsOf(added, ids);
  ore.RemovesStateEventIDs = idsOf(removed, ids);
  ore.StateBeforeRemovesEventIDs = idsOf(stateBeforeEventRemoves, ids);
  ore.StateBeforeAddsEventIDs = idsOf(stateBeforeEventAdds, ids);

  if (!ore.AddsStateEventIDs.empty()) {
    auto extra = extraEventsForIDs(roomInfo.RoomVersion, ore.AddsStateEventIDs);
    if (!extra.ok()) return Errorf("failed to load add_state_events from db: {}", extra.error());
    ore.AddStateEvents = std::move(extra).value();
  }

  api::OutputEvent out;
  out.Type = api::OutputTypeNewRoomEvent;
  out.NewRoomEvent = std::move(ore);
  return out;
}

// Looks up the IDs for all four lists in one query.
Result<std::map<types::EventNID, std::string>> latestEventsUpdater::stateEventMap() {
  types::EventNIDs nids;
  for (const auto* list : {&added, &removed, &stateBeforeEventRemoves, &stateBeforeEventAdds}) {
    for (const auto& e : *list) nids.push_back(e.EventNID);
  }
  // std::unique drops only neighbouring duplicates, hence the sort: 7, 3, 7 becomes 3, 7. Repeats
  // are normal, as an entry in added often shows up in stateBeforeEventRemoves too.
  std::sort(nids.begin(), nids.end());
  nids.erase(std::unique(nids.begin(), nids.end()), nids.end());
  return api->DB->EventIDs(ctx, nids);
}

Result<std::vector<hollowmere::HeaderedEvent>> latestEventsUpdater::extraEventsForIDs(
    const hollowmere::RoomVersion& roomVersion, const std::vector<std::string>& eventIDs) {
  // The consumers add the event itself.
  std::vector<std::string> extra;
  for (const auto& id : eventIDs) {
    if (id != event.EventID()) extra.push_back(id);
  }
  // A state event that adds nothing but itself ends here without a query.
  if (extra.empty()) return std::vector<hollowmere::HeaderedEvent>{};
  KV_ASSIGN_OR_RETURN(auto events, api->DB->EventsFromIDs(ctx, extra));
  std::vector<hollowmere::HeaderedEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(e.Headered(roomVersion));
  return out;
}

}  // namespace korvalin::roomserver::input
