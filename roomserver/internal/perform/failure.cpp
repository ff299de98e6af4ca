/*
 * Prefers what the error or the request already carries, a PerformError or a hub, and falls back
 * to a bare message or the process-wide hub.
 */
#include "roomserver/internal/perform/failure.h"

#include <memory>
#include <utility>

#include "internal/sentry/sentry.h"

namespace korvalin::roomserver::perform {

void ReportFailure(Context ctx, const Error& err) {
  std::shared_ptr<sentry::Hub> hub = sentry::HubFromContext(ctx);
  if (!hub) hub = sentry::CurrentHub();
  if (hub) hub->CaptureException(err.Message());
}

api::PerformError AsPerformError(const Error& err) {
  // Returning the found record keeps its Code; text wrapped around it further up the chain is
  // dropped.
  if (const api::PerformError* perr = api::FindPerformError(err)) return *perr;
  api::PerformError out;
  out.Msg = err.Message();
  return out;
}

Error Refuse(api::PerformErrorCode code, std::string msg) {
  api::PerformError e;
  e.Code = code;
  e.Msg = std::move(msg);
  return e.ToError();
}

}  // namespace korvalin::roomserver::perform
