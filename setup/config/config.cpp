#include "setup/config/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "internal/crypto.h"
#include "internal/log.h"

namespace korvalin::config {

// ---------------------------------------------------------------- the tree

Korvalin::Korvalin(const Korvalin& o)
    : Version(o.Version),
      Global(o.Global),
      AppServiceAPI(o.AppServiceAPI),
      ClientAPI(o.ClientAPI),
      EDUServer(o.EDUServer),
      FederationAPI(o.FederationAPI),
      FederationSender(o.FederationSender),
      KeyServer(o.KeyServer),
      MediaAPI(o.MediaAPI),
      RoomServer(o.RoomServer),
      SigningKeyServer(o.SigningKeyServer),
      SyncAPI(o.SyncAPI),
      UserAPI(o.UserAPI),
      MSCs(o.MSCs),
      Tracing(o.Tracing),
      Logging(o.Logging),
      Derived(o.Derived) {
  Wire();
}

Korvalin::Korvalin(Korvalin&& o) noexcept
    : Version(o.Version),
      Global(std::move(o.Global)),
      AppServiceAPI(std::move(o.AppServiceAPI)),
      ClientAPI(std::move(o.ClientAPI)),
      EDUServer(std::move(o.EDUServer)),
      FederationAPI(std::move(o.FederationAPI)),
      FederationSender(std::move(o.FederationSender)),
      KeyServer(std::move(o.KeyServer)),
      MediaAPI(std::move(o.MediaAPI)),
      RoomServer(std::move(o.RoomServer)),
      SigningKeyServer(std::move(o.SigningKeyServer)),
      SyncAPI(std::move(o.SyncAPI)),
      UserAPI(std::move(o.UserAPI)),
      MSCs(std::move(o.MSCs)),
      Tracing(std::move(o.Tracing)),
      Logging(std::move(o.Logging)),
      Derived(std::move(o.Derived)) {
  Wire();
}

Korvalin& Korvalin::operator=(const Korvalin& o) {
  if (this != &o) {
    Korvalin copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Korvalin& Korvalin::operator=(Korvalin&& o) noexcept {
  if (this == &o) return *this;
  Version = o.Version;
  Global = std::move(o.Global);
  AppServiceAPI = std::move(o.AppServiceAPI);
  ClientAPI = std::move(o.ClientAPI);
  EDUServer = std::move(o.EDUServer);
  FederationAPI = std::move(o.FederationAPI);
  FederationSender = std::move(o.FederationSender);
  KeyServer = std::move(o.KeyServer);
  MediaAPI = std::move(o.MediaAPI);
  RoomServer = std::move(o.RoomServer);
  SigningKeyServer = std::move(o.SigningKeyServer);
  SyncAPI = std::move(o.SyncAPI);
  UserAPI = std::move(o.UserAPI);
  MSCs = std::move(o.MSCs);
  Tracing = std::move(o.Tracing);
  Logging = std::move(o.Logging);
  Derived = std::move(o.Derived);
  Wire();
  return *this;
}

void Korvalin::Wire() {
  config::Global* g = &Global;
  AppServiceAPI.Matrix = g;
  AppServiceAPI.Derived = &Derived;
  ClientAPI.Matrix = g;
  ClientAPI.Derived = &Derived;
  EDUServer.Matrix = g;
  FederationAPI.Matrix = g;
  FederationSender.Matrix = g;
  KeyServer.Matrix = g;
  MediaAPI.Matrix = g;
  RoomServer.Matrix = g;
  SigningKeyServer.Matrix = g;
  SyncAPI.Matrix = g;
  UserAPI.Matrix = g;
  MSCs.Matrix = g;
}

bool MSCs::Enabled(std::string_view msc) const { return std::find(MSCs.begin(), MSCs.end(), msc) != MSCs.end(); }

namespace {

std::string Absolute(const std::string& p) {
  if (p.empty()) return p;
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return p;
  return abs.lexically_normal().string();
}

}  // namespace

Korvalin Defaults() {
  Korvalin c;
  c.MediaAPI.AbsBasePath = Absolute(c.MediaAPI.BasePath);
  return c;
}

std::string ConfigErrors::Message() const {
  std::string out;
  for (size_t i = 0; i < problems_.size(); ++i) {
    if (i) out += "; ";
    out += problems_[i];
  }
  return out;
}

// ---------------------------------------------------------------- durations

namespace {

Error DurationError(std::string_view what, std::string_view s) { return Errorf("time: {} {:?}", what, s); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return DurationError("invalid duration", orig);
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return DurationError("invalid duration", orig);
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return DurationError("missing unit in duration", orig);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return Errorf("time: unknown unit {:?} in duration {:?}", unit, orig);
    }
    total += v * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
      return DurationError("invalid duration", orig);
    }
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest) {
      std::string digits = std::to_string(rest);
      digits.insert(0, std::to_string(unit).size() - 1 - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secNs = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = sign;
  if (mins >= 60) {
    out += std::to_string(mins / 60) + "h";
    out += std::to_string(mins % 60) + "m";
  } else if (mins > 0) {
    out += std::to_string(mins) + "m";
  }
  out += frac(secNs, 1000000000) + "s";
  return out;
}

// ---------------------------------------------------------------- YAML

namespace {

// The one description of where every field lives in YAML; the loader and
// the emitter both walk it, so they cannot drift apart.
template <class V>
void VisitDatabase(V& v, const std::string& p, DatabaseOptions& d) {
  v.Field(p + ".connection_string", d.ConnectionString);
  v.Field(p + ".max_open_conns", d.MaxOpenConnections);
  v.Field(p + ".max_idle_conns", d.MaxIdleConnections);
  v.Field(p + ".conn_max_lifetime", d.ConnMaxLifetimeSeconds);
  v.Field(p + ".sqlite_synchronous", d.SQLiteSynchronous);
}

template <class V>
void VisitInternalAPI(V& v, const std::string& section, InternalAPIOptions& o) {
  v.Field(section + ".internal_api.listen", o.Listen);
  v.Field(section + ".internal_api.connect", o.Connect);
}

template <class V>
void VisitTree(V& v, Korvalin& c) {
  v.Field("version", c.Version);

  auto& g = c.Global;
  v.Field("global.server_name", g.ServerName);
  v.Field("global.private_key", g.PrivateKeyPath);
  v.Field("global.key_id", g.KeyID);
  v.Field("global.key_validity_period", g.KeyValidityPeriod);
  v.List("global.old_private_keys", g.OldVerifyKeys, [](auto& e, OldVerifyKey& k) {
    e.Field("key_id", k.KeyID);
    e.Field("private_key", k.PrivateKey);
    e.Field("expired_at", k.ExpiredAt);
  });
  v.Field("global.trusted_third_party_id_servers", g.TrustedIDServers);
  v.Field("global.disable_federation", g.DisableFederation);
  v.Field("global.kafka.addresses", g.Kafka.Addresses);
  v.Field("global.kafka.topic_prefix", g.Kafka.TopicPrefix);
  v.Field("global.kafka.use_tolvane", g.Kafka.UseTolvane);
  VisitDatabase(v, "global.kafka.tolvane_database", g.Kafka.Database);
  v.Field("global.kafka.max_message_bytes", g.Kafka.MaxMessageBytes);
  v.Field("global.metrics.basic_auth.username", g.Metrics.BasicAuth.Username);
  v.Field("global.metrics.basic_auth.password", g.Metrics.BasicAuth.Password);
  v.Field("global.sentry.enabled", g.Sentry.Enabled);
  v.Field("global.sentry.dsn", g.Sentry.DSN);
  v.Field("global.sentry.environment", g.Sentry.Environment);

  VisitInternalAPI(v, "app_service_api", c.AppServiceAPI.InternalAPI);
  VisitDatabase(v, "app_service_api.database", c.AppServiceAPI.Database);
  v.Field("app_service_api.disable_tls_validation", c.AppServiceAPI.DisableTLSValidation);
  v.Field("app_service_api.config_files", c.AppServiceAPI.ConfigFiles);

  auto& ca = c.ClientAPI;
  VisitInternalAPI(v, "client_api", ca.InternalAPI);
  v.Field("client_api.registration_disabled", ca.RegistrationDisabled);
  v.Field("client_api.registration_shared_secret", ca.RegistrationSharedSecret);
  v.Field("client_api.enable_registration_captcha", ca.RecaptchaEnabled);
  v.Field("client_api.recaptcha_public_key", ca.RecaptchaPublicKey);
  v.Field("client_api.recaptcha_private_key", ca.RecaptchaPrivateKey);
  v.Field("client_api.recaptcha_siteverify_api", ca.RecaptchaSiteVerifyAPI);
  v.Field("client_api.turn.turn_user_lifetime", ca.TURN.UserLifetime);
  v.Field("client_api.turn.turn_uris", ca.TURN.URIs);
  v.Field("client_api.turn.turn_shared_secret", ca.TURN.SharedSecret);
  v.Field("client_api.turn.turn_username", ca.TURN.Username);
  v.Field("client_api.turn.turn_password", ca.TURN.Password);
  v.Field("client_api.rate_limiting.enabled", ca.RateLimiting.Enabled);
  v.Field("client_api.rate_limiting.threshold", ca.RateLimiting.Threshold);
  v.Field("client_api.rate_limiting.cooloff_ms", ca.RateLimiting.CooloffMS);

  VisitInternalAPI(v, "edu_server", c.EDUServer.InternalAPI);
  VisitInternalAPI(v, "federation_api", c.FederationAPI.InternalAPI);
  v.Field("federation_api.fetch_budget", c.FederationAPI.FetchBudget);

  VisitInternalAPI(v, "federation_sender", c.FederationSender.InternalAPI);
  VisitDatabase(v, "federation_sender.database", c.FederationSender.Database);
  v.Field("federation_sender.send_max_retries", c.FederationSender.SendMaxRetries);
  v.Field("federation_sender.request_timeout", c.FederationSender.RequestTimeout);

  VisitInternalAPI(v, "key_server", c.KeyServer.InternalAPI);
  VisitDatabase(v, "key_server.database", c.KeyServer.Database);

  auto& m = c.MediaAPI;
  VisitInternalAPI(v, "media_api", m.InternalAPI);
  VisitDatabase(v, "media_api.database", m.Database);
  v.Field("media_api.base_path", m.BasePath);
  v.Field("media_api.max_file_size_bytes", m.MaxFileSizeBytes);
  v.Field("media_api.dynamic_thumbnails", m.DynamicThumbnails);
  v.Field("media_api.max_thumbnail_generators", m.MaxThumbnailGenerators);
  v.Field("media_api.max_dynamic_thumbnail_size", m.MaxDynamicThumbnailSize);
  v.Field("media_api.max_image_pixels", m.MaxImagePixels);
  v.Field("media_api.max_thumbnail_memory_bytes", m.MaxThumbnailMemoryBytes);
  v.List("media_api.thumbnail_sizes", m.ThumbnailSizes, [](auto& e, ThumbnailSize& t) {
    e.Field("width", t.Width);
    e.Field("height", t.Height);
    e.Field("method", t.ResizeMethod);
  });

  VisitInternalAPI(v, "room_server", c.RoomServer.InternalAPI);
  VisitDatabase(v, "room_server.database", c.RoomServer.Database);

  VisitInternalAPI(v, "signing_key_server", c.SigningKeyServer.InternalAPI);
  VisitDatabase(v, "signing_key_server.database", c.SigningKeyServer.Database);
  v.List("signing_key_server.key_perspectives", c.SigningKeyServer.KeyPerspectives,
         [](auto& e, KeyPerspective& k) { e.Field("server_name", k.ServerName); });

  VisitInternalAPI(v, "sync_api", c.SyncAPI.InternalAPI);
  VisitDatabase(v, "sync_api.database", c.SyncAPI.Database);
  v.Field("sync_api.real_ip_header", c.SyncAPI.RealIPHeader);

  auto& u = c.UserAPI;
  VisitInternalAPI(v, "user_api", u.InternalAPI);
  VisitDatabase(v, "user_api.account_database", u.AccountDatabase);
  VisitDatabase(v, "user_api.device_database", u.DeviceDatabase);
  v.Field("user_api.bcrypt_cost", u.BCryptCost);
  v.Field("user_api.openid_token_lifetime_ms", u.OpenIDTokenLifetimeMS);

  v.Field("mscs.mscs", c.MSCs.MSCs);
  VisitDatabase(v, "mscs.database", c.MSCs.Database);
  v.Field("mscs.msc2836.max_depth", c.MSCs.MSC2836.MaxDepth);
  v.Field("mscs.msc2836.max_breadth", c.MSCs.MSC2836.MaxBreadth);
  v.Field("mscs.msc2836.max_limit", c.MSCs.MSC2836.MaxLimit);

  v.Field("tracing.enabled", c.Tracing.Enabled);

  v.List("logging", c.Logging, [](auto& e, LogHookOptions& h) {
    e.Field("type", h.Type);
    e.Field("level", h.Level);
    e.Field("params.path", h.Path);
  });
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

class Loader {
 public:
  Loader(YAML::Node root, std::string prefix) : root_(std::move(root)), prefix_(std::move(prefix)) {}

  template <class T>
  void Field(const std::string& path, T& out) {
    if (err_) return;
    YAML::Node n = Find(path);
    if (!n.IsDefined()) return;
    // A key written without a value ("base_path:") is set to nothing, so
    // Verify sees it as missing rather than silently keeping the default.
    if (n.IsNull()) {
      out = T{};
      return;
    }
    try {
      Assign(n, out, path);
    } catch (const YAML::Exception& e) {
      err_ = Errorf("cannot parse config key {:?}: {}", prefix_ + path, e.msg);
    }
  }

  template <class T, class F>
  void List(const std::string& path, std::vector<T>& out, F&& each) {
    if (err_) return;
    YAML::Node n = Find(path);
    if (!n.IsDefined()) return;
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) {
      err_ = Errorf("cannot parse config key {:?}: not a list", prefix_ + path);
      return;
    }
    out.clear();
    for (size_t i = 0; i < n.size(); ++i) {
      T elem;
      Loader sub(n[i], fmt::format("{}{}[{}].", prefix_, path, i));
      each(sub, elem);
      if (sub.err_) {
        err_ = sub.err_;
        return;
      }
      out.push_back(std::move(elem));
    }
  }

  Error err() const { return err_; }

 private:
  YAML::Node Find(const std::string& path) {
    YAML::Node n = root_;
    for (const auto& part : SplitPath(path)) {
      if (!n.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
      YAML::Node next = n[part];
      if (!next.IsDefined()) return next;
      n.reset(next);
    }
    return n;
  }

  template <class T>
  void Assign(const YAML::Node& n, T& out, const std::string&) {
    out = n.as<T>();
  }
  void Assign(const YAML::Node& n, DataSource& out, const std::string&) { out = DataSource(n.as<std::string>()); }
  void Assign(const YAML::Node& n, std::chrono::milliseconds& out, const std::string& path) {
    auto d = ParseDuration(n.as<std::string>());
    if (!d.ok()) {
      err_ = Errorf("invalid duration for config key {:?}: {}", prefix_ + path, d.error().Message());
      return;
    }
    out = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }

  YAML::Node root_;
  std::string prefix_;
  Error err_;
};

class Emitter {
 public:
  Emitter() : root_(YAML::NodeType::Map) {}

  template <class T>
  void Field(const std::string& path, const T& v) {
    Slot(path) = Value(v);
  }

  template <class T, class F>
  void List(const std::string& path, std::vector<T>& in, F&& each) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (auto& elem : in) {
      Emitter sub;
      each(sub, elem);
      seq.push_back(sub.root_);
    }
    Slot(path) = seq;
  }

  const YAML::Node& root() const { return root_; }

 private:
  YAML::Node Slot(const std::string& path) {
    YAML::Node n = root_;
    for (const auto& part : SplitPath(path)) {
      YAML::Node next = n[part];
      n.reset(next);
    }
    return n;
  }

  template <class T>
  static YAML::Node Value(const T& v) {
    return YAML::Node(v);
  }
  static YAML::Node Value(const DataSource& v) { return YAML::Node(v.str()); }
  static YAML::Node Value(const std::chrono::milliseconds& v) { return YAML::Node(FormatDuration(v)); }
  static YAML::Node Value(const std::vector<std::string>& v) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (const auto& s : v) seq.push_back(s);
    return seq;
  }

  YAML::Node root_;
};

}  // namespace

Result<Korvalin> LoadFromYAML(std::string_view text) {
  Korvalin c = Defaults();
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Errorf("cannot parse config: {}", e.what());
  }
  if (root.IsNull() || !root.IsDefined()) return c;
  if (!root.IsMap()) return NewError("cannot parse config: not a YAML mapping");
  Loader l(root, "");
  VisitTree(l, c);
  if (Error err = l.err()) return err;
  c.MediaAPI.AbsBasePath = Absolute(c.MediaAPI.BasePath);
  return c;
}

namespace {

constexpr std::string_view kKeyBegin = "-----BEGIN MATRIX PRIVATE KEY-----";
constexpr std::string_view kKeyEnd = "-----END MATRIX PRIVATE KEY-----";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<SigningKeyFile> ParseSigningKeyFile(std::string_view text) {
  size_t begin = text.find(kKeyBegin);
  if (begin == std::string_view::npos) return NewError("no MATRIX PRIVATE KEY block");
  std::string_view rest = text.substr(begin + kKeyBegin.size());
  size_t end = rest.find(kKeyEnd);
  if (end == std::string_view::npos) return Errorf("no {} line", kKeyEnd);
  rest = rest.substr(0, end);
  SigningKeyFile out;
  std::string body;
  bool inBody = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!inBody && line.empty()) continue;
    size_t colon = line.find(':');
    if (!inBody && colon != std::string_view::npos) {
      if (Trim(line.substr(0, colon)) == "Key-ID") out.KeyID = std::string(Trim(line.substr(colon + 1)));
      continue;
    }
    inBody = true;
    body.append(line);
  }
  auto seed = crypto::Base64Decode(body);
  if (!seed || seed->size() != crypto::kEd25519SeedSize) {
    return NewError("the key is not a base64 ed25519 seed of 32 bytes");
  }
  auto pair = crypto::Ed25519FromSeed(*seed);
  if (!pair) return NewError("the key is not a valid ed25519 seed");
  out.PrivateKey = pair->private_key;
  return out;
}

Result<Korvalin> LoadFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read config file {:?}", path);
  std::stringstream ss;
  ss << in.rdbuf();
  KV_ASSIGN_OR_RETURN(Korvalin c, LoadFromYAML(ss.str()));
  if (!c.Global.PrivateKeyPath.empty()) {
    const std::string& keyPath = c.Global.PrivateKeyPath;
    std::ifstream keyIn(keyPath, std::ios::binary);
    if (!keyIn) return Errorf("cannot read private key file {:?} (global.private_key)", keyPath);
    std::stringstream keyText;
    keyText << keyIn.rdbuf();
    auto key = ParseSigningKeyFile(keyText.str());
    if (!key.ok()) return Errorf("private key file {:?} (global.private_key): {}", keyPath, key.error());
    c.Global.PrivateKey = key->PrivateKey;
    if (!key->KeyID.empty()) c.Global.KeyID = key->KeyID;
  }
  return c;
}

std::string ToYAML(const Korvalin& cfg) {
  Korvalin copy(cfg);
  Emitter e;
  VisitTree(e, copy);
  YAML::Emitter out;
  out << e.root();
  return std::string(out.c_str()) + "\n";
}

// ---------------------------------------------------------------- Verify

namespace {

class Problems {
 public:
  void Missing(const std::string& key) { list.push_back(fmt::format("missing config key {:?}", key)); }
  void Invalid(const std::string& key, int64_t v) {
    list.push_back(fmt::format("invalid value for config key {:?}: {}", key, v));
  }
  void InvalidText(const std::string& key, const std::string& v) {
    list.push_back(fmt::format("invalid value for config key {:?}: {}", key, v));
  }
  void NotEmpty(const std::string& key, const std::string& v) {
    if (v.empty()) Missing(key);
  }
  void NotNegative(const std::string& key, int64_t v) {
    if (v < 0) Invalid(key, v);
  }
  void Positive(const std::string& key, std::chrono::milliseconds d) {
    if (d <= std::chrono::milliseconds::zero()) InvalidText(key, FormatDuration(d));
  }
  void Database(const std::string& key, const DatabaseOptions& d) {
    NotEmpty(key + ".connection_string", d.ConnectionString.str());
    std::string sync = d.SQLiteSynchronous;
    for (char& c : sync) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!sync.empty() && sync != "normal" && sync != "full") InvalidText(key + ".sqlite_synchronous", sync);
  }
  std::vector<std::string> list;
};

}  // namespace

Error Korvalin::Verify() {
  Problems p;

  p.NotEmpty("global.server_name", Global.ServerName);
  if (Global.Kafka.UseTolvane) p.Database("global.kafka.tolvane_database", Global.Kafka.Database);
  p.NotNegative("global.kafka.max_message_bytes", Global.Kafka.MaxMessageBytes);

  p.Database("app_service_api.database", AppServiceAPI.Database);

  if (ClientAPI.RecaptchaEnabled) {
    p.NotEmpty("client_api.recaptcha_public_key", ClientAPI.RecaptchaPublicKey);
    p.NotEmpty("client_api.recaptcha_private_key", ClientAPI.RecaptchaPrivateKey);
    p.NotEmpty("client_api.recaptcha_siteverify_api", ClientAPI.RecaptchaSiteVerifyAPI);
  }
  if (!ClientAPI.TURN.UserLifetime.empty()) {
    auto d = ParseDuration(ClientAPI.TURN.UserLifetime);
    if (!d.ok()) {
      p.list.push_back(fmt::format("invalid duration for config key {:?}: {}",
                                   std::string_view("client_api.turn.turn_user_lifetime"), d.error().Message()));
    }
  }
  if (ClientAPI.RateLimiting.Enabled) {
    p.NotNegative("client_api.rate_limiting.threshold", ClientAPI.RateLimiting.Threshold);
    p.NotNegative("client_api.rate_limiting.cooloff_ms", ClientAPI.RateLimiting.CooloffMS);
  }

  p.Positive("federation_api.fetch_budget", FederationAPI.FetchBudget);
  p.Database("federation_sender.database", FederationSender.Database);
  p.Positive("federation_sender.request_timeout", FederationSender.RequestTimeout);
  p.Database("key_server.database", KeyServer.Database);

  p.Database("media_api.database", MediaAPI.Database);
  p.NotEmpty("media_api.base_path", MediaAPI.BasePath);
  MediaAPI.AbsBasePath = Absolute(MediaAPI.BasePath);
  // Below 1 means "no limit"; the largest count the media API can compare with.
  if (MediaAPI.MaxFileSizeBytes < 1) MediaAPI.MaxFileSizeBytes = 9223372036854775806LL;
  p.NotNegative("media_api.max_thumbnail_generators", MediaAPI.MaxThumbnailGenerators);
  p.NotNegative("media_api.max_dynamic_thumbnail_size", MediaAPI.MaxDynamicThumbnailSize);
  p.NotNegative("media_api.max_image_pixels", MediaAPI.MaxImagePixels);
  // No generation could ever start without any memory.
  if (MediaAPI.MaxThumbnailMemoryBytes < 1) {
    p.Invalid("media_api.max_thumbnail_memory_bytes", MediaAPI.MaxThumbnailMemoryBytes);
  }
  for (size_t i = 0; i < MediaAPI.ThumbnailSizes.size(); ++i) {
    p.NotNegative(fmt::format("media_api.thumbnail_sizes[{}].width", i), MediaAPI.ThumbnailSizes[i].Width);
    p.NotNegative(fmt::format("media_api.thumbnail_sizes[{}].height", i), MediaAPI.ThumbnailSizes[i].Height);
  }

  p.Database("room_server.database", RoomServer.Database);
  p.Database("signing_key_server.database", SigningKeyServer.Database);
  p.Database("sync_api.database", SyncAPI.Database);

  p.Database("user_api.account_database", UserAPI.AccountDatabase);
  p.Database("user_api.device_database", UserAPI.DeviceDatabase);
  p.NotNegative("user_api.openid_token_lifetime_ms", UserAPI.OpenIDTokenLifetimeMS);

  p.Database("mscs.database", MSCs.Database);
  p.NotNegative("mscs.msc2836.max_depth", MSCs.MSC2836.MaxDepth);
  p.NotNegative("mscs.msc2836.max_breadth", MSCs.MSC2836.MaxBreadth);
  p.NotNegative("mscs.msc2836.max_limit", MSCs.MSC2836.MaxLimit);

  for (size_t i = 0; i < Logging.size(); ++i) {
    const auto& h = Logging[i];
    Level lvl;
    if (!ParseLevel(h.Level, &lvl)) p.InvalidText(fmt::format("logging[{}].level", i), h.Level);
    if (h.Type == "file") {
      p.NotEmpty(fmt::format("logging[{}].params.path", i), h.Path);
    } else if (h.Type != "std") {
      p.InvalidText(fmt::format("logging[{}].type", i), h.Type);
    }
  }

  if (p.list.empty()) return Error();
  return MakeError<ConfigErrors>(std::move(p.list));
}

// ---------------------------------------------------------------- Derive

Error Korvalin::Derive() {
  Derived.Registration.Flows.clear();
  Derived.Registration.Params.clear();
  if (ClientAPI.RecaptchaEnabled) {
    Derived.Registration.Flows.push_back(AuthFlow{{"m.login.recaptcha"}});
    Derived.Registration.Params["m.login.recaptcha"] =
        boost::json::object{{"public_key", ClientAPI.RecaptchaPublicKey}};
  } else {
    Derived.Registration.Flows.push_back(AuthFlow{{"m.login.dummy"}});
  }

  Derived.ApplicationServices.clear();
  for (const auto& file : AppServiceAPI.ConfigFiles) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Errorf("cannot read application service registration file {:?}", file);
    std::stringstream ss;
    ss << in.rdbuf();
    auto as = ParseApplicationService(ss.str());
    if (!as.ok()) return Errorf("application service registration file {:?}: {}", file, as.error());
    Derived.ApplicationServices.push_back(std::move(*as));
  }

  std::string pattern;
  for (const auto& as : Derived.ApplicationServices) {
    auto it = as.NamespaceMap.find("users");
    if (it == as.NamespaceMap.end()) continue;
    for (const auto& ns : it->second) {
      if (!ns.Exclusive || ns.Regex.empty()) continue;
      if (!pattern.empty()) pattern += "|";
      pattern += "(?:" + ns.Regex + ")";
    }
  }
  Derived.ExclusiveApplicationServicesUsernameRegexp = Regexp();
  if (!pattern.empty()) {
    auto re = Regexp::Compile(pattern);
    if (!re.ok()) return Errorf("exclusive application service user namespaces: {}", re.error());
    Derived.ExclusiveApplicationServicesUsernameRegexp = std::move(*re);
  }
  return Error();
}

}  // namespace korvalin::config
