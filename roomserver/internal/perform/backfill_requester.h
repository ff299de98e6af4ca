#pragma once
// How one federated backfill reaches this room server while the federation
// library fetches and verifies older events: which servers to ask, the
// backfill request itself, the events already stored, and the state before
// each event. While the events are verified it works out and keeps the
// state before each of them, which the backfiller then stores as their
// state snapshots.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "federationsender/api/api.h"
#include "hollowmere/event.h"
#include "hollowmere/eventsloader.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"

namespace korvalin::roomserver::perform {

// Lets the federation library's state provider ask through the federation
// sender.
class fsStateClient final : public hollowmere::FederatedStateClient {
 public:
  explicit fsStateClient(federationsender::api::FederationSenderInternalAPI& fsAPI) : fsAPI_(fsAPI) {}
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const hollowmere::ServerName& s,
                                                  const std::string& roomID, const std::string& eventID) override;
  Result<hollowmere::RespState> LookupState(Context ctx, const hollowmere::ServerName& s, const std::string& roomID,
                                            const std::string& eventID,
                                            const hollowmere::RoomVersion& roomVersion) override;

 private:
  federationsender::api::FederationSenderInternalAPI& fsAPI_;
};

// One per federated backfill, used from the task that runs it; never
// shared. The database and the federation sender are borrowed.
class backfillRequester final : public hollowmere::BackfillRequester {
 public:
  // bwExtrems: the backfill's successor event IDs with their missing
  // previous events; preferServers are put first among the servers asked.
  backfillRequester(storage::Database& db, federationsender::api::FederationSenderInternalAPI& fsAPI,
                    hollowmere::ServerName thisServer, std::map<std::string, std::vector<std::string>> bwExtrems,
                    const std::vector<hollowmere::ServerName>& preferServers);

  // Straight to the federation sender.
  Result<hollowmere::Transaction> Backfill(Context ctx, const hollowmere::ServerName& server, const std::string& roomID,
                                           int limit, const std::vector<std::string>& fromEventIDs) override;
  // Stored events only; IDs not stored are left out.
  Result<std::vector<hollowmere::Event>> ProvideEvents(const hollowmere::RoomVersion& roomVersion,
                                                       const std::vector<std::string>& eventIDs) override;
  // The servers whose users were joined before the event's successor (and,
  // when the room's history is visible to this server, those of its
  // current members), never this one, preferred ones first, at most 5. Never
  // fails: any problem is logged and gives no servers.
  std::vector<hollowmere::ServerName> ServersAtEvent(Context ctx, const std::string& roomID,
                                                     const std::string& eventID) override;
  // Stored events when all are, else the first chosen server's answer.
  Result<std::map<std::string, hollowmere::Event>> StateBeforeEvent(Context ctx,
                                                                    const hollowmere::RoomVersion& roomVersion,
                                                                    const hollowmere::Event& event,
                                                                    const std::vector<std::string>& eventIDs) override;
  // Worked out from the single previous event where its list is known and
  // complete, else asked of the chosen servers in order.
  Result<std::vector<std::string>> StateIDsBeforeEvent(Context ctx, const hollowmere::Event& event) override;

  // What ServersAtEvent chose; empty before it ran.
  const std::vector<hollowmere::ServerName>& Servers() const { return servers_; }
  // The state before the event as worked out so far; null when unknown.
  const std::vector<std::string>* StateIDsBefore(const std::string& eventID) const;

 private:
  // The state before target: that before prev plus prev itself. None when
  // prev's list names events this requester has not seen and none of them
  // could be replaced.
  std::optional<std::vector<std::string>> calculateNewStateIDs(const hollowmere::Event& target,
                                                               const hollowmere::Event& prev,
                                                               const std::vector<std::string>& prevIDs);

  storage::Database& db_;
  federationsender::api::FederationSenderInternalAPI& fsAPI_;
  fsStateClient stateClient_;
  hollowmere::ServerName thisServer_;
  std::set<hollowmere::ServerName> preferServer_;
  std::map<std::string, std::vector<std::string>> bwExtrems_;
  std::vector<hollowmere::ServerName> servers_;
  std::unordered_map<std::string, std::vector<std::string>> eventIDToBeforeStateIDs_;
  std::unordered_map<std::string, hollowmere::Event> eventIDMap_;
};

// The current joined members' events of the room when its history
// visibility (among the state entries) lets this server see it as a
// member; nothing, without error, when it does not.
Result<std::vector<types::Event>> joinEventsFromHistoryVisibility(Context ctx, storage::Database& db,
                                                                  const std::string& roomID,
                                                                  const std::vector<types::StateEntry>& stateEntries,
                                                                  const hollowmere::ServerName& thisServer);

}  // namespace korvalin::roomserver::perform
