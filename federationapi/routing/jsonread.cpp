/*
 * Parses JSON text from other servers with hollowmere's parser, with its strict check of numbers
 * turned off.
 */
#include "federationapi/routing/jsonread.h"

#include "hollowmere/canonicaljson.h"

namespace korvalin::federationapi::routing {

Result<boost::json::value> parseJSON(std::string_view text) {
  hollowmere::JSONParseOptions opts;
  opts.strict_numbers = false;
  return hollowmere::ParseJSON(text, opts);
}

}  // namespace korvalin::federationapi::routing
