#pragma once
// How the federation sender reports a failed call to another server: the
// cause, how long the destination asked callers to wait, and whether it is
// blacklisted. Callers find it with As<FederationClientError>(err).

#include <chrono>
#include <string>

#include "internal/errors.h"
#include "setup/config/config.h"

namespace korvalin::federationsender::api {

class FederationClientError final : public ErrorInfo {
 public:
  FederationClientError(std::string err, std::chrono::nanoseconds retryAfter, bool blacklisted)
      : Err(std::move(err)), RetryAfter(retryAfter), Blacklisted(blacklisted) {}

  // "<err> - (retry_after=<duration>, blacklisted=<true|false>)"
  std::string Message() const override {
    return Err + " - (retry_after=" + config::FormatDuration(RetryAfter) +
           ", blacklisted=" + (Blacklisted ? "true" : "false") + ")";
  }

  std::string Err;
  std::chrono::nanoseconds RetryAfter{0};
  bool Blacklisted = false;
};

}  // namespace korvalin::federationsender::api
