/*
 * Turns federation client failures into text, JSON and korvalin::Error values. ToError puts a copy
 * of the record into a RecordError payload, and the Find functions search an error chain for that
 * payload type. They return a pointer into the payload, so it must not be used after the error
 * that holds it is gone.
 */
#include "lindquay/errors.h"

#include <fmt/format.h>

#include "internal/json/json.h"

namespace korvalin::lindquay {

std::string HTTPError::Error() const {
  return fmt::format("contents={} msg={} code={} wrapped={}", json::GoBytes(Contents), Message, Code,
                     WrappedError ? WrappedError.Message() : std::string());
}

boost::json::value HTTPError::ToJSON() const {
  return boost::json::object{{"Contents", Contents}, {"Message", Message}, {"Code", Code}};
}

// Only a non-object fails. A missing or mistyped member keeps its default, so {"Code":"404"} gives
// Code 0.
Result<HTTPError> HTTPError::FromJSON(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return NewError("json: HTTPError must be an object");
  HTTPError out;
  if (const auto* c = o->if_contains("Contents"); c && c->is_string()) out.Contents = std::string(c->get_string());
  if (const auto* m = o->if_contains("Message"); m && m->is_string()) out.Message = std::string(m->get_string());
  if (const auto* c = o->if_contains("Code"); c && c->is_int64()) out.Code = static_cast<int>(c->get_int64());
  return out;
}

korvalin::Error HTTPError::ToError() const { return MakeError<RecordError<HTTPError>>(*this); }
korvalin::Error RespError::ToError() const { return MakeError<RecordError<RespError>>(*this); }

const HTTPError* FindHTTPError(const korvalin::Error& err) {
  const auto* e = As<RecordError<HTTPError>>(err);
  return e ? &e->record : nullptr;
}

const RespError* FindRespError(const korvalin::Error& err) {
  const auto* e = As<RecordError<RespError>>(err);
  return e ? &e->record : nullptr;
}

}  // namespace korvalin::lindquay
