#pragma once
// The EDU server as the process builds it.

#include <memory>

#include "eduserver/api/api.h"
#include "internal/caching/typing.h"
#include "setup/base.h"
#include "userapi/api/api.h"

namespace korvalin::eduserver {

// Builds the EDU server over the process's message-log producer and the
// topics named from the global message-log settings. The cache and the
// user API must outlive the result.
std::unique_ptr<api::EDUServerInputAPI> NewInternalAPI(setup::BaseKorvalin& base, caching::EDUCache* eduCache,
                                                       userapi::api::UserInternalAPI* userAPI);

}  // namespace korvalin::eduserver
