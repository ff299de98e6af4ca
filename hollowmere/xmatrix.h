#pragma once
// The "Authorization: X-Matrix …" header of federation requests and the JSON
// object whose signature it carries.

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "hollowmere/identifiers.h"

namespace hollowmere {

struct XMatrixAuthorization {
  std::string Origin;
  std::string Destination;  // empty when the sender gave none (older senders)
  std::string Key;          // "ed25519:…"
  std::string Sig;
};

// Parses one header value. Names are case-insensitive, values tokens or
// quoted strings (backslash escapes the next character), unknown parameters
// are ignored; a colon is accepted inside an unquoted value. Fails unless the
// scheme is X-Matrix and origin, key and sig are present.
Result<XMatrixAuthorization> ParseXMatrixAuthorization(std::string_view headerValue);

// The header value as we send it: one space after the scheme, lower-case
// names, every value quoted.
std::string FormatXMatrixAuthorization(const XMatrixAuthorization& auth);

// The object that is signed: method, uri (the raw request target), origin,
// destination and, only when there is a body, content.
boost::json::object XMatrixSignedObject(std::string_view method, std::string_view uri, std::string_view origin,
                                        std::string_view destination, const std::optional<boost::json::value>& content);

}  // namespace hollowmere
