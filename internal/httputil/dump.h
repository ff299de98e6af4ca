#pragma once
// Wire dumps of requests and responses for the HTTP trace mode, with the
// secrets they carry (credentials, tokens, passwords, MACs) replaced, so the
// debug log never holds them.

#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace korvalin::httputil {

inline constexpr const char* kRedacted = "<redacted>";

// The target with the value of every "access_token" parameter replaced.
std::string RedactTarget(std::string_view target);
// A JSON body with the values of secret members replaced at any depth;
// other bodies unchanged.
std::string RedactBody(std::string_view body);

std::string DumpRedactedRequest(const http::Request& req);
std::string DumpRedactedResponse(const http::Response& res);

}  // namespace korvalin::httputil
