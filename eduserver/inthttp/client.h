#pragma once
// The EDU server's interface over HTTP, for a process the EDU server does not
// run in.

#include <memory>
#include <string>

#include "eduserver/api/api.h"
#include "internal/http/client.h"

namespace korvalin::eduserver::inthttp {

// eduServerURL is the EDU server's connect address; httpClient must outlive the
// client.
std::unique_ptr<api::EDUServerInputAPI> NewEDUServerClient(std::string eduServerURL, http::Client& httpClient);

}  // namespace korvalin::eduserver::inthttp
