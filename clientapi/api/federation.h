#pragma once
// The three federation queries of the client API's profile, alias and
// public-room routes, behind an interface of their own so that the routes
// do not depend on how other servers are reached. Failures: an answer
// other than 2xx is a lindquay HTTPError carrying the status
// (FindHTTPError finds it); anything else is a plain error.

#include <string>

#include "hollowmere/federationtypes.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace hollowmere {
class FederationClient;
}

namespace korvalin::clientapi::api {

class FederationClient {
 public:
  virtual ~FederationClient() = default;
  // The user's profile, or one field of it (field empty: the whole one).
  virtual Result<hollowmere::RespProfile> LookupProfile(Context ctx, const hollowmere::ServerName& destination,
                                                        const std::string& userID, const std::string& field) = 0;
  virtual Result<hollowmere::RespDirectory> LookupRoomAlias(Context ctx, const hollowmere::ServerName& destination,
                                                            const std::string& roomAlias) = 0;
  virtual Result<hollowmere::RespPublicRooms> GetPublicRooms(Context ctx, const hollowmere::ServerName& destination,
                                                             int limit, const std::string& since,
                                                             bool includeAllNetworks,
                                                             const std::string& thirdPartyInstanceID) = 0;
};

// The queries through the server library's signing client, which must
// outlive this.
class FederationClientOver final : public FederationClient {
 public:
  explicit FederationClientOver(hollowmere::FederationClient& client) : client_(client) {}
  Result<hollowmere::RespProfile> LookupProfile(Context ctx, const hollowmere::ServerName& destination,
                                                const std::string& userID, const std::string& field) override;
  Result<hollowmere::RespDirectory> LookupRoomAlias(Context ctx, const hollowmere::ServerName& destination,
                                                    const std::string& roomAlias) override;
  Result<hollowmere::RespPublicRooms> GetPublicRooms(Context ctx, const hollowmere::ServerName& destination, int limit,
                                                     const std::string& since, bool includeAllNetworks,
                                                     const std::string& thirdPartyInstanceID) override;

 private:
  hollowmere::FederationClient& client_;
};

}  // namespace korvalin::clientapi::api
