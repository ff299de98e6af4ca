#pragma once
// The room server's interface over HTTP, for a process the room server
// does not run in. Room versions are answered from the shared cache when
// it has them and stored in it after a successful query.

#include <memory>
#include <string>

#include "internal/caching/caching.h"
#include "internal/http/client.h"
#include "roomserver/api/internal_api.h"

namespace korvalin::roomserver::inthttp {

// roomserverURL is the room server's connect address; httpClient and
// cache must outlive the client.
std::unique_ptr<api::RoomserverInternalAPI> NewRoomserverClient(std::string roomserverURL, http::Client& httpClient,
                                                                caching::RoomServerCaches& cache);

}  // namespace korvalin::roomserver::inthttp
