#pragma once
// The user-name parameter rule, which the user API applies as well.

#include "userapi/api/username.h"

namespace korvalin::clientapi::userutil {

using userapi::api::ParseUsernameParam;

}  // namespace korvalin::clientapi::userutil
