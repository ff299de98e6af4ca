#pragma once
// The clients other servers are reached with. Both run over a pluggable
// HTTP transport: URLs are "matrix://<server name>/…", and the transport's
// dialer for the "matrix" scheme reaches that server (in this build, the
// overlay node whose key the name is). Failures: a transport failure, a
// cancelled context or a passed deadline are plain errors; an answer other
// than 2xx is a lindquay HTTPError (status, the raw body as Contents)
// returned as it is, never wrapped; an answer that cannot be read is a
// plain error. A request whose context has a deadline runs until it; one
// whose context has none runs under the client's default time-out, when
// one is set. Either way the request's stream is closed when it passes.

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hollowmere/devicetypes.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/keys.h"
#include "hollowmere/msctypes.h"
#include "hollowmere/request.h"
#include "internal/context.h"
#include "internal/http/client.h"

namespace hollowmere {

// Unsigned requests: server keys and media.
class Client {
 public:
  explicit Client(std::shared_ptr<korvalin::http::Client> transport);

  // GET /_matrix/key/v2/server; the document must name the server asked and
  // be signed by one of its own keys.
  Result<ServerKeys> GetServerKeys(korvalin::Context ctx, const ServerName& matrixServer);
  // POST /_matrix/key/v2/query; every document must be signed by its own
  // server.
  Result<std::vector<ServerKeys>> LookupServerKeys(korvalin::Context ctx, const ServerName& matrixServer,
                                                   const KeyLookupRequests& keyRequests);
  // GET "matrix://<server>/_matrix/media/v1/download/<server>/<mediaID>?allow_remote=false",
  // each segment escaped; any status is a response. Its body is left unread
  // in body_stream, for the caller to read and drop.
  Result<korvalin::http::Response> CreateMediaDownloadRequest(korvalin::Context ctx, const ServerName& matrixServer,
                                                              const std::string& mediaID);

  // Sends req and reads its JSON answer (failures as described above).
  Result<boost::json::value> DoJSON(korvalin::Context ctx, const korvalin::http::Request& req);

  // The time-out of JSON requests whose context has no deadline; zero (the
  // default) for none. Set before the first request.
  void SetDefaultTimeout(korvalin::Clock::duration d) { defaultTimeout_ = d; }
  korvalin::Clock::duration DefaultTimeout() const { return defaultTimeout_; }

 private:
  std::shared_ptr<korvalin::http::Client> transport_;
  korvalin::Clock::duration defaultTimeout_{};
};

// Signed requests: every call is signed with this server's key.
class FederationClient {
 public:
  FederationClient(ServerName serverName, KeyID keyID, std::string privateKey,
                   std::shared_ptr<korvalin::http::Client> transport);

  // The plain client inside.
  Client& PlainClient() { return client_; }
  // The time-out of every request whose context has no deadline (see
  // above); zero for none. Set before the first request.
  void SetRequestTimeout(korvalin::Clock::duration d) { client_.SetDefaultTimeout(d); }
  korvalin::Clock::duration RequestTimeout() const { return client_.DefaultTimeout(); }
  Result<ServerKeys> GetServerKeys(korvalin::Context ctx, const ServerName& s) { return client_.GetServerKeys(ctx, s); }
  Result<std::vector<ServerKeys>> LookupServerKeys(korvalin::Context ctx, const ServerName& s,
                                                   const KeyLookupRequests& keyRequests) {
    return client_.LookupServerKeys(ctx, s, keyRequests);
  }

  // PUT /v1/send/{txnID} to t.Destination (the ID not escaped).
  Result<RespSend> SendTransaction(korvalin::Context ctx, const Transaction& t);
  // GET /v1/event/{eventID}: a transaction whose PDUs hold the event.
  Result<Transaction> GetEvent(korvalin::Context ctx, const ServerName& s, const std::string& eventID);
  // POST /v1/get_missing_events/{roomID}.
  Result<RespMissingEvents> LookupMissingEvents(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                                const MissingEvents& missing, const RoomVersion& roomVersion);
  // GET /v1/state/{roomID}?event_id={eventID}.
  Result<RespState> LookupState(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                const std::string& eventID, const RoomVersion& roomVersion);
  // GET /v1/state_ids/{roomID}?event_id={eventID}.
  Result<RespStateIDs> LookupStateIDs(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                      const std::string& eventID);
  // GET /v1/make_join/{roomID}/{userID}?ver=…, one "ver" per version.
  Result<RespMakeJoin> MakeJoin(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                const std::string& userID, const std::vector<RoomVersion>& roomVersions);
  // PUT /v2/send_join/{roomID}/{eventID}; on 404 the same to /v1, whose
  // answer is [code, body].
  Result<RespSendJoin> SendJoin(korvalin::Context ctx, const ServerName& s, const Event& event,
                                const RoomVersion& roomVersion);
  // GET /v1/make_leave/{roomID}/{userID}.
  Result<RespMakeLeave> MakeLeave(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                  const std::string& userID);
  // PUT /v2/send_leave/{roomID}/{eventID}; on 404 the same to /v1.
  Error SendLeave(korvalin::Context ctx, const ServerName& s, const Event& event);
  // PUT /v1/invite/{roomID}/{eventID}: the invite as the invitee's server
  // signed it (read as room version "1"); it must keep the ID sent.
  Result<Event> SendInvite(korvalin::Context ctx, const ServerName& s, const Event& event);
  // PUT /v2/invite/{roomID}/{eventID}; the answer's event must keep the ID
  // sent.
  Result<RespInviteV2> SendInviteV2(korvalin::Context ctx, const ServerName& s, const InviteV2Request& request);
  // PUT /v1/exchange_third_party_invite/{roomID}, the builder as body.
  Error ExchangeThirdPartyInvite(korvalin::Context ctx, const ServerName& s, const EventBuilder& builder);
  // PUT /v1/peek/{roomID}/{peekID}?ver=…
  Result<RespPeek> Peek(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                        const std::string& peekID, const std::vector<RoomVersion>& roomVersions);
  // GET /v1/query/directory?room_alias={alias}.
  Result<RespDirectory> LookupRoomAlias(korvalin::Context ctx, const ServerName& s, const std::string& roomAlias);
  // GET /v1/query/profile?user_id={userID}[&field={field}]; field empty for
  // the whole profile.
  Result<RespProfile> LookupProfile(korvalin::Context ctx, const ServerName& s, const std::string& userID,
                                    const std::string& field);
  // GET /v1/publicRooms with "limit" (when > 0), "since" (when set),
  // "include_all_networks" (when true) and "third_party_instance_id" (when
  // set).
  Result<RespPublicRooms> GetPublicRooms(korvalin::Context ctx, const ServerName& s, int limit,
                                         const std::string& since, bool includeAllNetworks,
                                         const std::string& thirdPartyInstanceID);
  // GET /v1/backfill/{roomID}?limit={limit}&v=…, one "v" per event ID.
  Result<Transaction> Backfill(korvalin::Context ctx, const ServerName& s, const std::string& roomID, int limit,
                               const std::vector<std::string>& eventIDs);
  // GET /v1/user/devices/{userID}.
  Result<RespUserDevices> GetUserDevices(korvalin::Context ctx, const ServerName& s, const std::string& userID);
  // POST /v1/user/keys/query {"device_keys": keys}.
  Result<RespQueryKeys> QueryKeys(korvalin::Context ctx, const ServerName& s,
                                  const std::map<std::string, std::vector<std::string>>& keys);
  // POST /v1/user/keys/claim {"one_time_keys": oneTimeKeys}.
  Result<RespClaimKeys> ClaimKeys(korvalin::Context ctx, const ServerName& s,
                                  const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys);
  // POST /_matrix/federation/unstable/event_relationships.
  Result<MSC2836EventRelationshipsResponse> MSC2836EventRelationships(korvalin::Context ctx, const ServerName& s,
                                                                      const MSC2836EventRelationshipsRequest& r,
                                                                      const RoomVersion& roomVersion);
  // POST /_matrix/federation/unstable/org.matrix.msc2946/spaces/{roomID}.
  Result<MSC2946SpacesResponse> MSC2946Spaces(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                              const MSC2946SpacesRequest& r);

 private:
  // Signs and sends; the answer's JSON.
  Result<boost::json::value> Do(korvalin::Context ctx, const std::string& method, const ServerName& destination,
                                const std::string& uri, const std::optional<boost::json::value>& body);

  ServerName serverName_;
  KeyID keyID_;
  std::string privateKey_;
  Client client_;
};

}  // namespace hollowmere
