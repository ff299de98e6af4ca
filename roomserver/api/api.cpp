#include "roomserver/api/api.h"

namespace korvalin::roomserver::api {

boost::json::value TransactionID::ToJSON() const {
  return boost::json::object{{"session_id", SessionID}, {"id", TransactionID}};
}

Result<TransactionID> TransactionID::FromJSON(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return NewError("json: cannot unmarshal into TransactionID: not an object");
  api::TransactionID out;
  if (const auto* s = o->if_contains("session_id")) {
    if (!s->is_int64()) return NewError("json: \"session_id\" must be an integer");
    out.SessionID = s->as_int64();
  }
  if (const auto* s = o->if_contains("id")) {
    if (!s->is_string()) return NewError("json: \"id\" must be a string");
    out.TransactionID = std::string(s->as_string());
  }
  return out;
}

}  // namespace korvalin::roomserver::api
