#include "setup/config/config.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>
#include <map>

#include "internal/crypto.h"
#include "tests/testutil/testutil.h"

namespace korvalin::config {
namespace {

// Flattens a YAML tree into dotted paths ("a.b", "list[0].x") and scalar
// texts; an empty list or map shows as "[]" / "{}".
void Flatten(const YAML::Node& n, const std::string& path, std::map<std::string, std::string>* out) {
  if (n.IsMap()) {
    if (n.size() == 0) (*out)[path] = "{}";
    for (auto kv : n) {
      std::string k = kv.first.as<std::string>();
      Flatten(kv.second, path.empty() ? k : path + "." + k, out);
    }
  } else if (n.IsSequence()) {
    if (n.size() == 0) (*out)[path] = "[]";
    for (size_t i = 0; i < n.size(); ++i) Flatten(n[i], path + "[" + std::to_string(i) + "]", out);
  } else if (n.IsScalar()) {
    (*out)[path] = n.Scalar();
  } else {
    (*out)[path] = "~";
  }
}

std::map<std::string, std::string> FlatYAML(const std::string& text) {
  std::map<std::string, std::string> out;
  Flatten(YAML::Load(text), "", &out);
  return out;
}

TEST(DefaultsTest, EveryKey) {
  auto flat = FlatYAML(ToYAML(Defaults()));
  const std::map<std::string, std::string> want = {
      {"version", "1"},
      {"global.server_name", "localhost"},
      {"global.private_key", ""},
      {"global.key_id", "ed25519:auto"},
      {"global.key_validity_period", "168h0m0s"},
      {"global.old_private_keys", "[]"},
      {"global.trusted_third_party_id_servers", "[]"},
      {"global.disable_federation", "false"},
      {"global.kafka.addresses[0]", "localhost:2181"},
      {"global.kafka.topic_prefix", "Korvalin"},
      {"global.kafka.use_tolvane", "true"},
      {"global.kafka.tolvane_database.connection_string", "file:tolvane.db"},
      {"global.kafka.tolvane_database.max_open_conns", "0"},
      {"global.kafka.tolvane_database.max_idle_conns", "0"},
      {"global.kafka.tolvane_database.conn_max_lifetime", "-1"},
      {"global.kafka.tolvane_database.sqlite_synchronous", ""},
      {"global.kafka.max_message_bytes", "8388608"},
      {"global.metrics.basic_auth.username", ""},
      {"global.metrics.basic_auth.password", ""},
      {"global.sentry.enabled", "false"},
      {"global.sentry.dsn", ""},
      {"global.sentry.environment", ""},
      {"app_service_api.internal_api.listen", ""},
      {"app_service_api.internal_api.connect", ""},
      {"app_service_api.database.connection_string", "file:appservice.db"},
      {"app_service_api.database.max_open_conns", "0"},
      {"app_service_api.database.max_idle_conns", "0"},
      {"app_service_api.database.conn_max_lifetime", "-1"},
      {"app_service_api.database.sqlite_synchronous", ""},
      {"app_service_api.disable_tls_validation", "false"},
      {"app_service_api.config_files", "[]"},
      {"client_api.internal_api.listen", ""},
      {"client_api.internal_api.connect", ""},
      {"client_api.registration_disabled", "false"},
      {"client_api.registration_shared_secret", ""},
      {"client_api.enable_registration_captcha", "false"},
      {"client_api.recaptcha_public_key", ""},
      {"client_api.recaptcha_private_key", ""},
      {"client_api.recaptcha_siteverify_api", ""},
      {"client_api.turn.turn_user_lifetime", ""},
      {"client_api.turn.turn_uris", "[]"},
      {"client_api.turn.turn_shared_secret", ""},
      {"client_api.turn.turn_username", ""},
      {"client_api.turn.turn_password", ""},
      {"client_api.rate_limiting.enabled", "true"},
      {"client_api.rate_limiting.threshold", "5"},
      {"client_api.rate_limiting.cooloff_ms", "500"},
      {"edu_server.internal_api.listen", ""},
      {"edu_server.internal_api.connect", ""},
      {"federation_api.internal_api.listen", ""},
      {"federation_api.internal_api.connect", ""},
      {"federation_api.fetch_budget", "1m0s"},
      {"federation_sender.internal_api.listen", ""},
      {"federation_sender.internal_api.connect", ""},
      {"federation_sender.database.connection_string", "file:federationsender.db"},
      {"federation_sender.database.max_open_conns", "0"},
      {"federation_sender.database.max_idle_conns", "0"},
      {"federation_sender.database.conn_max_lifetime", "-1"},
      {"federation_sender.database.sqlite_synchronous", ""},
      {"federation_sender.send_max_retries", "16"},
      {"federation_sender.request_timeout", "30s"},
      {"key_server.internal_api.listen", ""},
      {"key_server.internal_api.connect", ""},
      {"key_server.database.connection_string", "file:keyserver.db"},
      {"key_server.database.max_open_conns", "0"},
      {"key_server.database.max_idle_conns", "0"},
      {"key_server.database.conn_max_lifetime", "-1"},
      {"key_server.database.sqlite_synchronous", ""},
      {"media_api.internal_api.listen", ""},
      {"media_api.internal_api.connect", ""},
      {"media_api.database.connection_string", "file:mediaapi.db"},
      {"media_api.database.max_open_conns", "0"},
      {"media_api.database.max_idle_conns", "0"},
      {"media_api.database.conn_max_lifetime", "-1"},
      {"media_api.database.sqlite_synchronous", ""},
      {"media_api.base_path", "./media_store"},
      {"media_api.max_file_size_bytes", "10485760"},
      {"media_api.dynamic_thumbnails", "false"},
      {"media_api.max_thumbnail_generators", "10"},
      {"media_api.max_dynamic_thumbnail_size", "2048"},
      {"media_api.max_image_pixels", "40000000"},
      {"media_api.max_thumbnail_memory_bytes", "268435456"},
      {"media_api.thumbnail_sizes", "[]"},
      {"room_server.internal_api.listen", ""},
      {"room_server.internal_api.connect", ""},
      {"room_server.database.connection_string", "file:roomserver.db"},
      {"room_server.database.max_open_conns", "0"},
      {"room_server.database.max_idle_conns", "0"},
      {"room_server.database.conn_max_lifetime", "-1"},
      {"room_server.database.sqlite_synchronous", ""},
      {"signing_key_server.internal_api.listen", ""},
      {"signing_key_server.internal_api.connect", ""},
      {"signing_key_server.database.connection_string", "file:signingkeyserver.db"},
      {"signing_key_server.database.max_open_conns", "0"},
      {"signing_key_server.database.max_idle_conns", "0"},
      {"signing_key_server.database.conn_max_lifetime", "-1"},
      {"signing_key_server.database.sqlite_synchronous", ""},
      {"signing_key_server.key_perspectives", "[]"},
      {"sync_api.internal_api.listen", ""},
      {"sync_api.internal_api.connect", ""},
      {"sync_api.database.connection_string", "file:syncapi.db"},
      {"sync_api.database.max_open_conns", "0"},
      {"sync_api.database.max_idle_conns", "0"},
      {"sync_api.database.conn_max_lifetime", "-1"},
      {"sync_api.database.sqlite_synchronous", ""},
      {"sync_api.real_ip_header", ""},
      {"user_api.internal_api.listen", ""},
      {"user_api.internal_api.connect", ""},
      {"user_api.account_database.connection_string", "file:account.db"},
      {"user_api.account_database.max_open_conns", "0"},
      {"user_api.account_database.max_idle_conns", "0"},
      {"user_api.account_database.conn_max_lifetime", "-1"},
      {"user_api.account_database.sqlite_synchronous", ""},
      {"user_api.device_database.connection_string", "file:device.db"},
      {"user_api.device_database.max_open_conns", "0"},
      {"user_api.device_database.max_idle_conns", "0"},
      {"user_api.device_database.conn_max_lifetime", "-1"},
      {"user_api.device_database.sqlite_synchronous", ""},
      {"user_api.bcrypt_cost", "10"},
      {"user_api.openid_token_lifetime_ms", "3600000"},
      {"mscs.mscs", "[]"},
      {"mscs.database.connection_string", "file:mscs.db"},
      {"mscs.database.max_open_conns", "0"},
      {"mscs.database.max_idle_conns", "0"},
      {"mscs.database.conn_max_lifetime", "-1"},
      {"mscs.database.sqlite_synchronous", ""},
      {"mscs.msc2836.max_depth", "50"},
      {"mscs.msc2836.max_breadth", "200"},
      {"mscs.msc2836.max_limit", "1000"},
      {"tracing.enabled", "false"},
      {"logging", "[]"},
  };
  EXPECT_EQ(flat, want);

  Korvalin d = Defaults();
  EXPECT_TRUE(std::filesystem::path(d.MediaAPI.AbsBasePath).is_absolute()) << d.MediaAPI.AbsBasePath;
  EXPECT_EQ(std::filesystem::path(d.MediaAPI.AbsBasePath),
            (std::filesystem::current_path() / "media_store").lexically_normal());
  EXPECT_TRUE(d.Verify().IsNil()) << d.Verify().Message();
}

TEST(DefaultsTest, SectionsPointAtTheirOwnGlobal) {
  Korvalin a = Defaults();
  Korvalin b = a;
  Korvalin c = std::move(a);
  for (Korvalin* k : {&b, &c}) {
    EXPECT_EQ(k->RoomServer.Matrix, &k->Global);
    EXPECT_EQ(k->ClientAPI.Matrix, &k->Global);
    EXPECT_EQ(k->ClientAPI.Derived, &k->Derived);
    EXPECT_EQ(k->AppServiceAPI.Derived, &k->Derived);
    EXPECT_EQ(k->MSCs.Matrix, &k->Global);
    EXPECT_EQ(k->EDUServer.Matrix, &k->Global);
    EXPECT_EQ(k->MediaAPI.Matrix, &k->Global);
  }
  b = c;
  EXPECT_EQ(b.SyncAPI.Matrix, &b.Global);
}

TEST(DataSourceTest, FilePrefixSelectsSQLite) {
  struct Case {
    std::string s;
    bool sqlite;
  };
  for (const auto& c : std::vector<Case>{{"file:x.db", true},
                                         {"file:", true},
                                         {"FILE:x.db", false},
                                         {"fil:x.db", false},
                                         {"postgres://u@h/db", false},
                                         {"", false}}) {
    DataSource ds(c.s);
    EXPECT_EQ(ds.IsSQLite(), c.sqlite) << c.s;
    EXPECT_EQ(ds.IsPostgres(), !c.sqlite) << c.s;
  }
}

struct VerifyCase {
  std::string name;
  std::function<void(Korvalin&)> change;
  std::vector<std::string> problems;
};

TEST(VerifyTest, EachProblemWithItsKey) {
  const std::vector<VerifyCase> cases = {
      {"server name", [](Korvalin& c) { c.Global.ServerName = ""; }, {R"(missing config key "global.server_name")"}},
      {"max message bytes",
       [](Korvalin& c) { c.Global.Kafka.MaxMessageBytes = -1; },
       {R"(invalid value for config key "global.kafka.max_message_bytes": -1)"}},
      {"tolvane database",
       [](Korvalin& c) { c.Global.Kafka.Database.ConnectionString = ""; },
       {R"(missing config key "global.kafka.tolvane_database.connection_string")"}},
      {"tolvane database unused with kafka",
       [](Korvalin& c) {
         c.Global.Kafka.UseTolvane = false;
         c.Global.Kafka.Database.ConnectionString = "";
       },
       {}},
      {"captcha keys",
       [](Korvalin& c) { c.ClientAPI.RecaptchaEnabled = true; },
       {R"(missing config key "client_api.recaptcha_public_key")",
        R"(missing config key "client_api.recaptcha_private_key")",
        R"(missing config key "client_api.recaptcha_siteverify_api")"}},
      {"captcha keys present",
       [](Korvalin& c) {
         c.ClientAPI.RecaptchaEnabled = true;
         c.ClientAPI.RecaptchaPublicKey = "pub";
         c.ClientAPI.RecaptchaPrivateKey = "priv";
         c.ClientAPI.RecaptchaSiteVerifyAPI = "https://captcha.example/verify";
       },
       {}},
      {"captcha keys unchecked when off", [](Korvalin& c) { c.ClientAPI.RecaptchaPublicKey = ""; }, {}},
      {"rate limiting",
       [](Korvalin& c) {
         c.ClientAPI.RateLimiting.Threshold = -2;
         c.ClientAPI.RateLimiting.CooloffMS = -3;
       },
       {R"(invalid value for config key "client_api.rate_limiting.threshold": -2)",
        R"(invalid value for config key "client_api.rate_limiting.cooloff_ms": -3)"}},
      {"rate limiting unchecked when off",
       [](Korvalin& c) {
         c.ClientAPI.RateLimiting.Enabled = false;
         c.ClientAPI.RateLimiting.Threshold = -2;
       },
       {}},
      {"turn lifetime",
       [](Korvalin& c) { c.ClientAPI.TURN.UserLifetime = "forever"; },
       {R"(invalid duration for config key "client_api.turn.turn_user_lifetime": time: invalid duration "forever")"}},
      {"turn lifetime parses", [](Korvalin& c) { c.ClientAPI.TURN.UserLifetime = "1h30m"; }, {}},
      {"openid lifetime",
       [](Korvalin& c) { c.UserAPI.OpenIDTokenLifetimeMS = -1; },
       {R"(invalid value for config key "user_api.openid_token_lifetime_ms": -1)"}},
      {"media base path",
       [](Korvalin& c) { c.MediaAPI.BasePath = ""; },
       {R"(missing config key "media_api.base_path")"}},
      {"thumbnail generators",
       [](Korvalin& c) { c.MediaAPI.MaxThumbnailGenerators = -1; },
       {R"(invalid value for config key "media_api.max_thumbnail_generators": -1)"}},
      {"dynamic thumbnail cap and pixel bound",
       [](Korvalin& c) {
         c.MediaAPI.MaxDynamicThumbnailSize = -1;
         c.MediaAPI.MaxImagePixels = -2;
       },
       {R"(invalid value for config key "media_api.max_dynamic_thumbnail_size": -1)",
        R"(invalid value for config key "media_api.max_image_pixels": -2)"}},
      {"thumbnail memory",
       [](Korvalin& c) { c.MediaAPI.MaxThumbnailMemoryBytes = 0; },
       {R"(invalid value for config key "media_api.max_thumbnail_memory_bytes": 0)"}},
      {"thumbnail sizes",
       [](Korvalin& c) {
         c.MediaAPI.ThumbnailSizes = {{32, 32, "crop"}, {-1, 10, "scale"}, {10, -5, "scale"}};
       },
       {R"(invalid value for config key "media_api.thumbnail_sizes[1].width": -1)",
        R"(invalid value for config key "media_api.thumbnail_sizes[2].height": -5)"}},
      {"component databases",
       [](Korvalin& c) {
         c.AppServiceAPI.Database.ConnectionString = "";
         c.FederationSender.Database.ConnectionString = "";
         c.KeyServer.Database.ConnectionString = "";
         c.MediaAPI.Database.ConnectionString = "";
         c.RoomServer.Database.ConnectionString = "";
         c.SigningKeyServer.Database.ConnectionString = "";
         c.SyncAPI.Database.ConnectionString = "";
         c.UserAPI.AccountDatabase.ConnectionString = "";
         c.UserAPI.DeviceDatabase.ConnectionString = "";
         c.MSCs.Database.ConnectionString = "";
       },
       {R"(missing config key "app_service_api.database.connection_string")",
        R"(missing config key "federation_sender.database.connection_string")",
        R"(missing config key "key_server.database.connection_string")",
        R"(missing config key "media_api.database.connection_string")",
        R"(missing config key "room_server.database.connection_string")",
        R"(missing config key "signing_key_server.database.connection_string")",
        R"(missing config key "sync_api.database.connection_string")",
        R"(missing config key "user_api.account_database.connection_string")",
        R"(missing config key "user_api.device_database.connection_string")",
        R"(missing config key "mscs.database.connection_string")"}},
      {"federation time-outs",
       [](Korvalin& c) {
         c.FederationAPI.FetchBudget = std::chrono::milliseconds(0);
         c.FederationSender.RequestTimeout = std::chrono::milliseconds(-5);
       },
       {R"(invalid value for config key "federation_api.fetch_budget": 0s)",
        R"(invalid value for config key "federation_sender.request_timeout": -5ms)"}},
      {"walk caps",
       [](Korvalin& c) {
         c.MSCs.MSC2836.MaxDepth = -1;
         c.MSCs.MSC2836.MaxLimit = -2;
       },
       {R"(invalid value for config key "mscs.msc2836.max_depth": -1)",
        R"(invalid value for config key "mscs.msc2836.max_limit": -2)"}},
      {"sqlite synchronous",
       [](Korvalin& c) {
         c.RoomServer.Database.SQLiteSynchronous = "FULL";
         c.UserAPI.AccountDatabase.SQLiteSynchronous = "Normal";
         c.UserAPI.DeviceDatabase.SQLiteSynchronous = "off";
       },
       {R"(invalid value for config key "user_api.device_database.sqlite_synchronous": off)"}},
      {"logging",
       [](Korvalin& c) {
         c.Logging = {{"std", "loud", ""}, {"file", "info", ""}, {"syslog", "warn", ""}, {"file", "debug", "/tmp/l"}};
       },
       {R"(invalid value for config key "logging[0].level": loud)", R"(missing config key "logging[1].params.path")",
        R"(invalid value for config key "logging[2].type": syslog)"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Korvalin c = Defaults();
    tc.change(c);
    Error err = c.Verify();
    if (tc.problems.empty()) {
      EXPECT_TRUE(err.IsNil()) << err.Message();
      continue;
    }
    const auto* ce = As<ConfigErrors>(err);
    ASSERT_NE(ce, nullptr) << err.Message();
    EXPECT_EQ(ce->Problems(), tc.problems);
  }
}

TEST(VerifyTest, ReportsEveryProblemTogether) {
  Korvalin c = Defaults();
  c.Global.Kafka.MaxMessageBytes = -7;
  c.MediaAPI.BasePath = "";
  c.UserAPI.OpenIDTokenLifetimeMS = -9;
  Error err = c.Verify();
  const auto* ce = As<ConfigErrors>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->Problems(), (std::vector<std::string>{
                                R"(invalid value for config key "global.kafka.max_message_bytes": -7)",
                                R"(missing config key "media_api.base_path")",
                                R"(invalid value for config key "user_api.openid_token_lifetime_ms": -9)",
                            }));
  EXPECT_EQ(err.Message(),
            R"(invalid value for config key "global.kafka.max_message_bytes": -7; missing config key )"
            R"("media_api.base_path"; invalid value for config key "user_api.openid_token_lifetime_ms": -9)");
}

TEST(VerifyTest, NormalisesMediaSettings) {
  for (int64_t v : {int64_t{0}, int64_t{-5}}) {
    Korvalin c = Defaults();
    c.MediaAPI.MaxFileSizeBytes = v;
    c.MediaAPI.BasePath = "some/../media";
    ASSERT_TRUE(c.Verify().IsNil());
    EXPECT_EQ(c.MediaAPI.MaxFileSizeBytes, 9223372036854775806LL);
    EXPECT_EQ(std::filesystem::path(c.MediaAPI.AbsBasePath),
              (std::filesystem::current_path() / "media").lexically_normal());
  }
  Korvalin c = Defaults();
  c.MediaAPI.MaxFileSizeBytes = 1;
  ASSERT_TRUE(c.Verify().IsNil());
  EXPECT_EQ(c.MediaAPI.MaxFileSizeBytes, 1);
}

// Every key set to something other than its default.
constexpr const char* kEveryKey = R"(
version: 2
global:
  server_name: example.org
  private_key: /etc/korvalin/key.pem
  key_id: ed25519:abc
  key_validity_period: 1h30m0s
  old_private_keys:
    - key_id: ed25519:old
      private_key: c2VlZA
      expired_at: 1600000000000
  trusted_third_party_id_servers: [matrix.org, vector.im]
  disable_federation: true
  kafka:
    addresses: [k1:9092, k2:9092]
    topic_prefix: Test
    use_tolvane: false
    tolvane_database:
      connection_string: postgres://u@h/tolvane
      max_open_conns: 3
      max_idle_conns: 4
      conn_max_lifetime: 60
      sqlite_synchronous: full
    max_message_bytes: 1024
  metrics:
    basic_auth:
      username: metrics
      password: s3cret
  sentry:
    enabled: true
    dsn: https://key@sentry.example/1
    environment: staging
app_service_api:
  internal_api: {listen: "http://localhost:7777", connect: "http://as:7777"}
  database: {connection_string: "file:as2.db", max_open_conns: 5, max_idle_conns: 1, conn_max_lifetime: 30, sqlite_synchronous: full}
  disable_tls_validation: true
  config_files: [a.yaml, b.yaml]
client_api:
  internal_api: {listen: "http://localhost:7771", connect: "http://ca:7771"}
  registration_disabled: true
  registration_shared_secret: sharedsecret
  enable_registration_captcha: true
  recaptcha_public_key: pub
  recaptcha_private_key: priv
  recaptcha_siteverify_api: https://captcha.example/verify
  turn:
    turn_user_lifetime: 5m
    turn_uris: ["turn:turn.example:3478?transport=udp"]
    turn_shared_secret: turnsecret
    turn_username: tu
    turn_password: tp
  rate_limiting: {enabled: false, threshold: 7, cooloff_ms: 900}
edu_server:
  internal_api: {listen: "http://localhost:7778", connect: "http://edu:7778"}
federation_api:
  internal_api: {listen: "http://localhost:7772", connect: "http://fa:7772"}
  fetch_budget: 45s
federation_sender:
  internal_api: {listen: "http://localhost:7775", connect: "http://fs:7775"}
  database: {connection_string: "file:fs2.db", max_open_conns: 6, max_idle_conns: 3, conn_max_lifetime: 31, sqlite_synchronous: normal}
  send_max_retries: 4
  request_timeout: 20s
key_server:
  internal_api: {listen: "http://localhost:7779", connect: "http://ks:7779"}
  database: {connection_string: "file:ks2.db", max_open_conns: 7, max_idle_conns: 4, conn_max_lifetime: 32, sqlite_synchronous: FULL}
media_api:
  internal_api: {listen: "http://localhost:7774", connect: "http://ma:7774"}
  database: {connection_string: "file:ma2.db", max_open_conns: 8, max_idle_conns: 5, conn_max_lifetime: 33, sqlite_synchronous: Normal}
  base_path: /var/media
  max_file_size_bytes: 2048
  dynamic_thumbnails: true
  max_thumbnail_generators: 3
  max_dynamic_thumbnail_size: 1000
  max_image_pixels: 5000000
  max_thumbnail_memory_bytes: 67108864
  thumbnail_sizes:
    - {width: 32, height: 32, method: crop}
    - {width: 640, height: 480, method: scale}
room_server:
  internal_api: {listen: "http://localhost:7770", connect: "http://rs:7770"}
  database: {connection_string: "postgres://u@h/rs", max_open_conns: 9, max_idle_conns: 6, conn_max_lifetime: 34, sqlite_synchronous: full}
signing_key_server:
  internal_api: {listen: "http://localhost:7780", connect: "http://sks:7780"}
  database: {connection_string: "file:sks2.db", max_open_conns: 11, max_idle_conns: 7, conn_max_lifetime: 35, sqlite_synchronous: normal}
  key_perspectives:
    - server_name: matrix.org
    - server_name: notary.example
sync_api:
  internal_api: {listen: "http://localhost:7773", connect: "http://sa:7773"}
  database: {connection_string: "file:sa2.db", max_open_conns: 12, max_idle_conns: 8, conn_max_lifetime: 36, sqlite_synchronous: full}
  real_ip_header: X-Real-IP
user_api:
  internal_api: {listen: "http://localhost:7781", connect: "http://ua:7781"}
  account_database: {connection_string: "file:acc2.db", max_open_conns: 13, max_idle_conns: 9, conn_max_lifetime: 37, sqlite_synchronous: normal}
  device_database: {connection_string: "file:dev2.db", max_open_conns: 14, max_idle_conns: 10, conn_max_lifetime: 38, sqlite_synchronous: full}
  bcrypt_cost: 12
  openid_token_lifetime_ms: 60000
mscs:
  mscs: [msc2836, msc2946]
  database: {connection_string: "file:mscs2.db", max_open_conns: 15, max_idle_conns: 11, conn_max_lifetime: 39, sqlite_synchronous: normal}
  msc2836: {max_depth: 7, max_breadth: 8, max_limit: 9}
tracing:
  enabled: true
logging:
  - type: std
    level: debug
  - type: file
    level: warn
    params:
      path: /var/log/korvalin
)";

TEST(YAMLTest, RoundTripKeepsEveryKey) {
  auto loaded = LoadFromYAML(kEveryKey);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  std::string out = ToYAML(*loaded);

  auto in = FlatYAML(kEveryKey);
  auto written = FlatYAML(out);
  // The params of a std hook are written empty; everything else as given.
  written.erase("logging[0].params.path");
  EXPECT_EQ(written, in);

  // The fixture sets every key the tree has.
  for (const auto& [key, _] : FlatYAML(ToYAML(Defaults()))) {
    bool covered = in.count(key) > 0;
    for (const auto& [k, v] : in) covered = covered || k.rfind(key + "[", 0) == 0 || k.rfind(key + ".", 0) == 0;
    EXPECT_TRUE(covered) << "fixture misses " << key;
  }

  // Loading the written text again gives the same tree.
  auto again = LoadFromYAML(out);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(ToYAML(*again), out);
  EXPECT_EQ(again->Global.KeyValidityPeriod, std::chrono::minutes(90));
  EXPECT_EQ(again->FederationAPI.FetchBudget, std::chrono::seconds(45));
  EXPECT_EQ(again->FederationSender.RequestTimeout, std::chrono::seconds(20));
  EXPECT_EQ(again->MediaAPI.AbsBasePath, "/var/media");
  EXPECT_EQ(again->RoomServer.Matrix, &again->Global);
  EXPECT_TRUE(again->MSCs.Enabled("msc2946"));
  EXPECT_FALSE(again->MSCs.Enabled("msc2444"));
}

TEST(YAMLTest, MissingKeysKeepDefaults) {
  auto c = LoadFromYAML("global:\n  server_name: a.example\nmedia_api:\n  max_file_size_bytes: 5\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Global.ServerName, "a.example");
  EXPECT_EQ(c->MediaAPI.MaxFileSizeBytes, 5);
  EXPECT_EQ(ToYAML(*c), [] {
    Korvalin d = Defaults();
    d.Global.ServerName = "a.example";
    d.MediaAPI.MaxFileSizeBytes = 5;
    return ToYAML(d);
  }());
  // A key without a value is empty, and Verify says so.
  auto blank = LoadFromYAML("media_api:\n  base_path:\n  thumbnail_sizes:\nglobal:\n  kafka:\n    addresses:\n");
  ASSERT_TRUE(blank.ok()) << blank.error().Message();
  EXPECT_EQ(blank->MediaAPI.BasePath, "");
  EXPECT_TRUE(blank->Global.Kafka.Addresses.empty());
  EXPECT_EQ(blank->Verify().Message(), R"(missing config key "media_api.base_path")");

  auto empty = LoadFromYAML("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(ToYAML(*empty), ToYAML(Defaults()));
}

TEST(YAMLTest, BadValuesNameTheirKey) {
  struct Case {
    std::string yaml;
    std::string contains;
  };
  for (const auto& c : std::vector<Case>{
           {"client_api:\n  rate_limiting:\n    threshold: lots\n", R"("client_api.rate_limiting.threshold")"},
           {"media_api:\n  thumbnail_sizes:\n    - {width: wide}\n", R"("media_api.thumbnail_sizes[0].width")"},
           {"global:\n  key_validity_period: soon\n",
            R"(invalid duration for config key "global.key_validity_period": time: invalid duration "soon")"},
           {"media_api:\n  thumbnail_sizes: 3\n", R"("media_api.thumbnail_sizes": not a list)"},
           {"[1, 2]", "not a YAML mapping"},
           {"global: {server_name: [unclosed", "cannot parse config"},
       }) {
    auto r = LoadFromYAML(c.yaml);
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_NE(r.error().Message().find(c.contains), std::string::npos) << r.error().Message();
  }
}

TEST(DeriveTest, RegistrationFlows) {
  Korvalin c = Defaults();
  ASSERT_TRUE(c.Derive().IsNil());
  ASSERT_EQ(c.Derived.Registration.Flows.size(), 1u);
  EXPECT_EQ(c.Derived.Registration.Flows[0].Stages, std::vector<std::string>{"m.login.dummy"});
  EXPECT_TRUE(c.Derived.Registration.Params.empty());
  EXPECT_TRUE(c.Derived.ApplicationServices.empty());
  EXPECT_FALSE(c.Derived.ExclusiveApplicationServicesUsernameRegexp.MatchString("@anyone:localhost"));

  c.ClientAPI.RecaptchaEnabled = true;
  c.ClientAPI.RecaptchaPublicKey = "pubkey";
  ASSERT_TRUE(c.Derive().IsNil());
  ASSERT_EQ(c.Derived.Registration.Flows.size(), 1u);
  EXPECT_EQ(c.Derived.Registration.Flows[0].Stages, std::vector<std::string>{"m.login.recaptcha"});
  EXPECT_EQ(boost::json::value(c.Derived.Registration.Params),
            boost::json::parse(R"({"m.login.recaptcha":{"public_key":"pubkey"}})"));
}

TEST(DeriveTest, LoadsRegistrationFilesInOrder) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("irc.yaml"), R"(
id: irc
url: http://localhost:9999
as_token: as1
hs_token: hs1
sender_localpart: ircbot
rate_limited: true
protocols: [irc]
namespaces:
  users:
    - {exclusive: true, regex: "@irc_.*:localhost"}
    - {exclusive: false, regex: "@shared_.*"}
  aliases:
    - {exclusive: true, regex: "#irc_.*", group_id: "+irc:localhost"}
)");
  testing::WriteFile(dir.File("slack.yaml"), R"(
id: slack
as_token: as2
hs_token: hs2
sender_localpart: slackbot
namespaces:
  users:
    - {exclusive: true, regex: "@slack_.*"}
)");
  Korvalin c = Defaults();
  c.AppServiceAPI.ConfigFiles = {dir.File("slack.yaml"), dir.File("irc.yaml")};
  ASSERT_TRUE(c.Derive().IsNil());
  ASSERT_EQ(c.Derived.ApplicationServices.size(), 2u);
  EXPECT_EQ(c.Derived.ApplicationServices[0].ID, "slack");
  const auto& irc = c.Derived.ApplicationServices[1];
  EXPECT_EQ(irc.ID, "irc");
  EXPECT_EQ(irc.URL, "http://localhost:9999");
  EXPECT_EQ(irc.ASToken, "as1");
  EXPECT_EQ(irc.HSToken, "hs1");
  EXPECT_EQ(irc.SenderLocalpart, "ircbot");
  EXPECT_TRUE(irc.RateLimited);
  EXPECT_EQ(irc.Protocols, std::vector<std::string>{"irc"});
  EXPECT_EQ(irc.NamespaceMap.at("aliases")[0].GroupID, "+irc:localhost");

  const auto& re = c.Derived.ExclusiveApplicationServicesUsernameRegexp;
  EXPECT_TRUE(re.MatchString("@irc_bob:localhost"));
  EXPECT_TRUE(re.MatchString("@slack_amy:other"));
  EXPECT_FALSE(re.MatchString("@shared_x:localhost"));  // not exclusive
  EXPECT_FALSE(re.MatchString("@alice:localhost"));

  // Derive replaces what an earlier run found.
  c.AppServiceAPI.ConfigFiles = {};
  ASSERT_TRUE(c.Derive().IsNil());
  EXPECT_TRUE(c.Derived.ApplicationServices.empty());
  EXPECT_FALSE(c.Derived.ExclusiveApplicationServicesUsernameRegexp.MatchString("@irc_bob:localhost"));
}

TEST(DeriveTest, BadRegistrationFiles) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("bad.yaml"), "id: bad\nnamespaces:\n  users:\n    - {regex: \"@(unclosed\"}\n");
  for (const auto& [file, contains] : std::vector<std::pair<std::string, std::string>>{
           {dir.File("missing.yaml"), "cannot read application service registration file"},
           {dir.File("bad.yaml"), "error parsing regexp"},
       }) {
    Korvalin c = Defaults();
    c.AppServiceAPI.ConfigFiles = {file};
    Error err = c.Derive();
    ASSERT_TRUE(err) << file;
    EXPECT_NE(err.Message().find(contains), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(file), std::string::npos) << err.Message();
  }
}

TEST(LoadFromFileTest, ReadsTheSigningKeyFileGlobalPrivateKeyNames) {
  testing::TempDir dir;
  const std::string seed(32, '\x07');
  const auto pair = crypto::Ed25519FromSeed(seed);
  ASSERT_TRUE(pair.has_value());
  testing::WriteFile(dir.File("matrix_key.pem"), "-----BEGIN MATRIX PRIVATE KEY-----\nKey-ID: ed25519:a_key\n\n" +
                                                     crypto::Base64Encode(seed) +
                                                     "\n-----END MATRIX PRIVATE KEY-----\n");
  testing::WriteFile(dir.File("korvalin.yaml"), "global:\n  private_key: " + dir.File("matrix_key.pem") + "\n");
  auto c = LoadFromFile(dir.File("korvalin.yaml"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Global.PrivateKey, pair->private_key);
  EXPECT_EQ(c->Global.KeyID, "ed25519:a_key");

  // Without a Key-ID the configured one stays.
  testing::WriteFile(dir.File("matrix_key.pem"), "-----BEGIN MATRIX PRIVATE KEY-----\n" + crypto::Base64Encode(seed) +
                                                     "\n-----END MATRIX PRIVATE KEY-----\n");
  testing::WriteFile(dir.File("korvalin.yaml"),
                     "global:\n  key_id: ed25519:mine\n  private_key: " + dir.File("matrix_key.pem") + "\n");
  c = LoadFromFile(dir.File("korvalin.yaml"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Global.PrivateKey, pair->private_key);
  EXPECT_EQ(c->Global.KeyID, "ed25519:mine");

  // Without private_key no key is read.
  testing::WriteFile(dir.File("korvalin.yaml"), "global:\n  server_name: a.example\n");
  c = LoadFromFile(dir.File("korvalin.yaml"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->Global.PrivateKey.empty());
}

TEST(LoadFromFileTest, ABadSigningKeyFileStopsTheLoad) {
  testing::TempDir dir;
  const std::string block = "-----BEGIN MATRIX PRIVATE KEY-----\n";
  const std::string end = "\n-----END MATRIX PRIVATE KEY-----\n";
  for (const auto& [text, contains] : std::vector<std::pair<std::string, std::string>>{
           {"", "cannot read private key file"},
           {"not a key\n", "no MATRIX PRIVATE KEY block"},
           {block + crypto::Base64Encode(std::string(32, 'x')), "no -----END MATRIX PRIVATE KEY----- line"},
           {block + "@@@" + end, "not a base64 ed25519 seed of 32 bytes"},
           {block + crypto::Base64Encode(std::string(31, 'x')) + end, "not a base64 ed25519 seed of 32 bytes"},
       }) {
    const std::string key = dir.File("key.pem");
    std::filesystem::remove(key);
    if (!text.empty()) testing::WriteFile(key, text);
    testing::WriteFile(dir.File("korvalin.yaml"), "global:\n  private_key: " + key + "\n");
    auto c = LoadFromFile(dir.File("korvalin.yaml"));
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_NE(c.error().Message().find(contains), std::string::npos) << c.error().Message();
    EXPECT_NE(c.error().Message().find("global.private_key"), std::string::npos) << c.error().Message();
  }
}

TEST(DurationsTest, ParseAndFormat) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    nanoseconds want;
  };
  for (const auto& c : std::vector<Case>{{"0", 0ns},
                                         {"1h30m", 90min},
                                         {"500ms", 500ms},
                                         {"2.5s", 2500ms},
                                         {"-1m", -1min},
                                         {"1us", 1us},
                                         {"1h2m3s4ms", 1h + 2min + 3s + 4ms}}) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  for (const auto& [text, err] : std::vector<std::pair<std::string, std::string>>{
           {"", R"(time: invalid duration "")"},
           {"abc", R"(time: invalid duration "abc")"},
           {"5", R"(time: missing unit in duration "5")"},
           {"5y", R"(time: unknown unit "y" in duration "5y")"},
       }) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_EQ(d.error().Message(), err);
  }
  for (const auto& [d, text] : std::vector<std::pair<nanoseconds, std::string>>{
           {0ns, "0s"}, {168h, "168h0m0s"}, {90s, "1m30s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {-2s, "-2s"}}) {
    EXPECT_EQ(FormatDuration(d), text);
    EXPECT_EQ(*ParseDuration(text), d);
  }
}

}  // namespace
}  // namespace korvalin::config
