#pragma once
// The signing-key server's interface over HTTP. As a key database it reads
// through the shared server-key cache: FetchKeys asks the server only for
// the keys the cache lacks or holds no longer valid (but always asks),
// StoreKeys stores in the cache before it sends.

#include <memory>
#include <string>

#include "internal/caching/caching.h"
#include "internal/http/client.h"
#include "signingkeyserver/api/api.h"

namespace korvalin::signingkeyserver::inthttp {

// serverKeyAPIURL is the signing-key server's connect address; httpClient
// and cache must outlive the client.
std::shared_ptr<api::SigningKeyServerAPI> NewSigningKeyServerClient(std::string serverKeyAPIURL,
                                                                    http::Client& httpClient,
                                                                    caching::ServerKeyCache& cache);

}  // namespace korvalin::signingkeyserver::inthttp
