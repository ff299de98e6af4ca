#pragma once
// The process context: cancelled at shutdown, and counting the components
// that are still running so the process can wait for them before it exits.

#include <chrono>

#include "internal/context.h"
#include "internal/task.h"

namespace korvalin::process {

class ProcessContext {
 public:
  ProcessContext() {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~ProcessContext() { cancel_(); }
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

  const Context& Ctx() const { return ctx_; }
  void ComponentStarted() { wg_.Add(1); }
  void ComponentFinished() { wg_.Done(); }
  // The context that ends when shutdown begins (wait on it or poll Done()).
  const Context& WaitForShutdown() const { return ctx_; }
  bool ShuttingDown() const { return ctx_.Done(); }
  void ShutdownKorvalin() { cancel_(); }
  // How many started components have not finished yet.
  int RunningComponents() { return wg_.Count(); }
  void WaitForComponentsToFinish() { wg_.Wait(); }
  bool WaitForComponentsToFinishFor(Clock::duration d) { return wg_.WaitFor(d); }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  WaitGroup wg_;
};

}  // namespace korvalin::process
