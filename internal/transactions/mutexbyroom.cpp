/*
 * Gives each room a held flag guarded by that room's own mutex. Lock creates the entry on first
 * use and sleeps until the flag is clear; Unlock clears it and wakes a waiter.
 */
#include "internal/transactions/mutexbyroom.h"

#include <stdexcept>

namespace korvalin::transactions {

void MutexByRoom::Lock(const std::string& roomID) {
  RoomLock* room;
  {
    std::lock_guard<std::mutex> g(mu);
    auto& slot = roomToMu[roomID];
    if (!slot) slot = std::make_unique<RoomLock>();
    // Stays valid without mu: the map owns the RoomLock through a pointer and no entry is erased.
    room = slot.get();
  }
  // Waits without holding mu, so other rooms go on.
  std::unique_lock<std::mutex> l(room->m);
  room->cv.wait(l, [&] { return !room->held; });
  room->held = true;
}

void MutexByRoom::Unlock(const std::string& roomID) {
  RoomLock* room = nullptr;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = roomToMu.find(roomID);
    if (it != roomToMu.end()) room = it->second.get();
  }
  if (!room) throw std::logic_error("MutexByRoom: Unlock before Lock");
  {
    std::lock_guard<std::mutex> l(room->m);
    if (!room->held) throw std::logic_error("MutexByRoom: Unlock before Lock");
    room->held = false;
  }
  // One waiter is enough, as only one can take the room.
  room->cv.notify_one();
}

}  // namespace korvalin::transactions
