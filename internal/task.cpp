/*
 * Runs a function on a detached thread that owns its name and closure, so the caller need not keep
 * either.
 */
#include "internal/task.h"

#include <exception>

#include "internal/log.h"

namespace korvalin {

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      Log().WithField("task", name).Fatalf("task failed: {}", e.what());
    }
  }).detach();
}

}  // namespace korvalin
