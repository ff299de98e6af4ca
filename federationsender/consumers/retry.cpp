/*
 * Runs a step at once, and only after a first failure starts the clock budget and repeats it with
 * doubling waits.
 */
#include "federationsender/consumers/retry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace korvalin::federationsender::consumers {

Error Retry(const Context& ctx, const RetryPolicy& policy, const std::function<Error()>& step,
            const std::function<void(const Error&)>& onRetry) {
  types::Clock& clock = *policy.Clock;
  Error err = step();
  if (!err) return err;
  const types::TimePoint giveUp = clock.Now() + policy.Budget;
  auto wait = std::chrono::duration_cast<types::TimePoint::duration>(policy.FirstWait);
  const auto maxWait = std::chrono::duration_cast<types::TimePoint::duration>(policy.MaxWait);
  std::mutex mu;
  std::condition_variable cv;
  while (!ctx.Done()) {
    const types::TimePoint now = clock.Now();
    if (now >= giveUp) break;
    if (onRetry) onRetry(err);
    {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate never holds, so a wakeup cannot cut the wait short. With the default policy
      // and instant steps the waits are 0.1, 0.2, 0.4, 0.8, 1.6 and 3.2 s, four of 5 s, then 3.7
      // s, cut at giveUp.
      clock.WaitUntil(ctx, lock, cv, std::min(now + wait, giveUp), [] { return false; });
    }
    if (ctx.Done()) break;
    err = step();
    if (!err) return err;
    wait = std::min(wait * 2, maxWait);
  }
  return err;
}

}  // namespace korvalin::federationsender::consumers
