#pragma once
// The hand-over between callers of InputRoomEvents and the input worker of
// a room key: an unbounded first-in first-out queue of tasks with a
// one-slot wake-up signal, for many pushing tasks and one consuming
// worker.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/task.h"
#include "roomserver/api/input.h"

namespace korvalin::roomserver::input {

// One event queued for processing.
struct inputTask {
  // Processing runs under this (a background context), not the caller's.
  Context ctx = Context::Background();
  api::InputRoomEvent event;
  // The submitting call's counter; the worker counts the task done on it.
  WaitGroup* wg = nullptr;
  // The outcome, set by the worker before it counts the task done.
  Error err;
  // Set on the first task of a run of outliers of one room handed over
  // together (the run's tasks, this one first); the worker counts the run
  // done once.
  std::span<inputTask> run;
};

// A channel of empty values with room for one, which can also be closed
// (then every receive succeeds at once).
class Signal {
 public:
  // Offers one value without blocking; false when one is already pending
  // (the offers coalesce).
  bool TrySend();
  // Takes the pending value, or succeeds at once when closed. False when
  // timeout passed first; a value that is there when the time runs out is
  // still taken.
  bool RecvFor(Clock::duration timeout);
  void Close();
  bool Pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

class fifoQueue {
 public:
  // notifs is the queue's own wake-up signal; it is never closed.
  explicit fifoQueue(std::shared_ptr<Signal> notifs);

  // Appends the task and offers a wake-up signal. Never blocks.
  void push(inputTask* task);
  // The oldest task, or (nullptr, false) when the queue is empty.
  std::pair<inputTask*, bool> pop();
  // A signal that is ready whenever a task may be waiting: the queue's own
  // signal, or, when tasks are queued but no signal is pending, a fresh
  // closed one.
  std::shared_ptr<Signal> wait();
  size_t count() const;

 private:
  mutable std::mutex mutex;
  std::deque<inputTask*> tasks;
  const std::shared_ptr<Signal> notifs;
};

}  // namespace korvalin::roomserver::input
