/*
 * Turns a room alias into a room ID by one of two routes, chosen by comparing the alias's server
 * with this one. Both routes end in the same check for an empty ID, so an unknown alias becomes an
 * error.
 */
#include "roomserver/internal/perform/alias.h"

#include <utility>

#include "internal/goformat.h"
#include "internal/log.h"

namespace korvalin::roomserver::perform {

Result<std::string> ResolveAlias(Context ctx, const std::string& alias, const hollowmere::ServerName& localServer,
                                 const LocalAliasLookup& lookup,
                                 federationsender::api::FederationSenderInternalAPI& fsAPI,
                                 std::vector<hollowmere::ServerName>& servers) {
  auto split = hollowmere::SplitID('#', alias);
  if (!split.ok()) return Errorf("Alias {} is not in the correct format", GoQuote(alias));
  // Added before the lookup, so the caller's list keeps this server even if resolving fails later.
  servers.push_back(split->server);

  std::string roomID;
  if (split->server == localServer) {
    auto found = lookup(ctx, alias);
    if (!found.ok()) return Errorf("Lookup room alias {} failed: {}", GoQuote(alias), found.error());
    roomID = std::move(*found);
  } else {
    federationsender::api::PerformDirectoryLookupRequest req;
    req.RoomAlias = alias;
    req.ServerName = split->server;
    federationsender::api::PerformDirectoryLookupResponse res;
    if (Error err = fsAPI.PerformDirectoryLookup(ctx, req, res)) {
      LoggerFromContext(ctx).WithError(err).Errorf("error looking up alias {}", GoQuote(alias));
      return Errorf("Looking up alias {} over federation failed: {}", GoQuote(alias), err);
    }
    roomID = std::move(res.RoomID);
    // Repeats are kept: a directory that also names the alias's server leaves it in the list
    // twice.
    servers.insert(servers.end(), res.ServerNames.begin(), res.ServerNames.end());
  }
  if (roomID.empty()) return Errorf("Alias {} not found", GoQuote(alias));
  return roomID;
}

}  // namespace korvalin::roomserver::perform
