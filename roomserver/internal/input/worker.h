#pragma once
// The loop that processes the queued tasks of one room key, one at a time
// in queue order. It runs only while there is work: a submission starts it
// and it ends after an idle period without tasks. The processing itself is
// the handler's.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "internal/context.h"
#include "internal/task.h"
#include "roomserver/internal/input/fifo.h"

namespace korvalin::roomserver::input {

class inputWorker : public std::enable_shared_from_this<inputWorker> {
 public:
  // Processes one task and stores its outcome in task.err. The worker
  // counts the task done afterwards.
  using Handler = std::function<void(inputTask& task)>;

  struct Options {
    // A loop ends after this long without a task.
    Clock::duration idleTimeout = std::chrono::seconds(5);
    // Called when the idle time has run out, before the loop gives up its
    // flag; tests use it to submit into that window.
    std::function<void()> onIdle;
  };

  static std::shared_ptr<inputWorker> New(Handler handler, Options options);
  static std::shared_ptr<inputWorker> New(Handler handler) { return New(std::move(handler), Options{}); }

  // Queues the task and makes sure a loop will process it. Never waits for
  // processing; the caller waits on task->wg.
  void Submit(inputTask* task);

  bool Running() const { return running.load(); }
  // How many loops have been started over the worker's life.
  int64_t Starts() const { return starts.load(); }
  // Blocks until no loop is live (for shutdown and tests).
  void WaitStopped() { loops.Wait(); }

  inputWorker(Handler handler, Options options);

 private:
  void start();
  bool claim();

  Handler handler;
  Options options;
  // A loop is active; only the loop holding it pops tasks.
  std::atomic<bool> running{false};
  std::atomic<int64_t> starts{0};
  WaitGroup loops;
  fifoQueue input;
};

}  // namespace korvalin::roomserver::input
