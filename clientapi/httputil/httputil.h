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

// Reads typed members of a JSON object. A member that is absent or null
// leaves its target unchanged; the first member of the wrong type is kept
// as the error, and later reads do nothing.
class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::value& v);

  ObjectReader& String(std::string_view key, std::string* out);
  ObjectReader& OptString(std::string_view key, std::optional<std::string>* out);
  ObjectReader& Bool(std::string_view key, bool* out);
  ObjectReader& Int(std::string_view key, int64_t* out);
  ObjectReader& StringList(std::string_view key, std::vector<std::string>* out);
  // A nested object read by fn (absent or null: fn is not called).
  ObjectReader& Object(std::string_view key, const std::function<Error(const boost::json::value&)>& fn);
  // The member's raw value, or nullptr when absent.
  const boost::json::value* Raw(std::string_view key) const;
  bool Has(std::string_view key) const { return Raw(key) != nullptr; }

  Error Err() const { return err_; }

 private:
  const boost::json::value* Member(std::string_view key, const char* want);
  const boost::json::object* obj_ = nullptr;
  Error err_;
};

}  // namespace korvalin::clientapi::httputil
