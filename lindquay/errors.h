#pragma once
// Errors of the federation client: a remote server answered with a failure.
// The records are plain values; ToError() makes a korvalin::Error carrying
// a copy, which callers find again with FindHTTPError / FindRespError.

#include <boost/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "internal/errors.h"

namespace korvalin::lindquay {

// A non-success answer.
struct HTTPError {
  std::string Contents;          // the body of the answer
  korvalin::Error WrappedError;  // may be nil
  std::string Message;
  int Code = 0;  // the HTTP status

  // "contents=[97 98] msg=m code=404 wrapped="
  std::string Error() const;
  korvalin::Error ToError() const;

  // "Contents", "Message", "Code"; the wrapped error does not travel.
  boost::json::value ToJSON() const;
  static Result<HTTPError> FromJSON(const boost::json::value& v);
};

// The Matrix error body of a failed answer.
struct RespError {
  std::string ErrCode;  // "errcode"
  std::string Err;      // "error"

  // "M_FORBIDDEN: message"
  std::string Error() const { return ErrCode + ": " + Err; }
  korvalin::Error ToError() const;
};

// The error payload that carries a record.
template <class T>
class RecordError final : public ErrorInfo {
 public:
  explicit RecordError(T r) : record(std::move(r)) {}
  std::string Message() const override { return record.Error(); }
  const ErrorInfo* Cause() const override {
    if constexpr (std::is_same_v<T, HTTPError>) return record.WrappedError.Info();
    return nullptr;
  }
  T record;
};

// The record in err's chain, or nullptr.
const HTTPError* FindHTTPError(const korvalin::Error& err);
const RespError* FindRespError(const korvalin::Error& err);

}  // namespace korvalin::lindquay
