#include "roomserver/internal/input/worker.h"

#include <utility>

namespace korvalin::roomserver::input {

std::shared_ptr<inputWorker> inputWorker::New(Handler handler, Options options) {
  return std::make_shared<inputWorker>(std::move(handler), std::move(options));
}

inputWorker::inputWorker(Handler h, Options o)
    : handler(std::move(h)), options(std::move(o)), input(std::make_shared<Signal>()) {}

bool inputWorker::claim() {
  bool expected = false;
  return running.compare_exchange_strong(expected, true);
}

void inputWorker::Submit(inputTask* task) {
  // Queue first, then claim: a loop that is just ending either sees this
  // task when it looks at the queue after giving up its flag, or has given
  // the flag up already, and then this claim succeeds.
  input.push(task);
  if (!claim()) return;
  starts.fetch_add(1);
  loops.Add(1);
  Go("roomserver input worker", [self = shared_from_this()] {
    self->start();
    self->loops.Done();
  });
}

void inputWorker::start() {
  ScopeGuard release([&] { running.store(false); });
  for (;;) {
    std::shared_ptr<Signal> ready = input.wait();
    if (!ready->RecvFor(options.idleTimeout)) {
      if (options.onIdle) options.onIdle();
      running.store(false);
      // A task pushed while the flag was still held has no loop unless we
      // take the flag back; if a submitter took it first, its loop goes on.
      if (input.count() == 0 || !claim()) {
        release.Dismiss();
        return;
      }
      continue;
    }
    auto [task, ok] = input.pop();
    if (!ok) continue;  // a signal that outlived its task
    WaitGroup* wg = task->wg;
    handler(*task);
    if (wg) wg->Done();  // the submitter may free the task from here on
  }
}

}  // namespace korvalin::roomserver::input
