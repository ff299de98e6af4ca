#pragma once
// The user-name parameter rule: a bare localpart or a full user ID of this
// server.

#include <optional>
#include <string>
#include <string_view>

#include "hollowmere/identifiers.h"
#include "internal/errors.h"

namespace korvalin::userapi::api {

// The localpart of usernameParam. A text starting with "@" must be a user
// ID ("Invalid username") of expectedServerName when one is given ("User ID
// does not belong to this server"); any other text is the localpart as is.
inline Result<std::string> ParseUsernameParam(std::string_view usernameParam,
                                              const std::optional<std::string>& expectedServerName) {
  if (usernameParam.empty() || usernameParam[0] != '@') return std::string(usernameParam);
  auto split = hollowmere::SplitID('@', usernameParam);
  if (!split.ok()) return NewError("Invalid username");
  if (expectedServerName && split->server != *expectedServerName) {
    return NewError("User ID does not belong to this server");
  }
  return split->localpart;
}

}  // namespace korvalin::userapi::api
