#pragma once
// How the performers hand back failures: to the error-reporting client, and
// as PerformError records in their responses.

#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/perform.h"

namespace korvalin::roomserver::perform {

// Sends the failure to the request's error-reporting hub, else the
// process's; nothing when reporting is off.
void ReportFailure(Context ctx, const Error& err);

// The PerformError in err's chain as it is, else one without a code whose
// message is err's text.
api::PerformError AsPerformError(const Error& err);

// A PerformError with that code and message, as an error value.
Error Refuse(api::PerformErrorCode code, std::string msg);

}  // namespace korvalin::roomserver::perform
