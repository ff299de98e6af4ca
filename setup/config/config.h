#pragma once
// The configuration tree `Korvalin`: one section per component, each
// pointing back to the global section. Built from the defaults, optionally
// overlaid from YAML, then checked by Verify and completed by Derive.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.h"
#include "internal/httputil/basic_auth.h"
#include "internal/sqlutil/options.h"
#include "setup/config/appservice.h"

namespace korvalin::config {

// The database settings live with the SQL layer, which opens them.
using DataSource = sqlutil::DataSource;
using DatabaseOptions = sqlutil::DatabaseOptions;

// The message-log settings (global "kafka" section).
struct Kafka {
  std::vector<std::string> Addresses = {"localhost:2181"};  // "addresses"
  std::string TopicPrefix = "Korvalin";                     // "topic_prefix"
  bool UseTolvane = true;                                   // "use_tolvane"
  DatabaseOptions Database{DataSource("file:tolvane.db")};  // "tolvane_database"
  int64_t MaxMessageBytes = 8388608;                        // "max_message_bytes"

  // prefix + suffix ("Korvalin" + "OutputRoomEvent").
  std::string TopicFor(const std::string& suffix) const { return TopicPrefix + suffix; }
};

// Where a component's internal API listens and where its client connects.
struct InternalAPIOptions {
  std::string Listen;   // "listen"
  std::string Connect;  // "connect": base URL of the component's internal API
};

// A retired signing key, still published so old signatures verify.
struct OldVerifyKey {
  std::string KeyID;       // "key_id"
  std::string PrivateKey;  // "private_key": the 32-byte seed, unpadded base64
  int64_t ExpiredAt = 0;   // "expired_at", milliseconds since the epoch
};

using BasicAuth = httputil::BasicAuth;

struct Metrics {
  config::BasicAuth BasicAuth;  // "basic_auth"
};

// Error reporting to a Sentry-style service; off unless enabled.
struct Sentry {
  bool Enabled = false;     // "enabled"
  std::string DSN;          // "dsn"
  std::string Environment;  // "environment"
};

struct Global {
  std::string ServerName = "localhost";  // "server_name"
  // "private_key": the file the signing key is kept in, read by
  // LoadFromFile. The entry point reads no file: its overlay node's key
  // signs.
  std::string PrivateKeyPath;
  // The ed25519 signing key in its 64-byte form (seed then public key).
  std::string PrivateKey;
  std::string KeyID = "ed25519:auto";                                        // "key_id"
  std::chrono::milliseconds KeyValidityPeriod = std::chrono::hours(24 * 7);  // "key_validity_period"
  std::vector<OldVerifyKey> OldVerifyKeys;                                   // "old_private_keys"
  std::vector<std::string> TrustedIDServers;                                 // "trusted_third_party_id_servers"
  bool DisableFederation = false;                                            // "disable_federation"
  config::Kafka Kafka;                                                       // "kafka"
  config::Metrics Metrics;                                                   // "metrics"
  config::Sentry Sentry;                                                     // "sentry"
};

struct RateLimiting {
  bool Enabled = true;      // "enabled"
  int64_t Threshold = 5;    // "threshold"
  int64_t CooloffMS = 500;  // "cooloff_ms"
};

struct TURN {
  std::string UserLifetime;       // "turn_user_lifetime", a duration text
  std::vector<std::string> URIs;  // "turn_uris"
  std::string SharedSecret;       // "turn_shared_secret"
  std::string Username;           // "turn_username"
  std::string Password;           // "turn_password"
};

struct Derived;

// Every component section points back to the global section as `Matrix`
// (and some to the derived values); the tree sets these pointers, so a
// section copied out of its tree keeps pointing into that tree.
struct ClientAPI {
  Global* Matrix = nullptr;
  config::Derived* Derived = nullptr;
  InternalAPIOptions InternalAPI;        // "internal_api"
  bool RegistrationDisabled = false;     // "registration_disabled"
  std::string RegistrationSharedSecret;  // "registration_shared_secret"; empty: off
  bool RecaptchaEnabled = false;         // "enable_registration_captcha"
  std::string RecaptchaPublicKey;        // "recaptcha_public_key"
  std::string RecaptchaPrivateKey;       // "recaptcha_private_key"
  std::string RecaptchaSiteVerifyAPI;    // "recaptcha_siteverify_api"
  config::TURN TURN;                     // "turn"
  config::RateLimiting RateLimiting;     // "rate_limiting"
};

struct UserAPI {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;                                  // "internal_api"
  DatabaseOptions AccountDatabase{DataSource("file:account.db")};  // "account_database"
  DatabaseOptions DeviceDatabase{DataSource("file:device.db")};    // "device_database"
  int BCryptCost = 10;                                             // "bcrypt_cost"
  int64_t OpenIDTokenLifetimeMS = 3600000;                         // "openid_token_lifetime_ms"
};

struct RoomServer {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;                              // "internal_api"
  DatabaseOptions Database{DataSource("file:roomserver.db")};  // "database"
};

struct KeyPerspective {
  std::string ServerName;  // "server_name"
};

struct SigningKeyServer {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;                                    // "internal_api"
  DatabaseOptions Database{DataSource("file:signingkeyserver.db")};  // "database"
  std::vector<KeyPerspective> KeyPerspectives;                       // "key_perspectives"
};

struct SyncAPI {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;                           // "internal_api"
  DatabaseOptions Database{DataSource("file:syncapi.db")};  // "database"
  std::string RealIPHeader;                                 // "real_ip_header"; empty: unused
};

struct FederationAPI {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;  // "internal_api"
  // How long fetching what one received event lacks (its auth events, the
  // events before it and the state before those) may take in all; then the
  // event is given up, so that one silent server cannot hold up a room.
  std::chrono::milliseconds FetchBudget = std::chrono::seconds(60);  // "fetch_budget"
};

struct FederationSender {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;                                    // "internal_api"
  DatabaseOptions Database{DataSource("file:federationsender.db")};  // "database"
  int SendMaxRetries = 16;                                           // "send_max_retries"
  // The time-out of every request to another server that has none of its
  // own; when it passes, the request's stream is closed.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(30);  // "request_timeout"
};

struct KeyServer {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;                             // "internal_api"
  DatabaseOptions Database{DataSource("file:keyserver.db")};  // "database"
};

struct ThumbnailSize {
  int Width = 0;             // "width"
  int Height = 0;            // "height"
  std::string ResizeMethod;  // "method": "crop" or "scale"
};

struct MediaAPI {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;                            // "internal_api"
  DatabaseOptions Database{DataSource("file:mediaapi.db")};  // "database"
  std::string BasePath = "./media_store";                    // "base_path"
  // BasePath made absolute against the working directory when the tree is
  // built; the only form the media API uses. No YAML key.
  std::string AbsBasePath;
  int64_t MaxFileSizeBytes = 10485760;        // "max_file_size_bytes"
  bool DynamicThumbnails = false;             // "dynamic_thumbnails"
  int MaxThumbnailGenerators = 10;            // "max_thumbnail_generators"
  std::vector<ThumbnailSize> ThumbnailSizes;  // "thumbnail_sizes"
  // A thumbnail of the exact size asked for is made only up to this width
  // and height; larger requests are served the best stored choice.
  int MaxDynamicThumbnailSize = 2048;  // "max_dynamic_thumbnail_size"
  // Images whose header declares more pixels are not decoded.
  int64_t MaxImagePixels = 40000000;  // "max_image_pixels"
  // The decoded images of all thumbnail generations together hold at most
  // this many bytes; a generation beyond it waits its turn.
  int64_t MaxThumbnailMemoryBytes = 256 << 20;  // "max_thumbnail_memory_bytes"
};

struct AppServiceAPI {
  Global* Matrix = nullptr;
  config::Derived* Derived = nullptr;
  InternalAPIOptions InternalAPI;                              // "internal_api"
  DatabaseOptions Database{DataSource("file:appservice.db")};  // "database"
  bool DisableTLSValidation = false;                           // "disable_tls_validation"
  std::vector<std::string> ConfigFiles;                        // "config_files"
};

struct EDUServer {
  Global* Matrix = nullptr;
  InternalAPIOptions InternalAPI;  // "internal_api"
};

// Caps on one event-relationships request ("msc2836"), whoever makes it:
// a request asking for more gets these.
struct MSC2836Limits {
  int MaxDepth = 50;     // "max_depth": levels walked
  int MaxBreadth = 200;  // "max_breadth": children followed per event
  int MaxLimit = 1000;   // "max_limit": events answered
};

struct MSCs {
  Global* Matrix = nullptr;
  std::vector<std::string> MSCs;                         // "mscs"
  DatabaseOptions Database{DataSource("file:mscs.db")};  // "database"
  MSC2836Limits MSC2836;                                 // "msc2836"

  bool Enabled(std::string_view msc) const;
};

struct Tracing {
  bool Enabled = false;  // "enabled"
};

// One log destination: "std" (standard error) or "file" (params.path).
struct LogHookOptions {
  std::string Type = "std";    // "type"
  std::string Level = "info";  // "level"
  std::string Path;            // "params": {"path"}
};

struct AuthFlow {
  std::vector<std::string> Stages;  // "stages"
};

// Computed by Derive, never read from YAML.
struct Derived {
  struct {
    std::vector<AuthFlow> Flows;
    boost::json::object Params;
  } Registration;
  std::vector<ApplicationService> ApplicationServices;
  // Matches any user ID inside an exclusive "users" namespace of any
  // registration; matches nothing when there is none.
  Regexp ExclusiveApplicationServicesUsernameRegexp;
};

// Returned by Verify: every problem found, in order.
class ConfigErrors final : public ErrorInfo {
 public:
  explicit ConfigErrors(std::vector<std::string> problems) : problems_(std::move(problems)) {}
  const std::vector<std::string>& Problems() const { return problems_; }
  std::string Message() const override;

 private:
  std::vector<std::string> problems_;
};

class Korvalin {
 public:
  Korvalin() { Wire(); }
  Korvalin(const Korvalin& o);
  Korvalin(Korvalin&& o) noexcept;
  Korvalin& operator=(const Korvalin& o);
  Korvalin& operator=(Korvalin&& o) noexcept;

  int Version = 1;                            // "version"
  config::Global Global;                      // "global"
  config::AppServiceAPI AppServiceAPI;        // "app_service_api"
  config::ClientAPI ClientAPI;                // "client_api"
  config::EDUServer EDUServer;                // "edu_server"
  config::FederationAPI FederationAPI;        // "federation_api"
  config::FederationSender FederationSender;  // "federation_sender"
  config::KeyServer KeyServer;                // "key_server"
  config::MediaAPI MediaAPI;                  // "media_api"
  config::RoomServer RoomServer;              // "room_server"
  config::SigningKeyServer SigningKeyServer;  // "signing_key_server"
  config::SyncAPI SyncAPI;                    // "sync_api"
  config::UserAPI UserAPI;                    // "user_api"
  config::MSCs MSCs;                          // "mscs"
  config::Tracing Tracing;                    // "tracing"
  std::vector<LogHookOptions> Logging;        // "logging"; empty: standard error at info
  config::Derived Derived;

  // Checks every key; all problems come back together as ConfigErrors.
  // Also normalises what the checks allow (a maximum file size below 1
  // means no limit; AbsBasePath follows BasePath).
  Error Verify();
  // Registration flows and parameters; the application-service
  // registrations named by app_service_api.config_files.
  Error Derive();

 private:
  // Points every section's Matrix/Derived back into this tree.
  void Wire();
};

// The built-in defaults (what a tree with no keys set holds).
Korvalin Defaults();

// Defaults overlaid with the keys present in the YAML text. A key of the
// wrong shape fails with its dotted path.
Result<Korvalin> LoadFromYAML(std::string_view text);
// As LoadFromYAML over the file's text; then the signing key from the file
// global.private_key names (as given, so relative to the working
// directory), which also sets the key ID when the file names one.
Result<Korvalin> LoadFromFile(const std::string& path);

// A signing key file: "-----BEGIN MATRIX PRIVATE KEY-----", headers such
// as "Key-ID: ed25519:auto", a blank line, the 32-byte ed25519 seed in
// base64, "-----END MATRIX PRIVATE KEY-----".
struct SigningKeyFile {
  std::string KeyID;       // empty when the file names none
  std::string PrivateKey;  // 64 bytes: seed then public key
};
Result<SigningKeyFile> ParseSigningKeyFile(std::string_view text);
// Every key of the tree, in the YAML layout LoadFromYAML reads.
std::string ToYAML(const Korvalin& cfg);

// Go-style duration text ("1h30m", "500ms", "2.5s"); errors read like
// `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace korvalin::config
