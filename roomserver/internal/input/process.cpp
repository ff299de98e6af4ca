#include "roomserver/internal/input/process.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hollowmere/auth.h"
#include "hollowmere/roomversion.h"
#include "internal/eventutil/eventutil.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "internal/sqlutil/sql.h"
#include "internal/task.h"
#include "roomserver/auth/auth.h"
#include "roomserver/internal/input/latest_events.h"
#include "roomserver/state/state.h"

namespace korvalin::roomserver::input {

namespace {

// Go's %v of a list of strings.
std::string listText(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ' ';
    out += ids[i];
  }
  return out + "]";
}

}  // namespace

const prometheus::Histogram::BucketBoundaries& processRoomEventBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      5, 10, 25, 50, 75, 100, 250, 500, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 15000, 20000};
  return buckets;
}

prometheus::Family<prometheus::Histogram>& processRoomEventDuration() {
  static prometheus::Family<prometheus::Histogram>* family = [] {
    auto f = metrics::DefaultRegistry().NewHistogram({.Namespace = metrics::kNamespace,
                                                      .Subsystem = "roomserver",
                                                      .Name = "processroomevent_duration_millis",
                                                      .Help = "How long it takes the roomserver to process an event"});
    if (!f.ok()) Log().WithError(f.error()).Fatal("roomserver: registering the processing histogram failed");
    return *f;
  }();
  return *family;
}

RoomEventProcessor::RoomEventProcessor() { processRoomEventDuration(); }

std::function<Error(Context, const api::InputRoomEvent&)> RoomEventProcessor::ProcessRoomEventFunc() {
  return
      [this](Context ctx, const api::InputRoomEvent& input) { return processRoomEvent(std::move(ctx), input).second; };
}

namespace {

std::string roomIDOf(const api::InputRoomEvent& input) {
  return input.Event && input.Event->EventRef() ? input.Event->EventRef().RoomID() : std::string();
}

// The commits this thread's inputs have asked for: an input runs on its
// room's worker from start to end.
thread_local uint64_t tlsCommits = 0;

// Whether an input that failed with err may go in again: PostgreSQL broke a
// deadlock by failing it, and what it wrote went with its transaction or
// savepoint (it committed nothing since commitsBefore).
bool repeatAfterDeadlock(const Error& err, int repeats, uint64_t commitsBefore) {
  return repeats < RoomEventProcessor::kDeadlockRepeats && tlsCommits == commitsBefore && sqlutil::IsDeadlock(err);
}

void logDeadlock(const api::InputRoomEvent& input, const Error& err, int repeats) {
  Log()
      .WithError(err)
      .WithField("event_id", input.Event && input.Event->EventRef() ? input.Event->EventRef().EventID() : "")
      .WithField("repeat", repeats + 1)
      .Warn("Deadlock in the event's input; putting it in again");
}

void observeDuration(const std::string& roomID, std::chrono::steady_clock::time_point started) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  processRoomEventDuration()
      .Add({{"room_id", roomID}}, processRoomEventBuckets())
      .Observe(static_cast<double>(ms.count()));
}

}  // namespace

struct RoomEventProcessor::outlierRun {
  // The state entries of the run's events stored so far (as the events
  // table holds them), by event ID.
  std::unordered_map<std::string, types::StateEntry> stored;
  // Event IDs of the current chunk that were not stored when it began.
  std::unordered_set<std::string> absent;

  // The entries StateEntriesForEventIDs would read for ids, when the run
  // stored every one of them (each named once).
  std::optional<std::vector<types::StateEntry>> entries(const std::vector<std::string>& ids) const {
    std::vector<types::StateEntry> out;
    out.reserve(ids.size());
    std::unordered_set<std::string_view> seen;
    for (const auto& id : ids) {
      auto it = stored.find(id);
      if (it == stored.end() || !seen.insert(id).second) return std::nullopt;
      out.push_back(it->second);
    }
    return out;
  }
};

std::function<std::vector<Error>(Context, const std::vector<const api::InputRoomEvent*>&)>
RoomEventProcessor::ProcessOutliersFunc() {
  return [this](Context ctx, const std::vector<const api::InputRoomEvent*>& inputs) {
    return processOutliers(std::move(ctx), inputs);
  };
}

std::vector<Error> RoomEventProcessor::processOutliers(Context ctx,
                                                       const std::vector<const api::InputRoomEvent*>& inputs) {
  std::vector<Error> errs(inputs.size());
  if (!DB) {
    for (size_t i = 0; i < inputs.size(); ++i) errs[i] = processRoomEvent(ctx, *inputs[i]).second;
    return errs;
  }
  outlierRun run;
  const size_t perGroup = std::max<size_t>(OutliersPerGroup, 1);
  for (size_t start = 0; start < inputs.size(); start += perGroup) {
    const size_t end = std::min(inputs.size(), start + perGroup);
    std::vector<std::string> ids;
    std::set<std::string> lookup;
    for (size_t i = start; i < end; ++i) {
      if (inputs[i]->Event && inputs[i]->Event->EventRef()) ids.push_back(inputs[i]->Event->EventRef().EventID());
      for (const auto& id : inputs[i]->AuthEventIDs) {
        if (!run.stored.contains(id)) lookup.insert(id);
      }
    }
    lookup.insert(ids.begin(), ids.end());
    // The chunk's events that are new, and the entries of the auth events
    // stored before it. Without these reads each event reads its own.
    run.absent.clear();
    if (auto found = DB->EventNIDs(ctx, std::vector<std::string>(lookup.begin(), lookup.end())); found.ok()) {
      for (const auto& id : ids) {
        if (!found->contains(id)) run.absent.insert(id);
      }
      std::vector<std::string> known;
      std::map<types::EventNID, std::string> byNID;
      for (const auto& [id, nid] : *found) {
        known.push_back(id);
        byNID[nid] = id;
      }
      if (auto entries = DB->StateEntriesForEventIDs(ctx, known); entries.ok()) {
        for (const auto& e : *entries) {
          if (auto it = byNID.find(e.EventNID); it != byNID.end()) run.stored[it->second] = e;
        }
      }
    }
    Error err = DB->GroupWrites(ctx, [&]() -> Error {
      // The state keys of the chunk's new events, assigned at once; should
      // that fail, each event assigns its own.
      std::vector<std::string> keys;
      for (size_t i = start; i < end; ++i) {
        if (!inputs[i]->Event) continue;
        const hollowmere::Event& ev = inputs[i]->Event->EventRef();
        if (ev && ev.StateKey() && run.absent.contains(ev.EventID())) keys.push_back(*ev.StateKey());
      }
      (void)DB->AssignStateKeyNIDs(ctx, keys);
      for (size_t i = start; i < end; ++i) {
        const auto started = std::chrono::steady_clock::now();
        errs[i] = processRoomEvent(ctx, *inputs[i], grouped{}, &run).second;
        observeDuration(roomIDOf(*inputs[i]), started);
      }
      return {};
    });
    if (err) {
      // The group's commit failed: none of its writes stayed.
      for (size_t i = start; i < end; ++i) {
        if (!errs[i]) errs[i] = Errorf("committing the outliers' writes: {}", err);
      }
      for (const auto& id : ids) run.stored.erase(id);
    }
  }
  return errs;
}

std::function<std::vector<Error>(Context, const std::vector<const api::InputRoomEvent*>&)>
RoomEventProcessor::ProcessNewEventsFunc() {
  return [this](Context ctx, const std::vector<const api::InputRoomEvent*>& inputs) {
    return processNewEvents(std::move(ctx), inputs);
  };
}

std::vector<Error> RoomEventProcessor::processNewEvents(Context ctx,
                                                        const std::vector<const api::InputRoomEvent*>& inputs) {
  std::vector<Error> errs(inputs.size());
  if (!DB || !DB->GroupsEventBatches() || inputs.size() < 2) {
    for (size_t i = 0; i < inputs.size(); ++i) errs[i] = processRoomEvent(ctx, *inputs[i]).second;
    return errs;
  }
  for (size_t start = 0; start < inputs.size(); start += kMaxNewEventsPerBatch) {
    const size_t end = std::min(inputs.size(), start + kMaxNewEventsPerBatch);
    const std::string roomID = roomIDOf(*inputs[start]);
    newBatch batch;
    // The events whose rows the group holds uncommitted.
    std::vector<size_t> holding;
    Error err = DB->GroupEventWrites(ctx, [&]() -> Error {
      for (size_t i = start; i < end; ++i) {
        const auto started = std::chrono::steady_clock::now();
        for (int repeats = 0;; ++repeats) {
          const uint64_t commitsBefore = tlsCommits;
          const std::optional<batchFront> frontBefore = batch.front;
          batch.pendings.push_back(newBatch::pending{.index = i});
          std::pair<std::string, Error> out;
          if (Error m = DB->MarkEventWrites(ctx)) {
            out = {"", Errorf("marking the event's writes: {}", m)};
          } else {
            try {
              out = processRoomEvent(ctx, *inputs[i], grouped{}, nullptr, &batch);
            } catch (const std::exception& e) {
              out = {"", Errorf("roomserver: processing the event failed: {}", e.what())};
            }
          }
          errs[i] = out.second;
          // As for one event: a rejected event is stored as such, a failure
          // keeps none of the event's rows.
          const bool keeps = !out.first.empty();
          Error lost = keeps ? DB->KeepEventWrites(ctx) : DB->UndoEventWrites(ctx);
          if (keeps) {
            holding.push_back(i);
          } else {
            if (batch.pendings.back().update) batch.sent.erase(batch.pendings.back().front.lastSentNID);
            batch.pendings.pop_back();
            batch.front = frontBefore;
          }
          if (lost) {
            // The group's transaction went, and with it the rows of the
            // batch's events before this one.
            for (size_t j : holding) errs[j] = Errorf("r.DB: {}", lost);
            holding.clear();
            batch.pendings.clear();
            batch.front.reset();
            batch.sent.clear();
          } else if (!keeps && repeatAfterDeadlock(out.second, repeats, commitsBefore)) {
            // Back at its savepoint, the event alone goes in again.
            logDeadlock(*inputs[i], out.second, repeats);
            continue;
          }
          break;
        }
        observeDuration(roomIDOf(*inputs[i]), started);
      }
      finishNewEvents(ctx, roomID, batch, errs);
      return {};
    });
    if (err) {
      for (size_t j : holding) {
        if (!errs[j]) errs[j] = Errorf("committing the event's writes: {}", err);
      }
    }
  }
  return errs;
}

void RoomEventProcessor::finishNewEvents(Context ctx, const std::string& roomID, newBatch& batch,
                                         std::vector<Error>& errs) {
  ScopeGuard dropUpdater([&] {
    if (batch.updater) (void)batch.updater->Rollback();
  });
  auto failFrom = [&](size_t from, const Error& why) {
    for (size_t k = from; k < batch.pendings.size(); ++k) {
      const newBatch::pending& p = batch.pendings[k];
      if (p.update || !p.before.empty() || !p.after.empty()) errs[p.index] = why;
    }
  };
  // The rows first: no output announces what is not committed.
  if (Error cerr = commitGroupedWrites(ctx)) {
    for (const newBatch::pending& p : batch.pendings) {
      if (!errs[p.index])
        errs[p.index] = Errorf("r.updateLatestEvents: u.doUpdateLatestEvents: u.api.WriteOutputEvents: {}", cerr);
    }
    return;
  }
  std::vector<api::OutputEvent> updates;
  // The events whose outputs are built, in order; an event whose output
  // cannot be built stops the batch there, as the front of those after it
  // stands on it.
  size_t built = 0;
  for (; built < batch.pendings.size(); ++built) {
    newBatch::pending& p = batch.pendings[built];
    std::optional<api::OutputEvent> update;
    if (p.update) {
      auto made = p.update->makeOutputNewRoomEvent();
      if (!made.ok()) {
        errs[p.index] =
            Errorf("r.updateLatestEvents: u.doUpdateLatestEvents: u.makeOutputNewRoomEvent: {}", made.error());
        failFrom(built + 1, Errorf("r.updateLatestEvents: an earlier event's output failed: {}", made.error()));
        break;
      }
      update = std::move(made).value();
    }
    for (auto& o : p.before) updates.push_back(std::move(o));
    if (update) updates.push_back(std::move(*update));
    for (auto& o : p.after) updates.push_back(std::move(o));
  }
  if (updates.empty()) return;
  // Written before the latest events are: a consumer may see an event
  // twice, never miss one.
  if (Error werr = writeOutputEvents(ctx, roomID, updates)) {
    batch.pendings.resize(built);
    failFrom(0, Errorf("r.updateLatestEvents: u.doUpdateLatestEvents: u.api.WriteOutputEvents: {}", werr));
    return;
  }
  const newBatch::pending* last = nullptr;
  for (size_t k = 0; k < built; ++k) {
    if (batch.pendings[k].update) last = &batch.pendings[k];
  }
  if (!last || !batch.updater) return;
  storage::LatestEventsUpdater& updater = *batch.updater;
  Error err = updater.SetLatestEvents(last->update->roomInfo.RoomNID, last->front.latest, last->front.lastSentNID,
                                      last->front.stateNID);
  if (err) err = Errorf("u.updater.SetLatestEvents: {}", err);
  for (size_t k = 0; k < built && !err; ++k) {
    const newBatch::pending& p = batch.pendings[k];
    if (!p.update) continue;
    if (Error e = updater.MarkEventAsSent(p.front.lastSentNID)) err = Errorf("u.updater.MarkEventAsSent: {}", e);
  }
  dropUpdater.Dismiss();
  sqlutil::EndTransactionWithCheck(batch.updater.get(), !err, &err);
  if (!err) err = commitGroupedWrites(ctx);
  if (err) {
    batch.pendings.resize(built);
    failFrom(0, Errorf("r.updateLatestEvents: u.doUpdateLatestEvents: {}", err));
  }
}

std::pair<std::string, Error> RoomEventProcessor::processRoomEvent(Context ctx, const api::InputRoomEvent& input) {
  const auto started = std::chrono::steady_clock::now();
  const std::string roomID = roomIDOf(input);
  ScopeGuard observe([&] { observeDuration(roomID, started); });
  if (!DB) return processRoomEvent(std::move(ctx), input, grouped{});
  for (int repeats = 0;; ++repeats) {
    const uint64_t commitsBefore = tlsCommits;
    std::pair<std::string, Error> out;
    Error err = DB->GroupEventWrites(ctx, [&] {
      out = processRoomEvent(ctx, input, grouped{});
      // A rejected event is stored as such; a failure takes back what the
      // input wrote since its last commit, so that no part of the event
      // stays without its output.
      return out.first.empty() ? out.second : Error();
    });
    // Only the commit of the writes failed.
    if (err && !out.second) out = {"", err};
    if (out.first.empty() && repeatAfterDeadlock(out.second, repeats, commitsBefore)) {
      logDeadlock(input, out.second, repeats);
      continue;
    }
    return out;
  }
}

Error RoomEventProcessor::commitGroupedWrites(Context ctx) {
  ++tlsCommits;
  return DB->CommitGroupedWrites(ctx);
}

Error RoomEventProcessor::writeOutputEvents(Context ctx, const std::string& roomID,
                                            const std::vector<api::OutputEvent>& updates) {
  KV_TRY(commitGroupedWrites(ctx));
  return WriteOutputEvents ? WriteOutputEvents(roomID, updates) : NewError("no output writer");
}

std::pair<std::string, Error> RoomEventProcessor::processRoomEvent(Context ctx, const api::InputRoomEvent& input,
                                                                   grouped, outlierRun* run, newBatch* batch) {
  // Unwrapping a headered event without a version aborts; input comes from
  // peers, so refuse it instead.
  if (!input.Event || !input.Event->EventRef()) return {"", NewError("roomserver: input has no event")};
  if (input.Event->RoomVersion.empty()) return {"", NewError("roomserver: input event has no room version")};
  const hollowmere::HeaderedEvent& headered = *input.Event;
  hollowmere::Event event = headered.Unwrap();
  const std::string eventID = event.EventID();
  Logger logger = LoggerFromContext(ctx);

  // Outliers are fetched again and again (auth chains): skip one already
  // stored unless, in versions whose IDs are not hashes, it differs.
  // An event of the run's chunk that was not stored when the chunk began,
  // nor since, needs no look-up.
  const bool knownNew = run && run->absent.contains(eventID) && !run->stored.contains(eventID);
  if (input.Kind == api::KindOutlier && !knownNew) {
    auto stored = DB->EventsFromIDs(ctx, {eventID});
    if (stored.ok() && stored->size() == 1) {
      bool processed = false;
      auto format = headered.RoomVersion.EventIDFormat();
      if (format.ok()) {
        processed = *format != hollowmere::EventIDFormatVersion::V1 ||
                    (*stored)[0].EventReference().EventSHA256 == event.EventReference().EventSHA256;
      }
      if (processed) {
        logger.WithField("event_id", eventID).Info("Already processed event; ignoring");
        return {eventID, Error()};
      }
    }
  }

  bool isRejected = false;
  Error rejectionErr;
  std::vector<types::EventNID> authEventNIDs;
  std::optional<std::vector<types::StateEntry>> runEntries;
  if (run) runEntries = run->entries(input.AuthEventIDs);
  auto authRes = runEntries ? auth::CheckAuthEventsWithEntries(ctx, *DB, headered, std::move(*runEntries))
                            : auth::CheckAuthEvents(ctx, *DB, headered, input.AuthEventIDs);
  if (!authRes.ok()) {
    isRejected = true;
    rejectionErr = authRes.error();
    logger.WithError(rejectionErr)
        .WithField("event_id", eventID)
        .WithField("auth_event_ids", listText(input.AuthEventIDs))
        .Error("helpers.CheckAuthEvents failed for event, rejecting event");
  } else {
    authEventNIDs = std::move(authRes).value();
  }

  bool softfail = false;
  if (input.Kind == api::KindNew) {
    std::optional<types::StateSnapshotNID> current;
    if (batch && batch->front) current = batch->front->stateNID;
    auto [failed, err] = auth::CheckForSoftFail(ctx, *DB, headered, input.StateEventIDs, current);
    softfail = failed;
    if (err) {
      // Only a refusal by the rules is a soft failure. Storing the event
      // after a failed check would hide it for good while reporting
      // success; return the failure so that it can be sent again.
      if (As<hollowmere::NotAllowed>(err) == nullptr) return {"", Errorf("helpers.CheckForSoftFail: {}", err)};
      logger.WithField("event_id", eventID)
          .WithField("type", event.Type())
          .WithField("room", event.RoomID())
          .WithError(err)
          .Info("Error authing soft-failed event");
    }
  }

  if (input.TransactionID) {
    auto id = DB->GetTransactionEventID(ctx, input.TransactionID->TransactionID, input.TransactionID->SessionID,
                                        event.Sender());
    if (!id.ok()) return {"", id.error()};
    if (!id->empty()) return {*id, Error()};
  }

  std::optional<readAhead> ahead;
  // In a batch, once an earlier event moved the front, the store's front
  // is not the room's: read as the input goes.
  if (input.Kind == api::KindNew && DB->ReadsAheadOfWrites() && !(batch && batch->front)) {
    (void)DB->ReadTogether(ctx, [&] {
      ahead = readAheadOf(ctx, input, event, !isRejected && !softfail);
      return Error();
    });
  }
  // An updater the input did not take over never stays open.
  ScopeGuard dropAhead([&] {
    if (ahead && ahead->updater) (void)ahead->updater->Rollback();
  });

  auto storedRes = DB->StoreEvent(ctx, event, input.TransactionID, authEventNIDs, isRejected);
  if (!storedRes.ok()) return {"", Errorf("r.DB.StoreEvent: {}", storedRes.error())};
  storage::StoredEvent stored = std::move(storedRes).value();
  types::StateAtEvent& stateAtEvent = stored.StateAtEvent;
  if (run) run->stored[eventID] = static_cast<const types::StateEntry&>(stateAtEvent);

  // A redaction of this event arrived before it.
  if (!isRejected && stored.RedactedEventID == eventID && stored.RedactionEvent) {
    auto redacted = eventutil::RedactEvent(*stored.RedactionEvent, event);
    if (!redacted.ok()) return {"", Errorf("eventutil.RedactEvent: {}", redacted.error())};
    event = std::move(redacted).value();
  }

  if (input.Kind == api::KindOutlier) {
    logger.WithField("event_id", eventID)
        .WithField("type", event.Type())
        .WithField("room", event.RoomID())
        .WithField("sender", event.Sender())
        .Debug("Stored outlier");
    return {eventID, Error()};
  }

  auto roomInfo = ahead ? Result<types::RoomInfo>(ahead->roomInfo) : DB->RoomInfo(ctx, event.RoomID());
  if (!roomInfo.ok() && Is(roomInfo.error(), sqlutil::ErrNoRows)) {
    return {"", Errorf("r.DB.RoomInfo missing for room {}", event.RoomID())};
  }
  if (!roomInfo.ok()) return {"", Errorf("r.DB.RoomInfo: {}", roomInfo.error())};

  if (stateAtEvent.BeforeStateSnapshotNID == types::StateSnapshotNID{0}) {
    if (Error err =
            calculateAndSetState(ctx, input, *roomInfo, stateAtEvent, event, isRejected, ahead ? &*ahead : nullptr)) {
      // Backfilled history is wanted even without its state.
      if (input.Kind != api::KindOld) return {"", Errorf("r.calculateAndSetState: {}", err)};
    }
  }

  if (isRejected || softfail) {
    logger.WithField("event_id", eventID)
        .WithField("type", event.Type())
        .WithField("room", event.RoomID())
        .WithField("soft_fail", softfail)
        .WithField("sender", event.Sender())
        .Debug("Stored rejected event");
    return {eventID, rejectionErr};
  }

  if (input.Kind == api::KindNew) {
    if (Error err = updateLatestEvents(ctx, *roomInfo, stateAtEvent, event, input.SendAsServer, input.TransactionID,
                                       input.HasState, ahead ? &*ahead : nullptr, batch)) {
      return {"", Errorf("r.updateLatestEvents: {}", err)};
    }
  } else if (input.Kind == api::KindOld) {
    api::OutputEvent out;
    out.Type = api::OutputTypeOldRoomEvent;
    out.OldRoomEvent = api::OutputOldRoomEvent{headered};
    if (batch) {
      batch->pendings.back().after.push_back(std::move(out));
    } else if (Error err = writeOutputEvents(ctx, event.RoomID(), {out})) {
      return {"", Errorf("r.WriteOutputEvents (old): {}", err)};
    }
  }

  if (!stored.RedactedEventID.empty() && stored.RedactionEvent) {
    api::OutputEvent out;
    out.Type = api::OutputTypeRedactedEvent;
    out.RedactedEvent =
        api::OutputRedactedEvent{stored.RedactedEventID, stored.RedactionEvent->Headered(headered.RoomVersion)};
    if (batch) {
      batch->pendings.back().after.push_back(std::move(out));
    } else if (Error err = writeOutputEvents(ctx, event.RoomID(), {out})) {
      return {"", Errorf("r.WriteOutputEvents (redactions): {}", err)};
    }
  }

  return {eventID, Error()};
}

std::optional<readAhead> RoomEventProcessor::readAheadOf(Context ctx, const api::InputRoomEvent& input,
                                                         const hollowmere::Event& event, bool latest) {
  // Read where the thread's reads go now: committed rows, or the open
  // transaction of a group that holds the writer already. Either way what
  // the event's own writes add is left to the input (its references, its
  // state), so these give what the input would read after its writes.
  readAhead ahead;
  auto info = DB->RoomInfo(ctx, event.RoomID());
  if (!info.ok()) return std::nullopt;
  ahead.roomInfo = std::move(info).value();
  if (!input.HasState) {
    auto prev = DB->StateAtEventIDs(ctx, event.PrevEventIDs());
    if (prev.ok()) ahead.prevStates = std::move(prev).value();
  }
  // A refused event moves no extremity.
  if (!latest) return ahead;
  auto opened = DB->GetLatestEventsForUpdate(ctx, ahead.roomInfo);
  if (!opened.ok()) return std::nullopt;
  ahead.updater = std::move(opened).value();
  ScopeGuard rollback([&] { (void)ahead.updater->Rollback(); });
  auto nids = DB->EventNIDs(ctx, {event.EventID()});
  if (!nids.ok()) return std::nullopt;
  if (auto it = nids->find(event.EventID()); it != nids->end()) {
    auto sent = ahead.updater->HasEventBeenSent(it->second);
    if (!sent.ok()) return std::nullopt;
    ahead.sent = *sent;
  }
  auto referenced = ahead.updater->IsReferenced(event.EventReference());
  if (!referenced.ok()) return std::nullopt;
  ahead.newReferenced = *referenced;
  for (const auto& l : ahead.updater->LatestEvents()) {
    auto r = ahead.updater->IsReferenced(l.Reference());
    if (!r.ok()) return std::nullopt;
    if (*r) ahead.oldReferenced.insert(l.EventID);
  }
  rollback.Dismiss();
  return ahead;
}

Error RoomEventProcessor::calculateAndSetState(Context ctx, const api::InputRoomEvent& input,
                                               const types::RoomInfo& roomInfo, types::StateAtEvent& stateAtEvent,
                                               const hollowmere::Event& event, bool isRejected,
                                               const readAhead* ahead) {
  state::StateResolution roomState = state::NewStateResolution(*DB, roomInfo);

  if (input.HasState && !isRejected) {
    // With no local user joined, the supplied state replaces what we hold
    // for the room rather than merging with it.
    stateAtEvent.Overwrite = true;
    auto joined = DB->GetMembershipEventNIDsForRoom(ctx, roomInfo.RoomNID, true, true);
    if (joined.ok()) stateAtEvent.Overwrite = joined->empty();

    auto entries = DB->StateEntriesForEventIDs(ctx, input.StateEventIDs);
    if (!entries.ok()) return Errorf("r.DB.StateEntriesForEventIDs: {}", entries.error());
    std::vector<types::StateEntry> deduplicated = types::DeduplicateStateEntries(std::move(entries).value());

    auto snapshot = DB->AddState(ctx, roomInfo.RoomNID, {}, deduplicated);
    if (!snapshot.ok()) return Errorf("r.DB.AddState: {}", snapshot.error());
    stateAtEvent.BeforeStateSnapshotNID = *snapshot;
  } else {
    stateAtEvent.Overwrite = false;
    // The state before an event is the state after its previous events.
    auto snapshot = ahead && ahead->prevStates ? roomState.CalculateAndStoreStateAfterEvents(ctx, *ahead->prevStates)
                                               : roomState.CalculateAndStoreStateBeforeEvent(ctx, event, isRejected);
    if (!snapshot.ok()) return Errorf("roomState.CalculateAndStoreStateBeforeEvent: {}", snapshot.error());
    stateAtEvent.BeforeStateSnapshotNID = *snapshot;
  }

  if (Error err = DB->SetState(ctx, stateAtEvent.EventNID, stateAtEvent.BeforeStateSnapshotNID)) {
    return Errorf("r.DB.SetState: {}", err);
  }
  return {};
}

}  // namespace korvalin::roomserver::input
