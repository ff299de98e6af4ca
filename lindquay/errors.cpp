#include "lindquay/errors.h"

#include <fmt/format.h>

#include "internal/json/json.h"

namespace korvalin::lindquay {

std::string HTTPError::Error() const {
  return fmt::format("contents={} msg={} code={} wrapped={}", json::GoBytes(Contents), Message, Code,
                     WrappedError ? WrappedError.Message() : std::string());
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
