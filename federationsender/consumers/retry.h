#pragma once
// How the room event consumer rides out a store or room server that fails
// for a while: the step is tried again with growing waits for about 30 s
// before the failure counts.

#include <chrono>
#include <functional>
#include <memory>

#include "federationsender/types/clock.h"
#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::federationsender::consumers {

struct RetryPolicy {
  std::shared_ptr<types::Clock> Clock = types::SystemClock();
  std::chrono::milliseconds FirstWait{100};
  std::chrono::milliseconds MaxWait{5000};
  // How long after the first failure the last try may start.
  std::chrono::seconds Budget{30};
};

// Runs step until it succeeds, the budget is spent or ctx ends; returns
// step's last error (nil on success). onRetry hears of each failure that
// is tried again.
Error Retry(const Context& ctx, const RetryPolicy& policy, const std::function<Error()>& step,
            const std::function<void(const Error&)>& onRetry = nullptr);

}  // namespace korvalin::federationsender::consumers
