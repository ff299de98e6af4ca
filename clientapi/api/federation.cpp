/*
 * Passes the client API's profile, alias and public-room queries on to the server library's client
 * and returns its results and errors unchanged, so a remote HTTP status still reaches the route.
 * No state is kept here apart from the reference to that client.
 */
#include "clientapi/api/federation.h"

#include "hollowmere/client.h"

namespace korvalin::clientapi::api {

// client_ is the hollowmere class of the same name as this interface, so the call goes to the
// library and does not recurse.
Result<hollowmere::RespProfile> FederationClientOver::LookupProfile(Context ctx,
                                                                    const hollowmere::ServerName& destination,
                                                                    const std::string& userID,
                                                                    const std::string& field) {
  return client_.LookupProfile(std::move(ctx), destination, userID, field);
}

// The context is taken by value and moved on, as it is not needed here afterwards.
Result<hollowmere::RespDirectory> FederationClientOver::LookupRoomAlias(Context ctx,
                                                                        const hollowmere::ServerName& destination,
                                                                        const std::string& roomAlias) {
  return client_.LookupRoomAlias(std::move(ctx), destination, roomAlias);
}

// limit and since go through as given; no range check or default is applied at this level.
Result<hollowmere::RespPublicRooms> FederationClientOver::GetPublicRooms(Context ctx,
                                                                         const hollowmere::ServerName& destination,
                                                                         int limit, const std::string& since,
                                                                         bool includeAllNetworks,
                                                                         const std::string& thirdPartyInstanceID) {
  return client_.GetPublicRooms(std::move(ctx), destination, limit, since, includeAllNetworks, thirdPartyInstanceID);
}

}  // namespace korvalin::clientapi::api
