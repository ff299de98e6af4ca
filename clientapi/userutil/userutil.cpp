/*
 * Reduces a username parameter, given as a bare localpart or a full user ID, to its localpart.
 */
#include "clientapi/userutil/userutil.h"

#include "hollowmere/identifiers.h"

namespace korvalin::clientapi::userutil {

Result<std::string> ParseUsernameParam(std::string_view usernameParam,
                                       const std::optional<std::string>& expectedServerName) {
  // Without a leading @ the input is returned unchanged, even when empty, and expectedServerName
  // is not consulted.
  if (usernameParam.empty() || usernameParam[0] != '@') return std::string(usernameParam);
  auto split = hollowmere::SplitID('@', usernameParam);
  if (!split.ok()) return NewError("Invalid username");
  if (expectedServerName && split->server != *expectedServerName) {
    return NewError("User ID does not belong to this server");
  }
  return split->localpart;
}

}  // namespace korvalin::clientapi::userutil
