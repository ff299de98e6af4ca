#pragma once
// The room server component as the process builds it.

#include <memory>

#include "hollowmere/signing.h"
#include "roomserver/api/internal_api.h"
#include "setup/base.h"

namespace korvalin::roomserver {

// Builds the room server from the process base: its message-log producer,
// its database (opened with its migrations) over the process caches, and
// its output topic (the topic prefix followed by "OutputRoomEvent"). A
// database that cannot be opened stops start-up ("failed to connect to room
// server db", panic level). The base's configuration and keyRing must
// outlive the result. The federation sender and the application-service
// interface are handed over afterwards (SetFederationSenderAPI,
// SetAppserviceAPI).
std::unique_ptr<api::RoomserverInternalAPI> NewInternalAPI(setup::BaseKorvalin& base,
                                                           hollowmere::JSONVerifier* keyRing);

}  // namespace korvalin::roomserver
