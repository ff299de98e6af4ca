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
#include "util/request.h"

namespace korvalin::clientapi::httputil {

// Bodies above this are refused with 413 "M_TOO_LARGE".
// The body reading every JSON route shares lives in util/.
using util::BodyTooLarge;
using util::CheckBodySize;
using util::kMaxJSONBodyBytes;
using util::UnmarshalJSONRequest;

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
