/*
 * Renders a failed federation call as one line of text: the cause, then the wait and the blacklist
 * flag.
 */
#include "federationsender/api/api.h"

#include <fmt/format.h>

#include "setup/config/config.h"

namespace korvalin::federationsender::api {

std::string FederationClientError::Message() const {
  return fmt::format("{} - (retry_after={}, blacklisted={})", Err, config::FormatDuration(RetryAfter),
                     Blacklisted ? "true" : "false");
}

}  // namespace korvalin::federationsender::api
