/*
 * Runs the step once before looking at the context or the limits, then loops: report the failure,
 * check context, tries and time, wait, try again. Each exit hands back the latest try's outcome,
 * which is the empty error on success.
 */
#include "internal/consumers/retry.h"

#include <algorithm>

namespace korvalin::consumers {

Error RetryError(Context ctx, const RetryPolicy& policy, const std::function<Error()>& step) {
  Error err = step();
  if (!err) return err;
  const std::shared_ptr<clocks::Clock> clock = clocks::OrSystem(policy.Clock);
  const bool budgeted = policy.Budget.has_value();
  const clocks::SteadyTime giveUp = budgeted ? clock->Steady() + *policy.Budget : clocks::SteadyTime::max();
  clocks::Duration wait = policy.FirstWait;
  for (int attempt = 2;; ++attempt) {
    if (policy.OnFailure) policy.OnFailure(err, attempt - 1);
    if (ctx.Done()) return err;
    if (policy.Attempts > 0 && attempt > policy.Attempts) return err;
    clocks::Duration left = clocks::Duration::max();
    if (budgeted) {
      const clocks::SteadyTime now = clock->Steady();
      if (now >= giveUp) return err;
      left = giveUp - now;
    }
    const clocks::Duration w = std::min(wait, left);
    if (w > clocks::Duration::zero() && !clock->SleepFor(ctx, w)) return err;
    if (ctx.Done()) return err;
    // Testing against half of MaxWait first keeps wait * 2 from overflowing when MaxWait is the
    // largest duration. With a cap of 5000 ms, 3200 is past 2500, so 5000 follows.
    wait = wait >= policy.MaxWait / 2 ? policy.MaxWait : std::min(wait * 2, policy.MaxWait);
    if (policy.BeforeRetry) policy.BeforeRetry(err, attempt);
    err = step();
    if (!err) return err;
  }
}

}  // namespace korvalin::consumers
