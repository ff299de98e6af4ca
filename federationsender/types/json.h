#pragma once
// Parsing JSON text with the parser's failure as an error value.

#include <boost/json.hpp>
#include <string_view>

#include "internal/errors.h"

namespace korvalin::federationsender::types {

inline Result<boost::json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return NewError(ec.message());
  return v;
}

}  // namespace korvalin::federationsender::types
