#pragma once
// One lock per room ID, so work on one room is serialised without blocking
// other rooms. Room locks are never removed.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvalin::transactions {

class MutexByRoom {
 public:
  // Returns once the room's lock is held.
  void Lock(const std::string& roomID);
  // Throws std::logic_error "MutexByRoom: Unlock before Lock" when the room
  // is not locked.
  void Unlock(const std::string& roomID);

 private:
  // A lock any task may release, like the rest of the server's room locks;
  // unlocking it twice is reported instead of being undefined.
  struct RoomLock {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
  };
  std::mutex mu;  // guards roomToMu
  std::unordered_map<std::string, std::unique_ptr<RoomLock>> roomToMu;
};

}  // namespace korvalin::transactions
