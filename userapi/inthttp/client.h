#pragma once
// The user API's interface over HTTP, for a process the user API does not
// run in.

#include <memory>
#include <string>

#include "internal/http/client.h"
#include "userapi/api/api.h"

namespace korvalin::userapi::inthttp {

// apiURL is the user API's connect address; httpClient must outlive the
// client.
std::unique_ptr<api::UserInternalAPI> NewUserAPIClient(std::string apiURL, http::Client& httpClient);

}  // namespace korvalin::userapi::inthttp
