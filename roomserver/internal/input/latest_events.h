#pragma once
// One forward-extremity update of a new event: the room's new latest
// events, its new current state, the state deltas of the output, and the
// "new_room_event" output, inside the room's LatestEventsUpdater
// transaction. Lives for one call of RoomEventProcessor::updateLatestEvents.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/output.h"
#include "roomserver/internal/input/process.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::input {

// The room's front as the events of a batch so far leave it, before it
// is written (after their outputs).
struct batchFront {
  std::vector<types::StateAtEventAndReference> latest;
  types::StateSnapshotNID stateNID{0};
  std::string lastSentID;
  types::EventNID lastSentNID{0};
};

class latestEventsUpdater {
 public:
  Context ctx = Context::Background();
  RoomEventProcessor* api = nullptr;
  storage::LatestEventsUpdater* updater = nullptr;
  types::RoomInfo roomInfo;
  types::StateAtEvent stateAtEvent;
  hollowmere::Event event;
  std::optional<api::TransactionID> transactionID;
  // The event came with the full state: the old extremities and the old
  // state do not count.
  bool rewritesState = false;
  // Cleared when the event's state overwrote the room's.
  std::string sendAsServer;
  // What was read before the event's writes, when it was.
  const readAhead* ahead = nullptr;
  std::string lastEventIDSent;
  std::vector<types::StateAtEventAndReference> oldLatest;
  std::vector<types::StateAtEventAndReference> latest;
  std::vector<types::StateEntry> removed;
  std::vector<types::StateEntry> added;
  // Applied to the new current state, these give the state before the
  // event.
  std::vector<types::StateEntry> stateBeforeEventRemoves;
  std::vector<types::StateEntry> stateBeforeEventAdds;
  types::StateSnapshotNID oldStateNID{0};
  types::StateSnapshotNID newStateNID{0};
  // In a batch of new events: the front the earlier ones leave (the
  // store's is not written yet), and where this event's output and front
  // go instead of being written now.
  const batchFront* carried = nullptr;
  RoomEventProcessor::newBatch* batch = nullptr;

  Error doUpdateLatestEvents();
  // Sets latest; true when the extremities changed.
  Result<bool> calculateLatest(const std::vector<types::StateAtEventAndReference>& oldLatest,
                               const hollowmere::Event& newEvent,
                               const types::StateAtEventAndReference& newStateAndRef);
  Error latestState();
  Result<api::OutputEvent> makeOutputNewRoomEvent();
  Result<std::map<types::EventNID, std::string>> stateEventMap();
  // The events of the IDs other than the new event itself, headered.
  Result<std::vector<hollowmere::HeaderedEvent>> extraEventsForIDs(const hollowmere::RoomVersion& roomVersion,
                                                                   const std::vector<std::string>& eventIDs);
};

// A batch of new events of one room (RoomEventProcessor::processNewEvents).
struct RoomEventProcessor::newBatch {
  // What one event of the batch sends out once the batch's rows have
  // committed, in this order.
  struct pending {
    size_t index = 0;
    // Membership outputs (invites) made with its rows.
    std::vector<api::OutputEvent> before;
    // Its "new_room_event" is built from this (the reads after the commit,
    // as for one event); unset when it moves no extremity.
    std::optional<latestEventsUpdater> update;
    // Its redaction's output.
    std::vector<api::OutputEvent> after;
    // The front once it is in.
    batchFront front;
  };
  std::vector<pending> pendings;
  // The front the batch's events so far leave; unset until one moves it.
  std::optional<batchFront> front;
  // The batch's events that go out: sent, as far as the later ones go.
  std::set<types::EventNID> sent;
  // The updater whose latest events and sent marks are written last.
  std::unique_ptr<storage::LatestEventsUpdater> updater;
};

}  // namespace korvalin::roomserver::input
