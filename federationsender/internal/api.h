/*
 * Declares the class through which the rest of the process reaches other federation servers, and
 * two free functions that check and complete the auth chains those servers send. The calls that
 * return a Result are thin wrappers around one remote request and go through doRequest. The
 * Perform and Query methods fill a response object, and several of them work through a list of
 * servers or read the database first. Both kinds report how a server behaved to the same
 * statistics, so a failure seen by one can hold back the other. The two private UsingServer
 * methods each make an attempt through a single server, while their public counterparts own the
 * choice of servers.
 */
#pragma once
// The federation sender's internal API: the gated federation calls, the
// remote membership operations, the wake-ups and the key queries.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "federationsender/api/api.h"
#include "federationsender/queue/queue.h"
#include "federationsender/statistics/statistics.h"
#include "federationsender/storage/storage.h"
#include "hollowmere/client.h"
#include "hollowmere/signing.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"

namespace korvalin::federationsender::internal {

using hollowmere::ServerName;

// Fails unless the auth chain holds a create event (empty state key) of a
// room version the table knows.
Error SanityCheckAuthChain(const std::vector<hollowmere::Event>& authEvents);

// Supplies auth events an answer lacks by asking server for each in turn,
// verifying each event's signatures. An event comes back only under the ID
// asked for; an ID that failed once is not asked again.
hollowmere::AuthChainProvider FederatedAuthProvider(Context ctx, hollowmere::FederationClient& federation,
                                                    hollowmere::JSONVerifier& keyRing, const ServerName& server);

// The database, the client and the statistics are shared and kept alive by this object; what it
// takes by reference is only borrowed.
class FederationSenderInternalAPI : public api::FederationSenderInternalAPI {
 public:
  // cfg, rsAPI, keyRing and queues must outlive this.
  FederationSenderInternalAPI(std::shared_ptr<storage::Database> db, const config::FederationSender& cfg,
                              roomserver::api::RoomserverInternalAPI& rsAPI,
                              std::shared_ptr<hollowmere::FederationClient> federation,
                              hollowmere::JSONVerifier& keyRing, std::shared_ptr<statistics::Statistics> statistics,
                              queue::OutgoingQueues& queues);

  // The gated federation calls.
  Result<hollowmere::Transaction> Backfill(Context ctx, const ServerName& destination, const std::string& roomID,
                                           int limit, const std::vector<std::string>& eventIDs) override;
  // Following the Matrix key-claim request, the outer key is a user ID, the inner key a device ID
  // and the value the algorithm wanted.
  Result<hollowmere::RespClaimKeys> ClaimKeys(
      Context ctx, const ServerName& destination,
      const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys) override;
  Result<hollowmere::Transaction> GetEvent(Context ctx, const ServerName& destination,
                                           const std::string& eventID) override;
  Result<hollowmere::RespUserDevices> GetUserDevices(Context ctx, const ServerName& destination,
                                                     const std::string& userID) override;
  Result<std::vector<hollowmere::ServerKeys>> LookupServerKeys(
      Context ctx, const ServerName& destination, const hollowmere::KeyLookupRequests& keyRequests) override;
  // Needs the room version because the answer carries whole events, whose format depends on it;
  // LookupStateIDs gets bare IDs back and so takes none.
  Result<hollowmere::RespState> LookupState(Context ctx, const ServerName& destination, const std::string& roomID,
                                            const std::string& eventID,
                                            const hollowmere::RoomVersion& roomVersion) override;
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const ServerName& destination, const std::string& roomID,
                                                  const std::string& eventID) override;
  Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context ctx, const ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& roomVersion) override;
  Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context ctx, const ServerName& destination,
                                                          const std::string& roomID,
                                                          const hollowmere::MSC2946SpacesRequest& r) override;
  // Maps each user ID to the device IDs wanted; in the Matrix protocol an empty list asks for all
  // of that user's devices.
  Result<hollowmere::RespQueryKeys> QueryKeys(Context ctx, const ServerName& destination,
                                              const std::map<std::string, std::vector<std::string>>& keys) override;

  // With no servers named it wakes the joined hosts the database knows of; named servers are first
  // cut down to those that share a room with us.
  Error PerformBroadcastEDU(Context ctx, const api::PerformBroadcastEDURequest& req,
                            api::PerformBroadcastEDUResponse& res) override;
  Error PerformDirectoryLookup(Context ctx, const api::PerformDirectoryLookupRequest& req,
                               api::PerformDirectoryLookupResponse& res) override;
  Error PerformInvite(Context ctx, const api::PerformInviteRequest& req, api::PerformInviteResponse& res) override;
  // Returns nothing: success shows as res.JoinedVia and failure as res.LastError. A join under way
  // is carried through even if the caller's context is cancelled, so that giving up early does not
  // leave it half done.
  void PerformJoin(Context ctx, const api::PerformJoinRequest& req, api::PerformJoinResponse& res) override;
  // Tries each distinct server until one accepts, but a template with an unsupported room version
  // ends the leave at once.
  Error PerformLeave(Context ctx, const api::PerformLeaveRequest& req, api::PerformLeaveResponse& res) override;
  Error PerformOutboundPeek(Context ctx, const api::PerformOutboundPeekRequest& req,
                            api::PerformOutboundPeekResponse& res) override;
  Error PerformServersAlive(Context ctx, const api::PerformServersAliveRequest& req,
                            api::PerformServersAliveResponse& res) override;
  // A room the database does not know gives an empty list, not an error.
  Error QueryJoinedHostServerNamesInRoom(Context ctx, const api::QueryJoinedHostServerNamesInRoomRequest& req,
                                         api::QueryJoinedHostServerNamesInRoomResponse& res) override;
  // An unreachable server is not an error here: the answer then holds whatever the cache has, even
  // if it is valid for less time than was asked.
  Error QueryServerKeys(Context ctx, const api::QueryServerKeysRequest& req,
                        api::QueryServerKeysResponse& res) override;

 private:
  // The gate: refuses a blacklisted or backing-off destination, runs call
  // under the time-out (none when absent) and records the outcome.
  template <class T>
  Result<T> doRequest(Context ctx, const ServerName& destination, std::optional<std::chrono::seconds> timeout,
                      const std::function<Result<T>(Context)>& call);
  // One make_join and send_join exchange through one server, ending with the room server taking
  // the result. The versions are those offered to the remote server. An error lets PerformJoin go
  // on to its next candidate.
  Error performJoinUsingServer(Context ctx, const std::string& roomID, const std::string& userID,
                               const boost::json::object& content, const ServerName& server,
                               const std::vector<hollowmere::RoomVersion>& versions);
  Error performOutboundPeekUsingServer(Context ctx, const std::string& roomID, const ServerName& server,
                                       const std::vector<hollowmere::RoomVersion>& versions);
  // The cached half of QueryServerKeys; the criteria in req decide whether what is stored is valid
  // for long enough.
  Result<std::vector<hollowmere::ServerKeys>> fetchServerKeysFromCache(Context ctx,
                                                                       const api::QueryServerKeysRequest& req);
  Result<hollowmere::ServerKeys> fetchServerKeysDirectly(Context ctx, const ServerName& serverName);
  // Records the outcome of an ungated call against server.
  void record(const ServerName& server, const Error& err);
  // Reads the clock of the statistics, so that stored timestamps and back-off times are measured
  // on the same time line.
  int64_t nowMillis() { return statistics_->Clock->NowMillis(); }

  std::shared_ptr<storage::Database> db_;
  const config::FederationSender& cfg_;
  std::shared_ptr<statistics::Statistics> statistics_;
  roomserver::api::RoomserverInternalAPI& rsAPI_;
  std::shared_ptr<hollowmere::FederationClient> federation_;
  hollowmere::JSONVerifier& keyRing_;
  queue::OutgoingQueues& queues_;

  // Guards joins_, which callers on different threads share.
  std::mutex joinsMutex_;
  // The joins now running. A second request for a pair in the set is turned away with code 429
  // instead of waiting, so a pair must leave the set however its join ends, or that user could not
  // try the room again.
  std::set<std::pair<std::string, std::string>> joins_;  // (user ID, room ID)
};

}  // namespace korvalin::federationsender::internal
