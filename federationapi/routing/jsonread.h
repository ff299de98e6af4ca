#pragma once
// Reading JSON from other servers: parsed as any JSON (each event is
// checked by its room version's own rules later), and typed members of
// objects.

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors.h"

namespace korvalin::federationapi::routing {

// The text as JSON: well-formed UTF-8, no duplicate keys, numbers of any
// size or form.
Result<boost::json::value> parseJSON(std::string_view text);

// A member of an object: absent or null leaves out unchanged; a value of
// another type is an error naming the key.
Error readString(const boost::json::object& o, std::string_view key, std::string& out);
Error readBool(const boost::json::object& o, std::string_view key, bool& out);

}  // namespace korvalin::federationapi::routing
