#pragma once
// The key server's interface over HTTP, for a process the key server does
// not run in. A call that fails lands in the response's Error, as the key
// server's own failures do.

#include <memory>
#include <string>

#include "internal/http/client.h"
#include "keyserver/api/api.h"

namespace korvalin::keyserver::inthttp {

// apiURL is the key server's connect address; httpClient must outlive the
// client.
std::unique_ptr<api::KeyInternalAPI> NewKeyServerClient(std::string apiURL, http::Client& httpClient);

}  // namespace korvalin::keyserver::inthttp
