#include "cmd/korvalin-demo-yggdrasil/node.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cmd/korvalin-demo-yggdrasil/reachable.h"
#include "eduserver/eduserver.h"
#include "federationsender/federationsender.h"
#include "internal/allocator.h"
#include "internal/log.h"
#include "internal/sqlutil/sql.h"
#include "internal/task.h"
#include "keyserver/keyserver.h"
#include "overlay/signing/keydb.h"
#include "overlay/yggrooms/yggrooms.h"
#include "roomserver/roomserver.h"
#include "userapi/userapi.h"
#include "util/json.h"

namespace korvalin::demo {
namespace {

// How long a stream to another node may take to open: the overlay knows at
// once whether it has a link, so a node that is not reachable fails fast.
constexpr std::chrono::seconds kOverlayDialTimeout{5};

// An HTTP client whose "matrix://<hex>/…" URLs reach that node.
std::shared_ptr<http::Client> OverlayTransport(yggconn::Node& node) {
  http::ClientOptions opts;
  opts.dialers["matrix"] = node.DialFunc();
  opts.dial_timeout = kOverlayDialTimeout;
  return std::make_shared<http::Client>(std::move(opts));
}

// A router that hands each listed prefix to the process's main router and
// answers 404 (in JSON, as the main router does) for everything else, so a
// listener serves only its share.
std::unique_ptr<http::Router> ListenerRouter(const http::Router& main, const std::vector<const char*>& prefixes) {
  auto r = std::make_unique<http::Router>();
  for (const char* p : prefixes) r->PathPrefix(p).Handler(main.AsHandler());
  r->SetNotFound(util::UnrecognizedPathHandler());
  r->SetMethodNotAllowed(util::UnrecognizedMethodHandler());
  return r;
}

// Serves listener in its own task until shutdown begins; the task is a
// component of the process, so shutdown waits for it. A failure to serve
// before shutdown is fatal.
void ServeInTask(process::ProcessContext& pc, std::string what, http::Server& server, http::StreamListener& listener) {
  pc.ComponentStarted();
  Go(what + " server", [&pc, &server, &listener, what] {
    Error err = server.Serve(listener);
    if (!pc.ShuttingDown()) Log().WithError(err).Fatalf("Failed to serve the {} listener", what);
    Log().WithField("listener", what).Info("HTTP listener finished");
    pc.ComponentFinished();
  });
  // Shutdown stops the server from a task of its own, started then: the
  // context's callbacks must not block.
  pc.ComponentStarted();
  pc.WaitForShutdown().OnDone([&pc, &server, what] {
    Go(what + " shutdown", [&pc, &server, what] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
      if (Error err = server.Shutdown(ctx)) {
        Log().WithError(err).WithField("listener", what).Warn("HTTP listener did not close in time");
      }
      cancel();
      pc.ComponentFinished();
    });
  });
}

// Every waiting /sync request holds a connection: the open-file limit
// goes up to the hard limit.
void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    Log().WithField("error", std::strerror(errno)).Warn("Failed to raise the open-file limit");
  }
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

void StopSignals::Wait() {
  int sig = 0;
  sigwait(&set_, &sig);
  Log().WithField("signal", strsignal(sig)).Info("Shutting down");
}

void ReleaseStartUpMemory() {
  sqlutil::ReleaseIdleMemory();
  // This thread's cache first, so that its pages are free for the release.
  allocator::MarkThreadIdle();
  allocator::ReleaseFreeMemory();
}

Result<std::unique_ptr<yggconn::Node>> StartOverlayNode(const std::string& name, const std::string& dir,
                                                        const std::string& peer, bool multicast) {
  yggconn::NodeOptions opts;
  opts.config_path = yggconn::NodeConfigPath(dir, name);
  opts.static_peer = peer;
  opts.multicast = multicast;
  return yggconn::Node::Start(std::move(opts));
}

std::unique_ptr<RunningNode> StartNode(config::Korvalin cfg, yggconn::Node& node, int port) {
  auto n = std::make_unique<RunningNode>();
  RaiseOpenFileLimit();
  // 4. The process base.
  n->base = setup::NewBaseKorvalin(std::move(cfg), "Monolith");
  setup::BaseKorvalin& base = *n->base;
  process::ProcessContext& pc = base.ProcessContext;
  // Metrics of the components, before any of them is built.
  keyserver::RegisterMetrics();

  // 5. The components, in this order, each as it exists. The ones not
  // built in this process yet are named where they go.
  n->accountDB = base.CreateAccountsDB();
  // The federation client over the overlay. A node that cannot be reached
  // fails at the dial; one that takes a request and goes silent, at the
  // request's time-out (the caller's, else the configured one), which
  // closes the stream.
  const config::Global& global = base.Cfg.Global;
  n->fedClient = std::make_shared<hollowmere::FederationClient>(global.SigningIdentity(), OverlayTransport(node));
  n->fedClient->SetRequestTimeout(base.Cfg.FederationSender.RequestTimeout);
  // The key ring: a node's name is its key, so the peer key store answers
  // every lookup and nothing is fetched.
  n->keyRing = std::make_shared<hollowmere::KeyRing>();
  n->keyRing->KeyDatabase = std::make_shared<signing::YggdrasilKeys>();
  // The key server, over the same federation client; the user API tells it
  // of every device created, renamed or deleted, and answers its display
  // name lookups once SetUserAPI has run.
  n->keyAPI = keyserver::NewInternalAPI(base.Cfg.KeyServer, n->fedClient);
  n->userAPI =
      userapi::NewInternalAPI(n->accountDB, base.Cfg.UserAPI, base.Cfg.Derived.ApplicationServices, n->keyAPI.get());
  n->keyAPI->SetUserAPI(n->userAPI.get());
  n->rsAPI = roomserver::NewInternalAPI(base, n->keyRing.get());
  // The EDU server with a new typing cache of its own.
  n->eduCache = std::make_unique<caching::EDUCache>();
  n->eduAPI = eduserver::NewInternalAPI(base, n->eduCache.get(), n->userAPI.get());
  // The application services, which the room server asks about aliases.
  n->asAPI = appservice::NewInternalAPI(base, n->userAPI.get(), n->rsAPI.get());
  n->rsAPI->SetAppserviceAPI(n->asAPI.get());
  // The federation sender; the blacklist of an earlier run is forgotten.
  n->fsAPI = federationsender::NewInternalAPI(base, n->fedClient, *n->rsAPI, *n->keyRing, /*resetBlacklist=*/true);
  n->rsAPI->SetFederationSenderAPI(n->fsAPI.get());
  // The plain HTTP client over the overlay.
  n->overlayClient = OverlayTransport(node);
  auto client = std::make_shared<hollowmere::Client>(n->overlayClient);
  // Remote media: an origin that goes silent mid-download ends it.
  client->SetDefaultTimeout(base.Cfg.FederationSender.RequestTimeout);
  // The public rooms of the known overlay nodes.
  auto roomProvider = std::make_shared<yggrooms::YggdrasilRoomProvider>(
      [nd = &node] { return nd->KnownPeers(); }, yggrooms::FetchWithFederationClient(*n->fedClient));
  // The client transaction-ID cache, rotated by its own thread until exit.
  n->transactionsCache = transactions::NewWithCleanupPeriod(transactions::DefaultCleanupPeriod);

  // 6. Public routes, then the experimental features.
  setup::Monolith& monolith = n->monolith;
  monolith.Config = &base.Cfg;
  monolith.AccountDB = n->accountDB;
  monolith.UserAPI = n->userAPI;
  monolith.KeyAPI = n->keyAPI.get();
  monolith.AppserviceAPI = n->asAPI.get();
  monolith.RoomserverAPI = n->rsAPI.get();
  monolith.EDUInternalAPI = n->eduAPI.get();
  monolith.FederationSenderAPI = n->fsAPI.get();
  monolith.TransactionsCache = n->transactionsCache;
  monolith.KeyRing = n->keyRing;
  monolith.FedClient = n->fedClient;
  monolith.Client = client;
  monolith.ExtPublicRoomsProvider = roomProvider;
  if (Error err = monolith.AddAllPublicRoutes(pc, *base.PublicClientAPIMux, *base.PublicFederationAPIMux,
                                              *base.PublicKeyAPIMux, *base.PublicMediaAPIMux, *base.QuarnelAdminMux)) {
    Log().WithError(err).Fatal("Failed to add the public routes");
  }
  if (Error err = setup::EnableMSCs(base, monolith)) {
    Log().WithError(err).Fatal("Failed to enable MSCs");
  }

  // 7. The two listeners. The key and admin routers are served by neither.
  n->localRouter = ListenerRouter(
      base.Router, {setup::kInternalPathPrefix, setup::kPublicClientPathPrefix, setup::kPublicMediaPathPrefix});
  n->overlayRouter = ListenerRouter(base.Router, {setup::kPublicFederationPathPrefix, setup::kPublicMediaPathPrefix});

  http::ServerOptions overlayOpts;
  overlayOpts.read_timeout = std::chrono::seconds(10);
  overlayOpts.write_timeout = std::chrono::seconds(10);
  overlayOpts.idle_timeout = std::chrono::seconds(30);
  overlayOpts.base_context = pc.Ctx();
  overlayOpts.body_limit = base.Router.AsBodyLimit();
  n->overlayServer = std::make_unique<http::Server>(n->overlayRouter->AsHandler(), overlayOpts);
  n->overlayListener = node.Listener();

  http::ServerOptions localOpts;
  localOpts.base_context = pc.Ctx();
  localOpts.body_limit = base.Router.AsBodyLimit();
  // Overlay streams hold no descriptors, so the local listener may use the
  // room the default keeps for a second one: 10,000 waiting /sync requests
  // fit under a limit of 20,000 files.
  localOpts.max_connections = http::DefaultMaxConnections() * 2;
  n->localServer = std::make_unique<http::Server>(n->localRouter->AsHandler(), localOpts);
  std::string localAddress = fmt::format(":{}", port);
  auto tcp = http::TcpListener::Listen(localAddress);
  if (!tcp.ok()) Log().WithError(tcp.error()).Fatalf("Failed to listen on {}", localAddress);
  n->localListener = std::move(*tcp);

  ServeInTask(pc, "overlay", *n->overlayServer, *n->overlayListener);
  Log().WithField("server_name", node.DerivedServerName()).Info("Listening on the overlay");
  ServeInTask(pc, "local", *n->localServer, *n->localListener);
  Log().WithField("address", n->localListener->Address()).Info("Listening for clients");
  // The other nodes of our rooms learn that we are back, and we retry them,
  // as each becomes reachable (those reachable already are reported at
  // once). Shutdown takes the handler away before the federation sender
  // goes.
  n->overlayNode = &node;
  n->reachable = std::make_unique<ReachableNodes>(*n->fsAPI, pc.Ctx());
  node.SetReachableHandler([r = n->reachable.get()](const std::vector<std::string>& names) { r->Reached(names); });
  return n;
}

RunningNode::RunningNode() = default;
RunningNode::~RunningNode() = default;

void RunningNode::Shutdown() {
  // Returns once a wake-up in progress is done.
  if (overlayNode) overlayNode->SetReachableHandler(nullptr);
  process::ProcessContext& pc = base->ProcessContext;
  pc.ShutdownKorvalin();
  pc.WaitForComponentsToFinish();
  Log().Info("Every component has finished");
  base->Close();  // error reports (at most 5 s), then the tracer
  overlayClient->CloseIdleConnections();
}

}  // namespace korvalin::demo
