/*
 * Parses the request's timestamp strictly, with one error text for numbers out of range and
 * another for malformed ones.
 */
#include "clientapi/httputil/httputil.h"

#include <charconv>

#include "util/jsonerror.h"

namespace korvalin::clientapi::httputil {

Result<std::chrono::system_clock::time_point> ParseTSParam(const http::Request& req) {
  std::string ts = req.QueryParam("ts").value_or("");
  if (ts.empty()) return std::chrono::system_clock::now();
  int64_t ms = 0;
  const char* first = ts.data();
  const char* last = ts.data() + ts.size();
  // from_chars accepts a leading minus but no plus, so the plus is skipped by hand.
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, ms);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("Param 'ts' is no valid int (strconv.ParseInt: parsing {}: value out of range)", ts);
  }
  if (ec != std::errc() || ptr != last || first == last) {
    return Errorf("Param 'ts' is no valid int (strconv.ParseInt: parsing \"{}\": invalid syntax)", ts);
  }
  // Integer division truncates toward zero: 1500 gives 1 second, -1500 gives -1.
  return std::chrono::system_clock::time_point(std::chrono::seconds(ms / 1000));
}

}  // namespace korvalin::clientapi::httputil
