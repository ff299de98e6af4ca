/*
 * Builds the process-wide pieces that every component shares, and hands out clients for components
 * that run elsewhere. Construction starts from a verified configuration and sets up logging, the
 * open-file limit, tracing, error reporting, caches, the internal HTTP client and the routers, in
 * that order. Logging comes first so that later failures reach the configured destinations. The
 * client factories read addresses from the stored configuration when they are called. Shutdown
 * flushes error reports before the log hooks are removed.
 */
#include "setup/base.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include "appservice/inthttp/client.h"
#include "eduserver/inthttp/client.h"
#include "federationsender/inthttp/client.h"
#include "internal/caching/caching.h"
#include "internal/log.h"
#include "internal/sentry/sentry.h"
#include "internal/tracing/tracing.h"
#include "keyserver/inthttp/client.h"
#include "murrelk/filehook.h"
#include "roomserver/inthttp/client.h"
#include "signingkeyserver/inthttp/client.h"
#include "userapi/inthttp/client.h"
#include "userapi/storage/accounts/storage.h"
#include "util/json.h"

namespace korvalin::setup {

// File hooks are opened first and installed only once all of them have opened. If one fails, the
// error returns before the level or the logger is touched, and the hooks opened so far are simply
// destroyed.
Result<std::vector<std::unique_ptr<LogHook>>> SetupLogging(const std::vector<config::LogHookOptions>& hooks,
                                                           const std::string& componentName) {
  Level level = Level::Info;
  bool any = false;
  std::vector<std::unique_ptr<LogHook>> files;
  for (const auto& h : hooks) {
    Level l;
    if (!ParseLevel(h.Level, &l)) continue;  // Verify has reported it
    if (h.Type == "file") {
      auto hook = murrelk::FileLogHook::Open(h.Path, componentName, l);
      if (!hook.ok()) return hook.error();
      files.push_back(std::move(*hook));
    }
    // The first destination replaces the Info default even when it is less verbose, which is what
    // `any` is for: a single "error" gives Error, not Info. After that only a more verbose level
    // wins, so "warn" followed by "debug" gives Debug.
    if (!any || l > level) level = l;
    any = true;
  }
  SetLogLevel(level);
  // The logger gets raw pointers while the returned vector owns the hooks. Moving the vector
  // leaves the hook objects where they are, so the pointers stay valid until the owner destroys
  // them.
  for (auto& f : files) AddLogHook(f.get());
  return files;
}

// Tries the hard limit first and, when that is refused under an unlimited hard limit, a fixed
// value of 1048576 (1 << 20). The hard limit itself is passed back unchanged in both attempts.
Result<uint64_t> RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return Errorf("getrlimit: {}", strerror(errno));
  if (rl.rlim_cur == rl.rlim_max) return static_cast<uint64_t>(rl.rlim_cur);
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<uint64_t>(raised.rlim_cur);
  // Saved at once because the second setrlimit may overwrite errno; the error returned at the end
  // is that of the first attempt.
  int err = errno;
  // An unlimited hard limit is above what the kernel lets one process
  // open; its default ceiling is the next best.
  raised.rlim_cur = 1u << 20;
  // The middle condition keeps the fallback from lowering a soft limit that is already at 1048576
  // or above.
  if (rl.rlim_max == RLIM_INFINITY && rl.rlim_cur < raised.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) {
    return static_cast<uint64_t>(raised.rlim_cur);
  }
  return Errorf("setrlimit: {}", strerror(err));
}

// The parameters are moved into the members, so the body must read ComponentName and Cfg, not the
// arguments.
BaseKorvalin::BaseKorvalin(config::Korvalin cfg, std::string componentName)
    : ComponentName(std::move(componentName)), Cfg(std::move(cfg)) {
  auto hooks = SetupLogging(Cfg.Logging, ComponentName);
  // The move on the next line relies on Fatal ending the process, since a failed result holds no
  // hooks.
  if (!hooks.ok()) Log().WithError(hooks.error()).Fatal("Failed to set up logging");
  log_hooks_ = std::move(*hooks);

  // A limit that cannot be raised is no reason to stop: the process goes on with the limit it has.
  if (auto files = RaiseOpenFileLimit(); !files.ok()) {
    Log().WithError(files.error()).Warn("Failed to raise the open-file limit");
  }

  // Spans stay in the process (no exporter); with tracing on they are also
  // written to the log.
  tracing::GlobalTracer().SetLogSpans(Cfg.Tracing.Enabled);

  const auto& sentryCfg = Cfg.Global.Sentry;
  if (sentryCfg.Enabled) {
    Log().Info("Setting up error reporting; reports are written to the log");
  }
  sentry::Init(sentry::Options{sentryCfg.Enabled, sentryCfg.DSN, sentryCfg.Environment, nullptr});

  // One set of caches for the process, each partition's size a gauge. The
  // gauges are the process's: a second base in one process (tests) gets a
  // set without them rather than none.
  auto caches = caching::NewInMemoryLRUCache(true);
  if (!caches.ok()) {
    Log().WithError(caches.error()).Warn("Failed to create cache");
    caches = caching::NewInMemoryLRUCache(false);
  }
  if (!caches.ok()) Log().WithError(caches.error()).Fatal("Failed to create cache");
  Caches = std::move(caches).value();

  http::ClientOptions internalOpts;
  internalOpts.timeout = kInternalAPIRequestTimeout;
  InternalAPIClient = std::make_unique<http::Client>(std::move(internalOpts));

  // Clients and other servers read every answer as JSON, a refusal by the
  // router included.
  Router.SetNotFound(util::UnrecognizedPathHandler());
  Router.SetMethodNotAllowed(util::UnrecognizedMethodHandler());
  // These pointers refer to parts of Router, so they are valid only as long as this base lives.
  // Components add their routes through them after construction.
  PublicClientAPIMux = &Router.PathPrefix(kPublicClientPathPrefix).Subrouter();
  PublicFederationAPIMux = &Router.PathPrefix(kPublicFederationPathPrefix).Subrouter();
  PublicKeyAPIMux = &Router.PathPrefix(kPublicKeyPathPrefix).Subrouter();
  PublicMediaAPIMux = &Router.PathPrefix(kPublicMediaPathPrefix).Subrouter();
  InternalAPIMux = &Router.PathPrefix(kInternalPathPrefix).Subrouter();
  QuarnelAdminMux = &Router.PathPrefix(kQuarnelAdminPathPrefix).Subrouter();
}

// Close runs while the hooks are still installed, so its time-out warning can still reach the log
// files. The hooks are then removed from the logger before log_hooks_ destroys them, which would
// otherwise leave the logger with dangling pointers.
BaseKorvalin::~BaseKorvalin() {
  Close();
  for (auto& h : log_hooks_) RemoveLogHook(h.get());
}

namespace {

// The component name goes into the fatal message to show which factory was called without a
// client. The dereference below is reached only with a client present, because Fatalf ends the
// process.
http::Client& internalClient(BaseKorvalin& base, const char* component) {
  if (!base.InternalAPIClient) Log().Fatalf("{}: no internal API HTTP client", component);
  return *base.InternalAPIClient;
}

caching::Caches& internalCaches(BaseKorvalin& base, const char* component) {
  if (!base.Caches) Log().Fatalf("{}: no caches", component);
  return *base.Caches;
}

}  // namespace

std::unique_ptr<roomserver::api::RoomserverInternalAPI> BaseKorvalin::RoomserverHTTPClient() {
  return roomserver::inthttp::NewRoomserverClient(Cfg.RoomServer.InternalAPI.Connect,
                                                  internalClient(*this, "RoomserverHTTPClient"),
                                                  internalCaches(*this, "RoomserverHTTPClient"));
}

std::unique_ptr<userapi::api::UserInternalAPI> BaseKorvalin::UserAPIClient() {
  return userapi::inthttp::NewUserAPIClient(Cfg.UserAPI.InternalAPI.Connect, internalClient(*this, "UserAPIClient"));
}

std::unique_ptr<keyserver::api::KeyInternalAPI> BaseKorvalin::KeyServerHTTPClient() {
  return keyserver::inthttp::NewKeyServerClient(Cfg.KeyServer.InternalAPI.Connect,
                                                internalClient(*this, "KeyServerHTTPClient"));
}

std::unique_ptr<federationsender::api::FederationSenderInternalAPI> BaseKorvalin::FederationSenderHTTPClient() {
  return federationsender::inthttp::NewFederationSenderClient(Cfg.FederationSender.InternalAPI.Connect,
                                                              internalClient(*this, "FederationSenderHTTPClient"));
}

std::unique_ptr<eduserver::api::EDUServerInputAPI> BaseKorvalin::EDUServerClient() {
  return eduserver::inthttp::NewEDUServerClient(Cfg.EDUServer.InternalAPI.Connect,
                                                internalClient(*this, "EDUServerClient"));
}

std::unique_ptr<appservice::api::AppServiceQueryAPI> BaseKorvalin::AppserviceHTTPClient() {
  return appservice::inthttp::NewAppserviceClient(Cfg.AppServiceAPI.InternalAPI.Connect,
                                                  internalClient(*this, "AppserviceHTTPClient"));
}

std::shared_ptr<signingkeyserver::api::SigningKeyServerAPI> BaseKorvalin::SigningKeyServerHTTPClient() {
  return signingkeyserver::inthttp::NewSigningKeyServerClient(Cfg.SigningKeyServer.InternalAPI.Connect,
                                                              internalClient(*this, "SigningKeyServerHTTPClient"),
                                                              internalCaches(*this, "SigningKeyServerHTTPClient"));
}

// Each call opens the store anew and the base keeps no reference, so callers that want to share
// one store must pass the returned pointer around.
std::shared_ptr<userapi::accounts::Database> BaseKorvalin::CreateAccountsDB() {
  auto db = userapi::accounts::NewDatabase(Cfg.UserAPI.AccountDatabase, Cfg.Global.ServerName, Cfg.UserAPI.BCryptCost,
                                           Cfg.UserAPI.OpenIDTokenLifetimeMS);
  if (!db.ok()) Log().WithError(db.error()).Panic("failed to connect to accounts db");
  return std::move(*db);
}

void BaseKorvalin::Close() {
  // The destructor calls Close too, so after an explicit call the second one must do nothing, or
  // shutdown could wait for the flush twice.
  if (closed_) return;
  closed_ = true;
  if (!sentry::Flush(std::chrono::seconds(5))) {
    Log().Warn("Timed out flushing error reports");
  }
  tracing::GlobalTracer().SetLogSpans(false);
}

Result<std::unique_ptr<BaseKorvalin>> TryNewBaseKorvalin(config::Korvalin cfg, std::string componentName) {
  // Verification comes before construction, so a rejected configuration leaves the log level,
  // limits and other process-wide settings untouched.
  if (Error err = cfg.Verify()) return err;
  // The constructor is private and open to this function as a friend; std::make_unique could not
  // call it, hence the plain new.
  return std::unique_ptr<BaseKorvalin>(new BaseKorvalin(std::move(cfg), std::move(componentName)));
}

std::unique_ptr<BaseKorvalin> NewBaseKorvalin(config::Korvalin cfg, std::string componentName) {
  auto base = TryNewBaseKorvalin(std::move(cfg), std::move(componentName));
  if (!base.ok()) {
    Error err = base.error();
    // Configuration problems are logged one by one before the fatal line, so that an operator sees
    // all of them in one run. Any other error takes the single fatal line below.
    if (const auto* ce = As<config::ConfigErrors>(err)) {
      for (const auto& p : ce->Problems()) Log().Error(LogFormat(p));
      Log().Fatalf("Failed to start due to configuration errors ({} found)", ce->Problems().size());
    }
    Log().WithError(err).Fatal("Failed to start");
  }
  return std::move(*base);
}

}  // namespace korvalin::setup
