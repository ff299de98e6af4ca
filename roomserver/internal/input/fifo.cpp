#include "roomserver/internal/input/fifo.h"

namespace korvalin::roomserver::input {

bool Signal::TrySend() {
  std::lock_guard lock(mu_);
  if (pending_ || closed_) return false;
  pending_ = true;
  cv_.notify_one();
  return true;
}

bool Signal::RecvFor(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  // wait_for checks the predicate once more when the time is up, so a
  // value that arrived just then is taken rather than reported as idle.
  if (!cv_.wait_for(lock, timeout, [&] { return pending_ || closed_; })) return false;
  pending_ = false;
  return true;
}

void Signal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Signal::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

fifoQueue::fifoQueue(std::shared_ptr<Signal> n) : notifs(std::move(n)) {}

void fifoQueue::push(inputTask* task) {
  std::lock_guard lock(mutex);
  tasks.push_back(task);
  notifs->TrySend();
}

std::pair<inputTask*, bool> fifoQueue::pop() {
  std::lock_guard lock(mutex);
  if (tasks.empty()) return {nullptr, false};
  inputTask* task = tasks.front();
  tasks.pop_front();
  // Give the storage back once the queue drains.
  if (tasks.empty()) std::deque<inputTask*>().swap(tasks);
  return {task, true};
}

std::shared_ptr<Signal> fifoQueue::wait() {
  std::lock_guard lock(mutex);
  if (!tasks.empty() && !notifs->Pending()) {
    auto ready = std::make_shared<Signal>();
    ready->Close();
    return ready;
  }
  return notifs;
}

size_t fifoQueue::count() const {
  std::lock_guard lock(mutex);
  return tasks.size();
}

}  // namespace korvalin::roomserver::input
