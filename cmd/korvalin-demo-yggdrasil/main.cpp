// korvalin-demo-yggdrasil: one peer-to-peer node. It brings up its overlay
// node, takes its server name and signing key from it, builds every
// component in one process, serves clients on a local TCP port and other
// servers over the overlay, and shuts down in order on SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/korvalin-demo-yggdrasil/democonfig.h"
#include "cmd/korvalin-demo-yggdrasil/flags.h"
#include "cmd/korvalin-demo-yggdrasil/node.h"
#include "internal/allocator.h"
#include "internal/log.h"
#include "internal/pprof/pprof.h"
#include "internal/version.h"
#include "overlay/yggconn/node.h"

namespace korvalin::demo {
namespace {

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

int Run(int argc, char** argv) {
  // While this thread is the only one: the zeroed tables tcmalloc set up
  // before main need not stay resident.
  allocator::ReleaseZeroPages();
  // Before any task starts, so that every thread inherits the mask.
  StopSignals stopSignals;
  // Bounds the thread caches too: a thread per connection.
  allocator::Configure(allocator::Options{});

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

  // 4 to 7: the process base, the components, the routes, the listeners.
  std::unique_ptr<RunningNode> running = StartNode(std::move(*cfg), *node, flags.port);
  ReleaseStartUpMemory();

  // 8. Wait for a stop signal, then shut down in order.
  stopSignals.Wait();
  running->Shutdown();
  node->Close();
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
