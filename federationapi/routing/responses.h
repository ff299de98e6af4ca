#pragma once
// The answers the federation handlers build: Matrix error bodies, plain
// message bodies, and the generic 500 for failures whose text stays in the
// log.

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "internal/context.h"
#include "internal/errors.h"
#include "util/json.h"

namespace korvalin::federationapi::routing {

// 403 M_FORBIDDEN.
util::JSONResponse Forbidden(std::string text);
// 400 M_BAD_JSON.
util::JSONResponse BadJSON(std::string text);
// 400 M_NOT_JSON.
util::JSONResponse NotJSON(std::string text);
// 404 M_NOT_FOUND.
util::JSONResponse NotFound(std::string text);
// 400 M_MISSING_ARGUMENT.
util::JSONResponse MissingArgument(std::string text);
// 400 M_INVALID_ARGUMENT_VALUE.
util::JSONResponse InvalidArgumentValue(std::string text);
// 400 M_UNSUPPORTED_ROOM_VERSION.
util::JSONResponse UnsupportedRoomVersion(std::string text);
// 400 {"room_version", "error", "errcode": "M_INCOMPATIBLE_ROOM_VERSION"}.
util::JSONResponse IncompatibleRoomVersion(const std::string& roomVersion);
// 500 M_UNKNOWN "Internal Server Error".
util::JSONResponse InternalServerError();
// The same, after logging err at error level on the request's logger with
// the message given ("rsAPI.QueryRoomVersionForRoom failed").
util::JSONResponse InternalServerError(Context ctx, std::string_view message, const Error& err);
// code with {"message": text}.
util::JSONResponse MessageResponse(int code, std::string text);
// 200 with the body.
util::JSONResponse OK(boost::json::value body);
// 413 M_TOO_LARGE, for bodies over a route's limit.
util::JSONResponse BodyTooLarge();

// True when the answer's body is an error body {"errcode", "error"}.
bool IsMatrixError(const util::JSONResponse& res);

}  // namespace korvalin::federationapi::routing
