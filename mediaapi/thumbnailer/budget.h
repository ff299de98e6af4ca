#pragma once
// The memory all thumbnail generations of the process may hold together.
// A generation takes its share before it decodes its image and gives it back
// once the image is freed; a share that does not fit waits its turn. Turns
// are first come, first served, so a large image is never passed over for
// good by a stream of small ones; a share larger than the whole budget waits
// until nothing else is held and then runs alone.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::mediaapi::thumbnailer {

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t bytes);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Bytes held until it is dropped.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept;
    Share& operator=(Share&& o) noexcept;
    ~Share();

   private:
    friend class MemoryBudget;
    Share(MemoryBudget* budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
  };

  // Waits for its turn and for bytes to fit, then holds them; ctx's error
  // when it ends first.
  Result<Share> Take(Context ctx, int64_t bytes);

  int64_t Total() const { return total_; }
  int64_t Held() const;
  // Takers waiting for their turn.
  size_t Waiting() const;

 private:
  void Give(int64_t bytes);

  const int64_t total_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t held_ = 0;            // guarded by mu_
  uint64_t nextTicket_ = 0;     // guarded by mu_
  std::deque<uint64_t> queue_;  // guarded by mu_: the tickets waiting, in order
};

}  // namespace korvalin::mediaapi::thumbnailer
