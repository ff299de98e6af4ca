#pragma once
// What the consumers share: the retry of a failing call and the error
// report.

#include <string>
#include <type_traits>

#include "internal/sentry/sentry.h"
#include "syncapi/consumers/consumers.h"

namespace korvalin::syncapi::consumers {

inline bool failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool failed(const Result<T>& r) {
  return !r.ok();
}

// Runs fn until it succeeds or the policy's attempts are used up, waiting a
// doubling back-off between attempts; shutdown ends the waiting.
template <class F>
auto WithRetry(const ConsumerDeps& d, F&& fn) -> decltype(fn()) {
  auto r = fn();
  Clock::duration wait = d.Retry.FirstBackOff;
  const Context ctx = d.Process ? d.Process->Ctx() : Context::Background();
  for (int attempt = 1; attempt < d.Retry.Attempts && failed(r); ++attempt) {
    if (wait.count() > 0 && !ctx.SleepFor(wait)) break;
    wait *= 2;
    if (d.Retry.BeforeRetry) d.Retry.BeforeRetry(attempt + 1);
    r = fn();
  }
  return r;
}

// Hands the failure to the error-reporting service, when it is on.
inline void Report(const Error& err) {
  if (auto hub = sentry::CurrentHub()) hub->CaptureException(err.Message());
}

}  // namespace korvalin::syncapi::consumers
