#pragma once
// Tells the sync API that a user's account data changed.

#include <string>

#include "internal/consumers/log.h"
#include "internal/errors.h"

namespace korvalin::clientapi::producers {

struct SyncAPIProducer {
  std::string Topic;  // prefix + "OutputClientData"
  consumers::LogProducer* Producer = nullptr;

  // Publishes {"room_id", "type"} keyed by the user ID; roomID is empty
  // for global account data.
  Error SendData(const std::string& userID, const std::string& roomID, const std::string& dataType) const;
};

}  // namespace korvalin::clientapi::producers
