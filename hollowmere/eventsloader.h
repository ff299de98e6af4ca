#pragma once
// Loading events received from other servers: parse, order, check
// signatures and authorisation, and the backfill loop built on it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/signing.h"
#include "hollowmere/stateres.h"
#include "internal/context.h"

namespace hollowmere {

// Where the loader learns the state before an event.
class StateProvider {
 public:
  virtual ~StateProvider() = default;
  // The IDs of the state events in force before event.
  virtual Result<std::vector<std::string>> StateIDsBeforeEvent(korvalin::Context ctx, const Event& event) = 0;
  // The state events with those IDs, by ID.
  virtual Result<std::map<std::string, Event>> StateBeforeEvent(korvalin::Context ctx, const RoomVersion& roomVersion,
                                                                const Event& event,
                                                                const std::vector<std::string>& eventIDs) = 0;
};

// The state lookups FederatedStateProvider makes, as the federation sender
// offers them.
class FederatedStateClient {
 public:
  virtual ~FederatedStateClient() = default;
  virtual Result<RespStateIDs> LookupStateIDs(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                              const std::string& eventID) = 0;
  virtual Result<RespState> LookupState(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                        const std::string& eventID, const RoomVersion& roomVersion) = 0;
};

// A StateProvider that asks one server.
class FederatedStateProvider final : public StateProvider {
 public:
  FederatedStateClient* FedClient = nullptr;
  ServerName Server;
  // Whether StateBeforeEvent also returns the auth chain of the answer.
  bool RememberAuthEvents = false;

  Result<std::vector<std::string>> StateIDsBeforeEvent(korvalin::Context ctx, const Event& event) override;
  // Only events with the IDs asked are returned.
  Result<std::map<std::string, Event>> StateBeforeEvent(korvalin::Context ctx, const RoomVersion& roomVersion,
                                                        const Event& event,
                                                        const std::vector<std::string>& eventIDs) override;
};

// One loaded event: the event, or why it was refused. SoftFail: allowed by
// its auth events but not by the state before it (only with the soft-fail
// check on).
struct EventLoadResult {
  hollowmere::Event Event;
  korvalin::Error Error;
  bool SoftFail = false;
};

struct EventsLoader {
  hollowmere::RoomVersion RoomVersion;
  JSONVerifier* KeyRing = nullptr;
  // Auth events that are not among the loaded ones (stored events).
  AuthChainProvider Provider;
  hollowmere::StateProvider* StateProvider = nullptr;
  bool PerformSoftFailCheck = false;

  // Parses the raw events as received from another server, orders them
  // (order 1: after their prev events), checks every signature (the state
  // events the state provider gives too), checks each against its auth
  // events (among the loaded events and the provider's) and against the
  // state before it. One result per event, in that order; the error only
  // when the checks could not run.
  Result<std::vector<EventLoadResult>> LoadAndVerify(korvalin::Context ctx, const std::vector<std::string>& rawEvents,
                                                     TopologicalOrder order) const;
};

// What RequestBackfill needs of the room server.
class BackfillRequester : public StateProvider {
 public:
  // Asks server for events before fromEventIDs.
  virtual Result<Transaction> Backfill(korvalin::Context ctx, const ServerName& server, const std::string& roomID,
                                       int limit, const std::vector<std::string>& fromEventIDs) = 0;
  // Stored events among eventIDs.
  virtual Result<std::vector<Event>> ProvideEvents(const RoomVersion& roomVersion,
                                                   const std::vector<std::string>& eventIDs) = 0;
  // The servers to ask, in order.
  virtual std::vector<ServerName> ServersAtEvent(korvalin::Context ctx, const std::string& roomID,
                                                 const std::string& eventID) = 0;
};

// Backfills roomID from fromEventIDs: asks the requester's servers (those
// at the first ID) in turn while fewer than limit events are collected,
// skips a server that fails, loads and verifies each answer (the requester
// as event and state provider, no soft-fail check), and collects every
// verified event of the room not collected yet. A cancelled context fails
// with "hollowmere: RequestBackfill context cancelled %w".
Result<std::vector<HeaderedEvent>> RequestBackfill(korvalin::Context ctx, BackfillRequester& requester,
                                                   JSONVerifier& keyRing, const std::string& roomID,
                                                   const RoomVersion& roomVersion,
                                                   const std::vector<std::string>& fromEventIDs, int limit);

}  // namespace hollowmere
