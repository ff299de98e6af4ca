#pragma once
// The Matrix error body {"errcode", "error"} and the answers built from it:
// every route of every component answers a failure with these.

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/context.h"
#include "internal/errors.h"
#include "util/json.h"

namespace korvalin::jsonerror {

// {"errcode", "error"}: the body of every error answer.
struct MatrixError {
  std::string ErrCode;
  std::string Err;

  // "M_UNKNOWN: Internal Server Error"
  std::string Error() const { return ErrCode + ": " + Err; }
  boost::json::value ToJSON() const { return boost::json::object{{"errcode", ErrCode}, {"error", Err}}; }
};

// The 429 body; "retry_after_ms" is left out when zero.
struct LimitExceededError {
  jsonerror::MatrixError MatrixError;
  int64_t RetryAfterMS = 0;

  std::string Error() const { return MatrixError.Error(); }
  boost::json::value ToJSON() const;
};

struct IncompatibleRoomVersionError {
  std::string RoomVersion;  // "room_version"
  std::string Err;          // "error"
  std::string Code;         // "errcode"
  boost::json::value ToJSON() const {
    return boost::json::object{{"room_version", RoomVersion}, {"error", Err}, {"errcode", Code}};
  }
};

// code with the body {"errcode": errcode, "error": text}.
util::JSONResponse Respond(int code, std::string errcode, std::string text);

// 500 "M_UNKNOWN" "Internal Server Error".
util::JSONResponse InternalServerError();
// The same answer to an internal failure: err is logged at error level on
// the request's logger as "<failed> failed" and never reaches the client.
util::JSONResponse InternalServerError(Context ctx, std::string_view failed, const korvalin::Error& err);

LimitExceededError LimitExceeded(std::string text, int64_t retryAfterMS);

}  // namespace korvalin::jsonerror
