// korvalin-demo-yggdrasil: one peer-to-peer node. It brings up its overlay
// node, takes its server name and signing key from it, builds every
// component in one process, serves clients on a local TCP port and other
// servers over the overlay, and shuts down in order on SIGINT or SIGTERM.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/korvalin-demo-yggdrasil/democonfig.h"
#include "cmd/korvalin-demo-yggdrasil/flags.h"
#include "cmd/korvalin-demo-yggdrasil/signing/keydb.h"
#include "cmd/korvalin-demo-yggdrasil/yggconn/node.h"
#include "cmd/korvalin-demo-yggdrasil/yggrooms/yggrooms.h"
#include "federationsender/api/nofederation.h"
#include "hollowmere/client.h"
#include "hollowmere/keyring.h"
#include "internal/http/client.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/log.h"
#include "internal/pprof/pprof.h"
#include "internal/task.h"
#include "internal/transactions/transactions.h"
#include "internal/version.h"
#include "keyserver/api/api.h"
#include "roomserver/roomserver.h"
#include "setup/base.h"
#include "setup/monolith.h"
#include "userapi/api/api.h"
#include "userapi/storage/accounts/accounts.h"
#include "userapi/userapi.h"

namespace korvalin::demo {
namespace {

// The overlay node is created here and nowhere else.
Result<std::unique_ptr<yggconn::Node>> StartOverlayNode(const std::string& name, const std::string& dir,
                                                        const std::string& peer) {
  yggconn::NodeOptions opts;
  opts.config_path = yggconn::NodeConfigPath(dir, name);
  opts.static_peer = peer;
  return yggconn::Node::Start(std::move(opts));
}

// The profiling listener on the address PPROFLISTEN gives, when it is set.
std::unique_ptr<pprof::Listener> StartProfiling() {
  const char* address = std::getenv("PPROFLISTEN");
  if (address == nullptr || *address == '\0') return nullptr;
  if (!pprof::Available()) {
    Log().WithField("address", address).Warn("PPROFLISTEN is set, but profiling is not available in this build");
    return nullptr;
  }
  auto listener = pprof::Listener::Start(address);
  if (!listener.ok()) Log().WithError(listener.error()).Fatalf("Failed to start the profiling listener on {}", address);
  Log().WithField("address", (*listener)->Address()).Info("Profiling listener started");
  return std::move(*listener);
}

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
// answers 404 for everything else, so a listener serves only its share.
std::unique_ptr<http::Router> ListenerRouter(const http::Router& main, const std::vector<const char*>& prefixes) {
  auto r = std::make_unique<http::Router>();
  for (const char* p : prefixes) r->PathPrefix(p).Handler(main.AsHandler());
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
  // Shutdown stops the server from a task of its own: the context's
  // callbacks must not block.
  pc.ComponentStarted();
  Go(what + " shutdown", [&pc, &server, what] {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    pc.WaitForShutdown().Wait(lock, cv, [] { return false; });
    lock.unlock();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    if (Error err = server.Shutdown(ctx)) {
      Log().WithError(err).WithField("listener", what).Warn("HTTP listener did not close in time");
    }
    cancel();
    pc.ComponentFinished();
  });
}

int Run(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by sigwait below; blocked before any task
  // starts, so every thread inherits the mask and none is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer closing its end shows up as a write error, not a signal.
  signal(SIGPIPE, SIG_IGN);

  // 1. Flags and the profiling listener.
  std::string program = argc > 0 ? argv[0] : "korvalin-demo-yggdrasil";
  FlagsOutcome parsed = ParseFlags(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.kind == FlagsOutcome::kHelp) {
    std::cerr << FlagsUsage(program);
    return 0;
  }
  if (parsed.kind == FlagsOutcome::kError) {
    std::cerr << parsed.error << "\n" << FlagsUsage(program);
    return 2;
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    std::cout << "Korvalin version " << kVersion << "\n";
    return 0;
  }
  std::unique_ptr<pprof::Listener> profiling = StartProfiling();
  // KORVALIN_TRACE_SQL and KORVALIN_TRACE_HTTP are read by the SQL and HTTP
  // layers themselves.

  // 2. The overlay node.
  auto nodeResult = StartOverlayNode(flags.name, ".", flags.peer);
  if (!nodeResult.ok()) Log().WithError(nodeResult.error()).Fatal("Failed to start the overlay node");
  std::unique_ptr<yggconn::Node> node = std::move(*nodeResult);
  Log()
      .WithField("server_name", node->DerivedServerName())
      .WithField("link", node->LinkAddress())
      .Info("Overlay node started");

  // 3. The configuration.
  auto cfg = BuildConfig(flags.name, node->DerivedServerName(), node->SigningPrivateKey());
  if (!cfg.ok()) Log().WithError(cfg.error()).Fatal("Failed to build the configuration");

  // 4. The process base.
  std::unique_ptr<setup::BaseKorvalin> base = setup::NewBaseKorvalin(std::move(*cfg), "Monolith");
  process::ProcessContext& pc = base->ProcessContext;

  // 5. The components, in this order, each as it exists. The ones not
  // built in this process yet are named where they go.
  std::shared_ptr<userapi::accounts::Database> accountDB = base->CreateAccountsDB();
  // The federation client over the overlay. It adds no time-out of its
  // own; a node that cannot be reached fails at the dial.
  const config::Global& global = base->Cfg.Global;
  auto fedClient = std::make_shared<hollowmere::FederationClient>(global.ServerName, global.KeyID, global.PrivateKey,
                                                                  OverlayTransport(*node));
  // The key ring: a node's name is its key, so the peer key store answers
  // every lookup and nothing is fetched.
  auto keyRing = std::make_shared<hollowmere::KeyRing>();
  keyRing->KeyDatabase = std::make_shared<signing::YggdrasilKeys>();
  //   key server
  // The user API, without a key server: device keys are not uploaded.
  keyserver::api::KeyInternalAPI* keyAPI = nullptr;
  std::shared_ptr<userapi::api::UserInternalAPI> userAPI =
      userapi::NewInternalAPI(accountDB, base->Cfg.UserAPI, {}, keyAPI);
  //   SetUserAPI on the key server
  std::unique_ptr<roomserver::api::RoomserverInternalAPI> rsAPI = roomserver::NewInternalAPI(*base, keyRing.get());
  //   EDU server with a new typing cache
  //   application services, then SetAppserviceAPI on the room server
  // No federation sender yet: its stand-in refuses every remote operation,
  // so joins, leaves, invites and peeks work within this server only.
  auto fsAPI = std::make_unique<federationsender::api::NoFederation>();
  rsAPI->SetFederationSenderAPI(fsAPI.get());
  // The plain HTTP client over the overlay.
  std::shared_ptr<http::Client> overlayClient = OverlayTransport(*node);
  auto client = std::make_shared<hollowmere::Client>(overlayClient);
  // The public rooms of the known overlay nodes.
  auto roomProvider = std::make_shared<yggrooms::YggdrasilRoomProvider>(
      [n = node.get()] { return n->KnownPeers(); }, yggrooms::FetchWithFederationClient(*fedClient));
  // The client transaction-ID cache, rotated by its own thread until exit.
  std::shared_ptr<transactions::Cache> transactionsCache =
      transactions::NewWithCleanupPeriod(transactions::DefaultCleanupPeriod);

  // 6. Public routes, then the experimental features.
  setup::Monolith monolith;
  monolith.Config = &base->Cfg;
  monolith.AccountDB = accountDB;
  monolith.UserAPI = userAPI;
  monolith.KeyAPI = keyAPI;
  monolith.RoomserverAPI = rsAPI.get();
  monolith.FederationSenderAPI = fsAPI.get();
  monolith.TransactionsCache = transactionsCache;
  monolith.KeyRing = keyRing;
  monolith.FedClient = fedClient;
  monolith.Client = client;
  monolith.ExtPublicRoomsProvider = roomProvider;
  monolith.AddAllPublicRoutes(pc, *base->PublicClientAPIMux, *base->PublicFederationAPIMux, *base->PublicKeyAPIMux,
                              *base->PublicMediaAPIMux, *base->QuarnelAdminMux);
  if (Error err = setup::EnableMSCs(*base, monolith)) {
    Log().WithError(err).Fatal("Failed to enable MSCs");
  }

  // 7. The two listeners. The key and admin routers are served by neither.
  auto localRouter = ListenerRouter(
      base->Router, {setup::kInternalPathPrefix, setup::kPublicClientPathPrefix, setup::kPublicMediaPathPrefix});
  auto overlayRouter =
      ListenerRouter(base->Router, {setup::kPublicFederationPathPrefix, setup::kPublicMediaPathPrefix});

  http::ServerOptions overlayOpts;
  overlayOpts.read_timeout = std::chrono::seconds(10);
  overlayOpts.write_timeout = std::chrono::seconds(10);
  overlayOpts.idle_timeout = std::chrono::seconds(30);
  overlayOpts.base_context = pc.Ctx();
  overlayOpts.body_limit = base->Router.AsBodyLimit();
  http::Server overlayServer(overlayRouter->AsHandler(), overlayOpts);
  std::unique_ptr<http::StreamListener> overlayListener = node->Listener();

  http::ServerOptions localOpts;
  localOpts.base_context = pc.Ctx();
  localOpts.body_limit = base->Router.AsBodyLimit();
  http::Server localServer(localRouter->AsHandler(), localOpts);
  std::string localAddress = fmt::format(":{}", flags.port);
  auto tcp = http::TcpListener::Listen(localAddress);
  if (!tcp.ok()) Log().WithError(tcp.error()).Fatalf("Failed to listen on {}", localAddress);
  std::unique_ptr<http::TcpListener> localListener = std::move(*tcp);

  ServeInTask(pc, "overlay", overlayServer, *overlayListener);
  Log().WithField("server_name", node->DerivedServerName()).Info("Listening on the overlay");
  ServeInTask(pc, "local", localServer, *localListener);
  Log().WithField("address", localListener->Address()).Info("Listening for clients");
  // The wake-up EDU to every known node goes out here through the
  // federation sender (PerformBroadcastEDU) once it exists.

  // 8. Wait for a stop signal, then shut down in order.
  int sig = 0;
  sigwait(&stopSignals, &sig);
  Log().WithField("signal", strsignal(sig)).Info("Shutting down");
  pc.ShutdownKorvalin();
  pc.WaitForComponentsToFinish();
  Log().Info("Every component has finished");
  base->Close();  // error reports (at most 5 s), then the tracer
  node->Close();
  overlayClient->CloseIdleConnections();
  profiling.reset();
  Log().Info("Stopped");
  FlushLogs();
  std::fflush(nullptr);
  // Tasks that are not components (idle connection reapers and the like)
  // may still hold library state; leave without running static destructors
  // under them.
  std::_Exit(0);
}

}  // namespace
}  // namespace korvalin::demo

int main(int argc, char** argv) {
  try {
    return korvalin::demo::Run(argc, argv);
  } catch (const korvalin::PanicException&) {
    // A component that cannot start panics; its line is already logged.
    korvalin::FlushLogs();
    std::fflush(nullptr);
    std::_Exit(1);
  }
}
