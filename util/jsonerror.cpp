/*
 * Builds the Matrix error bodies and wraps them in JSON answers without extra headers.
 */
#include "util/jsonerror.h"

namespace korvalin::jsonerror {

boost::json::value LimitExceededError::ToJSON() const {
  boost::json::value o = MatrixError.ToJSON();
  // get_object is valid because MatrixError's ToJSON returns an object; the new key is added last
  // and so printed last.
  if (RetryAfterMS != 0) o.get_object()["retry_after_ms"] = RetryAfterMS;
  return o;
}

util::JSONResponse Respond(int code, std::string errcode, std::string text) {
  return util::JSONResponse{code, MatrixError{std::move(errcode), std::move(text)}.ToJSON(), {}};
}

util::JSONResponse InternalServerError() { return Respond(500, "M_UNKNOWN", "Internal Server Error"); }

util::JSONResponse InternalServerError(Context ctx, std::string_view failed, const korvalin::Error& err) {
  util::GetLogger(ctx).WithError(err).Errorf("{} failed", failed);
  return InternalServerError();
}

LimitExceededError LimitExceeded(std::string text, int64_t retryAfterMS) {
  // Gives the body alone; the caller chooses the status.
  return LimitExceededError{MatrixError{"M_LIMIT_EXCEEDED", std::move(text)}, retryAfterMS};
}

}  // namespace korvalin::jsonerror
