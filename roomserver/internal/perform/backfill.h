#pragma once
// Backfill: events that precede a room's backward extremities. Another
// server asking is answered from the local event graph, as far as it may
// see; this server asking (history pagination reaching the start of what is
// stored) fetches older events from other servers, verifies and stores
// them, and gives each its state snapshot.

#include <string>
#include <vector>

#include "federationsender/api/api.h"
#include "hollowmere/event.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/perform.h"
#include "roomserver/internal/perform.h"
#include "roomserver/storage/storage.h"

namespace korvalin::roomserver::perform {

class backfillRequester;

// The most events one backfill returns, whoever asks.
inline constexpr int kMaxBackfillEvents = 100;

// Keeps no state between requests. Every field is borrowed from the
// constructor's arguments; only the key ring may be null.
class Backfiller final : public internal::Backfiller {
 public:
  Backfiller(hollowmere::ServerName serverName, storage::Database& db,
             federationsender::api::FederationSenderInternalAPI& fsAPI, hollowmere::JSONVerifier* keyRing,
             std::vector<hollowmere::ServerName> preferServers)
      : ServerName(std::move(serverName)),
        DB(&db),
        FSAPI(&fsAPI),
        KeyRing(keyRing),
        PreferServers(std::move(preferServers)) {}

  hollowmere::ServerName ServerName;
  storage::Database* DB = nullptr;
  federationsender::api::FederationSenderInternalAPI* FSAPI = nullptr;
  // Verifies events from other servers; without one nothing is fetched.
  hollowmere::JSONVerifier* KeyRing = nullptr;
  // Asked first among the servers in the room.
  std::vector<hollowmere::ServerName> PreferServers;

  // A request in this server's name goes to other servers (at most 100
  // events, whatever its limit); any other is answered from the store with
  // at most its limit, clamped to [0, 100], of the events that server may
  // see.
  Error PerformBackfill(Context ctx, const api::PerformBackfillRequest& req,
                        api::PerformBackfillResponse& res) override;

 private:
  Error backfillViaFederation(Context ctx, const api::PerformBackfillRequest& req, api::PerformBackfillResponse& res);
  // Fetches the state events among stateEventIDs that are not stored, from
  // the requester's servers in turn, and stores those that check out.
  // Failures are logged.
  void fetchAndStoreMissingEvents(Context ctx, const std::string& roomID, const hollowmere::RoomVersion& roomVersion,
                                  backfillRequester& requester, const std::vector<std::string>& stateEventIDs);
};

}  // namespace korvalin::roomserver::perform
