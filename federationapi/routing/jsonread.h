#pragma once
// Reading JSON from other servers: parsed as any JSON (each event is
// checked by its room version's own rules later). Members are read with
// json::ObjectReader (internal/json/reader.h).

#include <boost/json.hpp>
#include <string_view>

#include "internal/errors.h"
#include "internal/json/reader.h"

namespace korvalin::federationapi::routing {

// The text as JSON: well-formed UTF-8, no duplicate keys, numbers of any
// size or form.
Result<boost::json::value> parseJSON(std::string_view text);

}  // namespace korvalin::federationapi::routing
