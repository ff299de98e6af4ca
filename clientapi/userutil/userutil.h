#pragma once
// The user-name parameter rule: a bare localpart or a full user ID of this
// server.

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors.h"

namespace korvalin::clientapi::userutil {

// The localpart of usernameParam. A text starting with "@" must be a user
// ID ("Invalid username") of expectedServerName when one is given ("User ID
// does not belong to this server"); any other text is the localpart as is.
Result<std::string> ParseUsernameParam(std::string_view usernameParam,
                                       const std::optional<std::string>& expectedServerName);

}  // namespace korvalin::clientapi::userutil
