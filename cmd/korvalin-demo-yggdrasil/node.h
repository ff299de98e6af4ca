#pragma once
// The whole monolith of one node, from a finished configuration and a
// running overlay node: the process base, every component in start-up
// order, the public routes and the two listeners. The entry point builds
// its configuration from flags; a launcher may build it from a file.

#include <signal.h>

#include <memory>
#include <string>

#include "appservice/appservice.h"
#include "eduserver/api/api.h"
#include "federationsender/api/api.h"
#include "hollowmere/client.h"
#include "hollowmere/keyring.h"
#include "internal/caching/typing.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/transactions/transactions.h"
#include "keyserver/api/api.h"
#include "overlay/yggconn/node.h"
#include "roomserver/api/internal_api.h"
#include "setup/base.h"
#include "setup/config/config.h"
#include "setup/monolith.h"
#include "userapi/api/api.h"
#include "userapi/storage/accounts/storage.h"

namespace korvalin::demo {

// SIGINT and SIGTERM, blocked from construction on (make it before any
// task starts, so every thread inherits the mask and none is interrupted)
// and taken by Wait. SIGPIPE is ignored: a peer closing its end shows up as
// a write error.
class StopSignals {
 public:
  StopSignals();
  // Waits for one of them and logs "Shutting down".
  void Wait();

 private:
  sigset_t set_;
};

// The overlay node of the instance name, its configuration file
// "<dir>/<name>-yggdrasil.conf" (made with a new key pair when missing),
// with peer (when not empty) as its only static peer; multicast discovery
// unless told otherwise (a launcher's tests link only where they say).
Result<std::unique_ptr<yggconn::Node>> StartOverlayNode(const std::string& name, const std::string& dir,
                                                        const std::string& peer, bool multicast = true);

// Once the node has started, from the thread that then only waits for the
// stop: frees what start-up alone needed (the stores' pages read for their
// schemas), that thread's allocator cache and the allocator's free pages.
void ReleaseStartUpMemory();

class ReachableNodes;

// What the node keeps running until Shutdown.
struct RunningNode {
  RunningNode();
  ~RunningNode();
  yggconn::Node* overlayNode = nullptr;
  std::unique_ptr<setup::BaseKorvalin> base;
  std::shared_ptr<userapi::accounts::Database> accountDB;
  std::shared_ptr<hollowmere::FederationClient> fedClient;
  std::shared_ptr<hollowmere::KeyRing> keyRing;
  std::shared_ptr<keyserver::api::KeyInternalAPI> keyAPI;
  std::shared_ptr<userapi::api::UserInternalAPI> userAPI;
  std::unique_ptr<roomserver::api::RoomserverInternalAPI> rsAPI;
  std::unique_ptr<caching::EDUCache> eduCache;
  std::unique_ptr<eduserver::api::EDUServerInputAPI> eduAPI;
  std::unique_ptr<appservice::InternalAPI> asAPI;
  std::unique_ptr<federationsender::api::FederationSenderInternalAPI> fsAPI;
  std::shared_ptr<http::Client> overlayClient;
  std::shared_ptr<transactions::Cache> transactionsCache;
  setup::Monolith monolith;
  std::unique_ptr<http::Router> localRouter, overlayRouter;
  std::unique_ptr<http::Server> overlayServer, localServer;
  std::unique_ptr<http::StreamListener> overlayListener;
  std::unique_ptr<http::TcpListener> localListener;
  std::unique_ptr<ReachableNodes> reachable;

  // The client listener's address ("[::]:8008").
  std::string LocalAddress() const { return localListener->Address(); }
  // Cancels the process context, waits for every component, flushes the
  // error reports and closes the tracer. The overlay node is the caller's.
  void Shutdown();
};

// Steps 4 to 7 of start-up: the process base from cfg (checked; problems
// are fatal), the components, the routes, the overlay listener and the
// local one on ":port" (0: a free port), each served in its own task. The
// wake-up EDU goes out as nodes become reachable (ReachableNodes), not once
// at start, when no link is up yet. Any failure stops the process. node
// must outlive the result.
std::unique_ptr<RunningNode> StartNode(config::Korvalin cfg, yggconn::Node& node, int port);

}  // namespace korvalin::demo
