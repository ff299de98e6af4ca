/*
 * Builds federation answers as a status code paired with a JSON body. The plain Matrix errors go
 * through jsonerror::Respond with a fixed status and errcode, while the room version error,
 * message bodies and 200 answers fill in util::JSONResponse directly. IsMatrixError works the
 * other way and recognises an error by the shape of its body, not by its status.
 */
#include "federationapi/routing/responses.h"

#include "internal/log.h"
#include "util/jsonerror.h"

namespace korvalin::federationapi::routing {

util::JSONResponse Forbidden(std::string text) { return jsonerror::Respond(403, "M_FORBIDDEN", std::move(text)); }
util::JSONResponse BadJSON(std::string text) { return jsonerror::Respond(400, "M_BAD_JSON", std::move(text)); }
util::JSONResponse NotJSON(std::string text) { return jsonerror::Respond(400, "M_NOT_JSON", std::move(text)); }
util::JSONResponse NotFound(std::string text) { return jsonerror::Respond(404, "M_NOT_FOUND", std::move(text)); }
util::JSONResponse MissingArgument(std::string text) {
  return jsonerror::Respond(400, "M_MISSING_ARGUMENT", std::move(text));
}
util::JSONResponse InvalidArgumentValue(std::string text) {
  return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", std::move(text));
}
util::JSONResponse UnsupportedRoomVersion(std::string text) {
  return jsonerror::Respond(400, "M_UNSUPPORTED_ROOM_VERSION", std::move(text));
}

util::JSONResponse IncompatibleRoomVersion(const std::string& roomVersion) {
  // The members are positional, with the error text before the errcode, the reverse of the order
  // Respond takes.
  jsonerror::IncompatibleRoomVersionError body{
      roomVersion, "Your homeserver does not support the features required to join this room",
      "M_INCOMPATIBLE_ROOM_VERSION"};
  return util::JSONResponse{400, body.ToJSON(), {}};
}

util::JSONResponse InternalServerError() { return jsonerror::InternalServerError(); }

util::JSONResponse InternalServerError(Context ctx, std::string_view message, const Error& err) {
  // err goes to the log alone; the answer returned below carries none of its text.
  util::GetLogger(ctx).WithError(err).Error(LogFormat(message));
  return InternalServerError();
}

util::JSONResponse MessageResponse(int code, std::string text) {
  return util::JSONResponse{code, util::MessageBody(std::move(text)), {}};
}

util::JSONResponse OK(boost::json::value body) { return util::JSONResponse{200, std::move(body), {}}; }

util::JSONResponse BodyTooLarge() {
  return jsonerror::Respond(413, "M_TOO_LARGE", "The request body is too large for this route");
}

bool IsMatrixError(const util::JSONResponse& res) {
  // get_if yields null when JSON holds another alternative than a json::value.
  const auto* v = std::get_if<boost::json::value>(&res.JSON);
  if (!v || !v->is_object()) return false;
  const auto& o = v->get_object();
  // The size check makes the match exact: the three-member body from IncompatibleRoomVersion
  // yields false.
  return o.size() == 2 && o.contains("errcode") && o.contains("error");
}

}  // namespace korvalin::federationapi::routing
