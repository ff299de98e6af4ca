#pragma once
// The calls the inbound routes make of other servers, as interfaces: the
// recovery of a received event uses four of them, the directory and the
// third-party invites a few more. FederationClientFor serves them with the
// process's federation client.

#include <memory>
#include <string>

#include "hollowmere/client.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::federationapi::routing {

// What the recovery of a received event asks of other servers.
class txnFederationClient {
 public:
  virtual ~txnFederationClient() = default;
  virtual Result<hollowmere::Transaction> GetEvent(Context ctx, const hollowmere::ServerName& s,
                                                   const std::string& eventID) = 0;
  virtual Result<hollowmere::RespMissingEvents> LookupMissingEvents(Context ctx, const hollowmere::ServerName& s,
                                                                    const std::string& roomID,
                                                                    const hollowmere::MissingEvents& missing,
                                                                    const hollowmere::RoomVersion& roomVersion) = 0;
  virtual Result<hollowmere::RespState> LookupState(Context ctx, const hollowmere::ServerName& s,
                                                    const std::string& roomID, const std::string& eventID,
                                                    const hollowmere::RoomVersion& roomVersion) = 0;
  virtual Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const hollowmere::ServerName& s,
                                                          const std::string& roomID, const std::string& eventID) = 0;
};

// Every call the inbound routes make of other servers.
class FederationClient : public txnFederationClient {
 public:
  virtual Result<hollowmere::RespDirectory> LookupRoomAlias(Context ctx, const hollowmere::ServerName& s,
                                                            const std::string& roomAlias) = 0;
  virtual Error ExchangeThirdPartyInvite(Context ctx, const hollowmere::ServerName& s,
                                         const hollowmere::EventBuilder& builder) = 0;
  virtual Result<hollowmere::RespInviteV2> SendInviteV2(Context ctx, const hollowmere::ServerName& s,
                                                        const hollowmere::InviteV2Request& request) = 0;
};

// The calls through client, which must outlive the result.
std::shared_ptr<FederationClient> FederationClientFor(hollowmere::FederationClient* client);

}  // namespace korvalin::federationapi::routing
