#include "federationapi/routing/jsonread.h"

#include "hollowmere/canonicaljson.h"
#include "internal/goformat.h"

namespace korvalin::federationapi::routing {

Result<boost::json::value> parseJSON(std::string_view text) {
  hollowmere::JSONParseOptions opts;
  opts.strict_numbers = false;
  return hollowmere::ParseJSON(text, opts);
}

Error readString(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return Errorf("json: {} must be a string", GoQuote(key));
  out = std::string(v->get_string());
  return Error();
}

Error readBool(const boost::json::object& o, std::string_view key, bool& out) {
  const boost::json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return Error();
  if (!v->is_bool()) return Errorf("json: {} must be a boolean", GoQuote(key));
  out = v->get_bool();
  return Error();
}

}  // namespace korvalin::federationapi::routing
