#pragma once
// One forward-extremity update of a new event: the room's new latest
// events, its new current state, the state deltas of the output, and the
// "new_room_event" output, inside the room's LatestEventsUpdater
// transaction. Lives for one call of RoomEventProcessor::updateLatestEvents.

#include <map>
#include <optional>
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

}  // namespace korvalin::roomserver::input
