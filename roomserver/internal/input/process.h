#pragma once
// Processing one room event after the room's input worker hands it over:
// de-duplication, authorisation, soft failure, storage, redaction, the
// state before the event, the room's forward extremities and current state
// (latest_events.cpp), memberships (membership.cpp) and the output events.

#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/event.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/input.h"
#include "roomserver/api/output.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::input {

// Publishes output events keyed by the room ID, in one hand-over
// (Inputer::WriteOutputEvents in the running server).
using WriteOutputEventsFunc =
    std::function<Error(const std::string& roomID, const std::vector<api::OutputEvent>& updates)>;

// How long processRoomEvent took, in whole milliseconds, per "room_id".
prometheus::Family<prometheus::Histogram>& processRoomEventDuration();
// The bucket bounds of that histogram.
const prometheus::Histogram::BucketBoundaries& processRoomEventBuckets();

// What a new event's input reads before its first write, where the store
// lets it (storage::Database::ReadsAheadOfWrites), so that those reads stay
// out of the writer's turn.
struct readAhead {
  types::RoomInfo roomInfo;
  // The states of the event's previous events; unset when they could not
  // be read here (the input then reads them where it needs them).
  std::optional<std::vector<types::StateAtEvent>> prevStates;
  // The room's latest events as they stand before the event.
  std::unique_ptr<storage::LatestEventsUpdater> updater;
  // Whether a stored event names the new one, and the latest events that
  // a stored event names.
  bool newReferenced = false;
  std::set<std::string> oldReferenced;
  // The event was stored and written to the output before.
  bool sent = false;
};

// The room server's event processor. One per room server; called only by
// the input workers, which never run two events of one room at once.
class RoomEventProcessor {
 public:
  // Borrowed; must outlive the processor.
  storage::Database* DB = nullptr;
  // This server's name: member events whose state key is one of its users
  // are local.
  std::string ServerName;
  WriteOutputEventsFunc WriteOutputEvents;
  // The events of an outlier run that share one group of writes: few
  // enough that the group leaves the SQLite writer to others now and then.
  size_t OutliersPerGroup = 256;

  // Registers the processing-time histogram.
  RoomEventProcessor();

  // The event ID (for a repeated client transaction, that of the event
  // first sent under it) and the outcome. A rejected event is stored and
  // its authorisation refusal is the error, unwrapped.
  // Its writes are grouped where the store gains by it
  // (storage::Database::GroupEventWrites).
  std::pair<std::string, Error> processRoomEvent(Context ctx, const api::InputRoomEvent& input);

  // What the Inputer runs per event: processRoomEvent's outcome. The
  // processor must outlive the function.
  std::function<Error(Context, const api::InputRoomEvent&)> ProcessRoomEventFunc();

  // A run of outliers of one room, in order (the state and auth chain of
  // a join): each checked and stored as processRoomEvent does it, but a
  // chunk of them in one group of writes (storage::Database::GroupWrites)
  // and the auth events each names taken from those stored before it in
  // the run rather than read again. One outcome per event.
  std::vector<Error> processOutliers(Context ctx, const std::vector<const api::InputRoomEvent*>& inputs);
  std::function<std::vector<Error>(Context, const std::vector<const api::InputRoomEvent*>&)> ProcessOutliersFunc();

  // New events of one room queued together, in order: each checked and
  // stored as processRoomEvent does it, but the rows of all of them in one
  // group of writes (an event that fails takes back its own alone), their
  // outputs in one hand-over once those have committed, and their latest
  // events and sent marks in one commit after that. One outcome per event.
  std::vector<Error> processNewEvents(Context ctx, const std::vector<const api::InputRoomEvent*>& inputs);
  std::function<std::vector<Error>(Context, const std::vector<const api::InputRoomEvent*>&)> ProcessNewEventsFunc();
  // The most events processNewEvents takes in one batch.
  static constexpr size_t kMaxNewEventsPerBatch = 16;
  // How often an event's input goes in again after PostgreSQL failed it to
  // break a deadlock with another room's input (which then goes on), as
  // long as nothing of it was committed.
  static constexpr int kDeadlockRepeats = 3;

  // Where a batch's events keep what they write after its rows commit
  // (latest_events.h).
  struct newBatch;

  // Works out the state before the event, stores it as a snapshot and
  // records it for the event; fills Overwrite and BeforeStateSnapshotNID.
  Error calculateAndSetState(Context ctx, const api::InputRoomEvent& input, const types::RoomInfo& roomInfo,
                             types::StateAtEvent& stateAtEvent, const hollowmere::Event& event, bool isRejected,
                             const readAhead* ahead = nullptr);

  // Moves the forward extremities and the current state for a new event and
  // writes its outputs, in one transaction on the room (latest_events.cpp).
  Error updateLatestEvents(Context ctx, const types::RoomInfo& roomInfo, const types::StateAtEvent& stateAtEvent,
                           const hollowmere::Event& event, const std::string& sendAsServer,
                           const std::optional<api::TransactionID>& transactionID, bool rewritesState,
                           readAhead* ahead = nullptr, newBatch* batch = nullptr);

  // Keeps the membership rows in step with the member events that left
  // (removed) and entered (added) the current state; returns the invite
  // outputs (membership.cpp).
  Result<std::vector<api::OutputEvent>> updateMemberships(Context ctx, storage::LatestEventsUpdater& updater,
                                                          const std::vector<types::StateEntry>& removed,
                                                          const std::vector<types::StateEntry>& added);
  // One target user's change; remove and add may each be null.
  Result<std::vector<api::OutputEvent>> updateMembership(storage::LatestEventsUpdater& updater,
                                                         types::EventStateKeyNID targetUserNID,
                                                         const hollowmere::Event* remove, const hollowmere::Event* add,
                                                         std::vector<api::OutputEvent> updates);
  // Whether the event's state key is a user of this server.
  bool isLocalTarget(const hollowmere::Event& event) const;

  // Publishes outputs once what they announce is committed: the event's
  // writes so far are visible to whoever reads on an output.
  Error writeOutputEvents(Context ctx, const std::string& roomID, const std::vector<api::OutputEvent>& updates);
  // DB->CommitGroupedWrites, counted: an input that has committed some of
  // its writes is never repeated.
  Error commitGroupedWrites(Context ctx);

 private:
  // processRoomEvent inside the store's grouping of its writes; run is
  // the outlier run it belongs to, if any.
  struct grouped {};
  struct outlierRun;
  std::pair<std::string, Error> processRoomEvent(Context ctx, const api::InputRoomEvent& input, grouped,
                                                 outlierRun* run = nullptr, newBatch* batch = nullptr);
  // Writes the batch's outputs, then its latest events and sent marks;
  // errs takes each event's failure.
  void finishNewEvents(Context ctx, const std::string& roomID, newBatch& batch, std::vector<Error>& errs);
  // The reads ahead of a new event's writes, those of its latest events
  // too when latest; none when the room is not known yet or a read fails
  // (the input then reads as it goes).
  std::optional<readAhead> readAheadOf(Context ctx, const api::InputRoomEvent& input, const hollowmere::Event& event,
                                       bool latest);
};

}  // namespace korvalin::roomserver::input
