#pragma once
// The internal API call of a split deployment: POST a JSON body to
// "<base>/api/<operation path>" and decode the JSON answer.

#include <boost/json.hpp>
#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/client.h"
#include "internal/tracing/tracing.h"

namespace korvalin::httputil {

// Fills *response from a 200 answer. Other answers become
// "Internal API: <code> from <url>[: <message>]". The span is the caller's.
Error PostJSON(Context ctx, tracing::Span& span, http::Client& client, const std::string& apiURL,
               const boost::json::value& request, boost::json::value* response);

}  // namespace korvalin::httputil
