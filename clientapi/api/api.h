#pragma once
// What the client API takes from the process beside the other components'
// interfaces.

#include <vector>

#include "hollowmere/federationtypes.h"

namespace korvalin::clientapi::api {

// Rooms the public room directory lists beside the ones published here.
class ExtraPublicRoomsProvider {
 public:
  virtual ~ExtraPublicRoomsProvider() = default;
  virtual std::vector<hollowmere::PublicRoom> Rooms() = 0;
};

}  // namespace korvalin::clientapi::api
