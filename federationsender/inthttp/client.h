#pragma once
// The federation sender's interface over HTTP, for a process the
// federation sender does not run in. Its outgoing federation calls travel
// as envelopes (envelopes.h); a failure the federation sender reports
// comes back as the FederationClientError it was.

#include <memory>
#include <string>

#include "federationsender/api/api.h"
#include "internal/http/client.h"

namespace korvalin::federationsender::inthttp {

// federationSenderURL is the federation sender's connect address;
// httpClient must outlive the client.
std::unique_ptr<api::FederationSenderInternalAPI> NewFederationSenderClient(std::string federationSenderURL,
                                                                            http::Client& httpClient);

}  // namespace korvalin::federationsender::inthttp
