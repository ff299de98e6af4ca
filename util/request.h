#pragma once
// Reading a client's JSON request body: its size limit, its UTF-8 and its
// decoding, each failure answered as clients expect it.

#include <boost/json.hpp>
#include <cstddef>
#include <functional>
#include <optional>

#include "internal/errors.h"
#include "internal/http/message.h"
#include "util/json.h"

namespace korvalin::util {

inline constexpr size_t kMaxJSONBodyBytes = 1u << 20;

// 413 M_TOO_LARGE "The request body is too large".
JSONResponse BodyTooLarge();

// BodyTooLarge when the body is longer than max.
std::optional<JSONResponse> CheckBodySize(const http::Request& req, size_t max = kMaxJSONBodyBytes);

// Parses the body and hands it to decode. Answers 413 for a body over the
// limit, 400 M_NOT_JSON for invalid UTF-8, and 400 M_BAD_JSON "The request
// body could not be decoded into valid JSON. <why>" when it does not parse
// or decode fails; nothing when it worked.
std::optional<JSONResponse> UnmarshalJSONRequest(const http::Request& req,
                                                 const std::function<Error(const boost::json::value&)>& decode);

}  // namespace korvalin::util
