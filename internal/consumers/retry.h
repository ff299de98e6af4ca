#pragma once
// How a consumer rides out a store (or another component) that fails for a
// while: the step is tried again with doubling waits until it succeeds, the
// policy's tries or time are spent, or the context ends. Retry returns the
// last failure; what follows (stop the process, drop the message, keep
// going) is the caller's, and each component writes its policy beside its
// use.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/clock.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::consumers {

struct RetryPolicy {
  // Tries in all, the first one included; 0 for no limit.
  int Attempts = 0;
  // How long after the first failure the last try may start; none for no
  // limit.
  std::optional<clocks::Duration> Budget;
  // The wait before the first retry, doubled for each further one up to
  // MaxWait.
  clocks::Duration FirstWait = std::chrono::milliseconds(100);
  clocks::Duration MaxWait = clocks::Duration::max();
  // Measures the budget and runs the waits; the system's when null.
  std::shared_ptr<clocks::Clock> Clock;
  // Hears each failure with the number of the try that failed (1 for the
  // first).
  std::function<void(const Error& err, int attempt)> OnFailure;
  // Called after the wait, just before try number attempt, with the last
  // failure.
  std::function<void(const Error& err, int attempt)> BeforeRetry;
};

// The loop of Retry over a step that reports only its failure.
Error RetryError(Context ctx, const RetryPolicy& policy, const std::function<Error()>& step);

inline Error FailureOf(const Error& e) { return e; }
template <class T>
Error FailureOf(const Result<T>& r) {
  return r.error();
}

// Runs step (returning Error or Result<T>) under policy; returns its last
// outcome.
template <class F>
auto Retry(Context ctx, const RetryPolicy& policy, F&& step) -> std::invoke_result_t<F&> {
  std::optional<std::invoke_result_t<F&>> last;
  (void)RetryError(ctx, policy, [&]() -> Error {
    last.reset();
    last.emplace(step());
    return FailureOf(*last);
  });
  return std::move(*last);
}

}  // namespace korvalin::consumers
