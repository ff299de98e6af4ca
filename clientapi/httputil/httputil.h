#pragma once
// Request-body and query helpers shared by the client API's handlers.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/json/reader.h"
#include "util/json.h"

namespace korvalin::clientapi::httputil {

// Bodies above this are refused with 413 "M_TOO_LARGE".
inline constexpr size_t kMaxJSONBodyBytes = 1u << 20;

// 413 "M_TOO_LARGE", the answer to a body over the cap.
util::JSONResponse BodyTooLarge();

// The 413 answer, when body is over the cap.
std::optional<util::JSONResponse> CheckBodySize(const http::Request& req, size_t max = kMaxJSONBodyBytes);

// Decodes the body as JSON and hands the value to decode; the answer to
// send when that fails (the body too large, not UTF-8, not JSON, or
// refused by decode).
std::optional<util::JSONResponse> UnmarshalJSONRequest(const http::Request& req,
                                                       const std::function<Error(const boost::json::value&)>& decode);

// The "ts" query parameter (milliseconds since the epoch), whole seconds
// kept; now when absent or empty.
Result<std::chrono::system_clock::time_point> ParseTSParam(const http::Request& req);

// Reads a request body's members, failing in the words clients are
// answered with.
class ObjectReader : public json::ObjectReader {
 public:
  explicit ObjectReader(const boost::json::value& v) : json::ObjectReader(v, json::Dialect::kClientBody) {}
};

}  // namespace korvalin::clientapi::httputil
