#pragma once
// The application-service component's interface over HTTP, for a process the application-service component does not
// run in.

#include <memory>
#include <string>

#include "appservice/api/api.h"
#include "internal/http/client.h"

namespace korvalin::appservice::inthttp {

// appserviceURL is the application-service component's connect address; httpClient must outlive the
// client.
std::unique_ptr<api::AppServiceQueryAPI> NewAppserviceClient(std::string appserviceURL, http::Client& httpClient);

}  // namespace korvalin::appservice::inthttp
