#pragma once
// Building the key server at start-up.

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <memory>

#include "hollowmere/client.h"
#include "keyserver/api/api.h"
#include "setup/config/config.h"

namespace korvalin::keyserver {

// Registers the key server's metrics with the process registry, once; a
// failed registration stops the process. Call it before any component is
// built; NewInternalAPI calls it too.
prometheus::Family<prometheus::Counter>* RegisterMetrics();

// Opens the store (a failure stops the process: "failed to connect to key
// server database"), makes the key change producer on the process's
// message log and the remote device list updater, and starts the updater
// in a task of its own (a failure there stops the process: "failed to
// start device list updater"). The user API comes later, by SetUserAPI.
std::shared_ptr<api::KeyInternalAPI> NewInternalAPI(const config::KeyServer& cfg,
                                                    std::shared_ptr<hollowmere::FederationClient> fedClient);

}  // namespace korvalin::keyserver
