#pragma once
// The three federation queries of the client API's profile, alias and
// public-room routes, behind an interface of their own so that the routes
// do not depend on how other servers are reached. Failures: an answer
// other than 2xx is a lindquay HTTPError carrying the status
// (FindHTTPError finds it); anything else is a plain error.

#include <cstdint>
#include <string>
#include <vector>

#include "hollowmere/federationtypes.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::clientapi::api {

// An alias as its server resolves it.
struct RespDirectory {
  std::string RoomID;                           // "room_id"
  std::vector<hollowmere::ServerName> Servers;  // "servers"
};

// A user's profile as the user's server gives it.
struct RespProfile {
  std::string DisplayName;  // "displayname"
  std::string AvatarURL;    // "avatar_url"
};

// A page of another server's public room directory.
struct RespPublicRooms {
  std::vector<hollowmere::PublicRoom> Chunk;  // "chunk"
  std::string NextBatch;                      // "next_batch"
  std::string PrevBatch;                      // "prev_batch"
  int64_t TotalRoomCountEstimate = 0;         // "total_room_count_estimate"
};

class FederationClient {
 public:
  virtual ~FederationClient() = default;
  // The user's profile, or one field of it (field empty: the whole one).
  virtual Result<RespProfile> LookupProfile(Context ctx, const hollowmere::ServerName& destination,
                                            const std::string& userID, const std::string& field) = 0;
  virtual Result<RespDirectory> LookupRoomAlias(Context ctx, const hollowmere::ServerName& destination,
                                                const std::string& roomAlias) = 0;
  virtual Result<RespPublicRooms> GetPublicRooms(Context ctx, const hollowmere::ServerName& destination, int limit,
                                                 const std::string& since, bool includeAllNetworks,
                                                 const std::string& thirdPartyInstanceID) = 0;
};

// The federation client of a build that reaches no other server: every
// query fails with ErrNoFederationClient.
inline const Error ErrNoFederationClient = NewError("no federation client in this build");

class NoFederationClient : public FederationClient {
 public:
  Result<RespProfile> LookupProfile(Context, const hollowmere::ServerName&, const std::string&,
                                    const std::string&) override {
    return ErrNoFederationClient;
  }
  Result<RespDirectory> LookupRoomAlias(Context, const hollowmere::ServerName&, const std::string&) override {
    return ErrNoFederationClient;
  }
  Result<RespPublicRooms> GetPublicRooms(Context, const hollowmere::ServerName&, int, const std::string&, bool,
                                         const std::string&) override {
    return ErrNoFederationClient;
  }
};

}  // namespace korvalin::clientapi::api
