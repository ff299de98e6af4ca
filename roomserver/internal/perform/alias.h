#pragma once
// Turning the alias a join or a peek names into its room, and the servers
// that may know the room.

#include <functional>
#include <string>
#include <vector>

#include "federationsender/api/api.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::roomserver::perform {

// The room of one of this server's aliases ("" when there is none).
using LocalAliasLookup = std::function<Result<std::string>(Context ctx, const std::string& alias)>;

// The room the alias names: this server's own aliases through lookup,
// others' through the federation sender's directory lookup. The alias's
// server is appended to servers, then the servers the directory names.
Result<std::string> ResolveAlias(Context ctx, const std::string& alias, const hollowmere::ServerName& localServer,
                                 const LocalAliasLookup& lookup,
                                 federationsender::api::FederationSenderInternalAPI& fsAPI,
                                 std::vector<hollowmere::ServerName>& servers);

}  // namespace korvalin::roomserver::perform
