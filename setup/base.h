#pragma once
// The process base every component is built from: the checked
// configuration, the process context, the shared caches, the HTTP clients
// and one router split by path prefix into the public, internal-API and
// admin routers.

#include <memory>
#include <string>

#include "internal/errors.h"
#include "internal/http/client.h"
#include "internal/http/router.h"
#include "internal/log.h"
#include "setup/config/config.h"
#include "setup/process/process.h"

namespace korvalin::caching {
class Caches;
}
namespace korvalin::roomserver::api {
class RoomserverInternalAPI;
}
namespace korvalin::keyserver::api {
class KeyInternalAPI;
}
namespace korvalin::userapi::api {
class UserInternalAPI;
}
namespace korvalin::federationsender::api {
class FederationSenderInternalAPI;
}
namespace korvalin::eduserver::api {
class EDUServerInputAPI;
}
namespace korvalin::appservice::api {
class AppServiceQueryAPI;
}
namespace korvalin::signingkeyserver::api {
class SigningKeyServerAPI;
}
namespace korvalin::userapi::accounts {
class Database;
}

namespace korvalin::setup {

// The prefixes the main router is split by. Each sub-router appends its
// routes' templates to its prefix ("/_matrix/client" + "/r0/login").
inline constexpr const char* kPublicClientPathPrefix = "/_matrix/client/";
inline constexpr const char* kPublicFederationPathPrefix = "/_matrix/federation/";
inline constexpr const char* kPublicKeyPathPrefix = "/_matrix/key/";
inline constexpr const char* kPublicMediaPathPrefix = "/_matrix/media/";
inline constexpr const char* kInternalPathPrefix = "/api/";
inline constexpr const char* kQuarnelAdminPathPrefix = "/_quarnel/";

// The overall limit of one internal API request.
inline constexpr std::chrono::seconds kInternalAPIRequestTimeout{600};

class BaseKorvalin {
 public:
  ~BaseKorvalin();
  BaseKorvalin(const BaseKorvalin&) = delete;
  BaseKorvalin& operator=(const BaseKorvalin&) = delete;

  const std::string ComponentName;
  config::Korvalin Cfg;
  process::ProcessContext ProcessContext;
  // The process's in-memory LRU caches, built before the HTTP clients with
  // a size gauge per partition; never null.
  std::shared_ptr<caching::Caches> Caches;
  // Shared by every internal API client of a split deployment.
  std::unique_ptr<http::Client> InternalAPIClient;

  // The one router; the sub-routers below are parts of it, split by path.
  http::Router Router;
  http::Router* PublicClientAPIMux = nullptr;      // "/_matrix/client/"
  http::Router* PublicFederationAPIMux = nullptr;  // "/_matrix/federation/"
  http::Router* PublicKeyAPIMux = nullptr;         // "/_matrix/key/"
  // "/_matrix/media/": matched on the still-encoded path, never cleaned.
  http::Router* PublicMediaAPIMux = nullptr;
  http::Router* InternalAPIMux = nullptr;   // "/api/"
  http::Router* QuarnelAdminMux = nullptr;  // "/_quarnel/"

  // The internal API clients of a split deployment, each calling its
  // component's "internal_api.connect" address through InternalAPIClient
  // (the room server and signing-key server ones through Caches too).
  // Without an HTTP client the process stops. The entry point calls none
  // of them.
  std::unique_ptr<roomserver::api::RoomserverInternalAPI> RoomserverHTTPClient();
  std::unique_ptr<userapi::api::UserInternalAPI> UserAPIClient();
  std::unique_ptr<keyserver::api::KeyInternalAPI> KeyServerHTTPClient();
  std::unique_ptr<federationsender::api::FederationSenderInternalAPI> FederationSenderHTTPClient();
  std::unique_ptr<eduserver::api::EDUServerInputAPI> EDUServerClient();
  std::unique_ptr<appservice::api::AppServiceQueryAPI> AppserviceHTTPClient();
  std::shared_ptr<signingkeyserver::api::SigningKeyServerAPI> SigningKeyServerHTTPClient();

  // Opens the account store named by the user API's section. A store that
  // cannot be opened stops start-up ("failed to connect to accounts db",
  // panic level).
  std::shared_ptr<userapi::accounts::Database> CreateAccountsDB();

  // Flushes pending error reports (waiting at most 5 s) and closes the
  // tracer: the last steps before the process exits.
  void Close();

 private:
  friend Result<std::unique_ptr<BaseKorvalin>> TryNewBaseKorvalin(config::Korvalin cfg, std::string componentName);
  BaseKorvalin(config::Korvalin cfg, std::string componentName);
  bool closed_ = false;
  std::vector<std::unique_ptr<LogHook>> log_hooks_;
};

// Raises the soft limit of open files to the hard limit: each connection
// holds descriptors, and the soft limit is often far below the hard one.
// Returns the soft limit now in force. The process base calls it.
Result<uint64_t> RaiseOpenFileLimit();

// Verifies the configuration (all problems logged, then the process stops
// with a fatal log line) and builds the base.
std::unique_ptr<BaseKorvalin> NewBaseKorvalin(config::Korvalin cfg, std::string componentName);

// As NewBaseKorvalin, but a configuration with problems comes back as its
// config::ConfigErrors instead of stopping the process.
Result<std::unique_ptr<BaseKorvalin>> TryNewBaseKorvalin(config::Korvalin cfg, std::string componentName);

// Applies the logging section: the level of the most verbose destination
// (info when none is configured), and a "<component>.log" file in the
// directory of each "file" destination. The returned hooks are installed;
// remove them (RemoveLogHook) before they are destroyed.
Result<std::vector<std::unique_ptr<LogHook>>> SetupLogging(const std::vector<config::LogHookOptions>& hooks,
                                                           const std::string& componentName = "Monolith");

}  // namespace korvalin::setup
