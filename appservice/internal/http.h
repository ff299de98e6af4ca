#pragma once
// What the workers and the queries share when they talk to the services:
// the component's HTTP client, escaping of what goes into a service's
// address, and requests whose failures never carry the token in the
// address.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/client.h"
#include "internal/http/message.h"
#include "setup/config/config.h"

namespace korvalin::appservice::internal {

// The limit of one whole request to a service.
inline constexpr std::chrono::seconds kServiceRequestTimeout{30};

// HTTP/1.1 (TLS for https), a connection per request, the time-out above,
// certificates checked unless disable_tls_validation is set (then a
// warning is logged).
std::shared_ptr<http::Client> NewHTTPClient(const config::AppServiceAPI& cfg);

// Escapes s as one path segment: unreserved characters and "$&+:=@" stay,
// everything else ("/", "?", "#", "%" among them) is percent-encoded.
std::string PathSegmentEscape(std::string_view s);

// Sends req through client, whose address carries token as its
// "access_token" query parameter. A transport failure comes back with that
// parameter's value replaced, so that the token reaches no log.
Result<http::Response> Send(Context ctx, http::Client& client, const http::Request& req, const std::string& token);

}  // namespace korvalin::appservice::internal
