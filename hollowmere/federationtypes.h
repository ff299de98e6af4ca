#pragma once
// Records of the federation protocol that components pass around: the
// state of a room as another server answers it, and a room of the public
// room directory.

#include <cstdint>
#include <string>
#include <vector>

#include "hollowmere/event.h"
#include "internal/errors.h"

namespace hollowmere {

// A room's state at an event and the auth chain of that state.
struct RespState {
  std::vector<Event> StateEvents;  // "pdus"
  std::vector<Event> AuthEvents;   // "auth_chain"

  // Both lists together without repeated IDs, every event after those of
  // its auth events that are among them. Fails with "hollowmere: auth event
  // cycle for ID %q" when the auth events form a cycle.
  Result<std::vector<Event>> Events() const;
};

// One room of the public room directory.
struct PublicRoom {
  std::vector<std::string> Aliases;
  std::string CanonicalAlias;
  std::string Name;
  int64_t JoinedMembersCount = 0;
  std::string RoomID;
  std::string Topic;
  bool WorldReadable = false;
  bool GuestCanJoin = false;
  std::string AvatarURL;
};

}  // namespace hollowmere
