#pragma once
// What the consumers share: the retry of a failing call and the error
// report.

#include <string>
#include <utility>

#include "internal/consumers/retry.h"
#include "internal/sentry/sentry.h"
#include "syncapi/consumers/consumers.h"

namespace korvalin::syncapi::consumers {

// Runs fn under the consumers' retry policy (StoreRetryPolicy); shutdown
// ends the waiting.
template <class F>
auto WithRetry(const ConsumerDeps& d, F&& fn) -> decltype(fn()) {
  const Context ctx = d.Process ? d.Process->Ctx() : Context::Background();
  return korvalin::consumers::Retry(ctx, d.Retry, std::forward<F>(fn));
}

// Hands the failure to the error-reporting service, when it is on.
inline void Report(const Error& err) {
  if (auto hub = sentry::CurrentHub()) hub->CaptureException(err.Message());
}

}  // namespace korvalin::syncapi::consumers
