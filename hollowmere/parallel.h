#pragma once
// Spreads independent pieces of CPU work (signature checks, redactions)
// over threads. Not part of the library's interface.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace hollowmere::detail {

// Below this many items the work runs in the caller: starting threads
// costs more than it saves.
inline constexpr size_t kMinItemsPerThread = 16;

// The number of threads used when the caller asks for 0: the cores the
// calling thread may run on (threads it starts inherit that set).
inline size_t DefaultParallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Calls fn(i) for every i in [0, n), on up to `threads` threads (the caller
// among them; 0 means one per core). fn must not throw and must be safe to
// run concurrently for different i.
inline void ParallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  if (threads == 0) threads = DefaultParallelism();
  threads = std::min(threads, std::max<size_t>(1, n / kMinItemsPerThread));
  if (threads <= 1) {
    for (size_t i = 0; i < n; i++) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      fn(i);
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; t++) pool.emplace_back(work);
  work();
  for (auto& th : pool) th.join();
}

}  // namespace hollowmere::detail
