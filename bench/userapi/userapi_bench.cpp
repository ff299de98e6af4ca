// Access-token resolution over a device store of 10,000 devices, and the
// price of a bcrypt (cost 10) password login beside crypt_r alone.
//
// PostgreSQL runs when KORVALIN_TEST_POSTGRES names a cluster; otherwise
// those benchmarks report an error and are skipped.

#include <benchmark/benchmark.h>
#include <crypt.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/crypto.h"
#include "internal/sqlutil/sql.h"
#include "keyserver/api/fakeapi_test.h"
#include "tests/testutil/testutil.h"
#include "userapi/internal/api.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/storage/devices/storage.h"
#include "userapi/storage/tokenhash.h"

namespace korvalin::userapi {
namespace {

using korvalin::testing::Engine;

// FixtureFor spreads these over 2,000 localparts, which gives each user five devices.
constexpr int kDevices = 10000;

// The pool limit of 10 applies to each store opened through here, and also to the raw handle that
// fills the device table.
config::DatabaseOptions Options(const std::string& dsn) {
  config::DatabaseOptions o;
  o.ConnectionString = config::DataSource(dsn);
  o.MaxOpenConnections = 10;
  return o;
}

// One store per engine for the whole run, filled once.
struct Fixture {
  // Members are destroyed in reverse order, so api goes before the key server it points to and
  // before the directory handed to NewDatabase.
  korvalin::testing::TempDir dir;
  keyserver::api::testing::IgnoringKeyServer keys;
  std::unique_ptr<internal::UserInternalAPI> api;
  std::vector<std::string> tokens;
  // Empty means the fixture is usable; otherwise the benchmarks pass this text to SkipWithError
  // and api stays null.
  std::string error;
};

// Builds the engine's fixture on the first call and returns the same one afterwards. The static
// array owns it, so callers get a borrowed pointer that must not be deleted.
Fixture* FixtureFor(Engine engine) {
  static std::unique_ptr<Fixture> fixtures[2];
  auto& f = fixtures[engine == Engine::SQLite ? 0 : 1];
  // A fixture whose set-up failed is returned here too, so later benchmarks report the stored
  // error instead of trying the set-up again.
  if (f) return f.get();
  f = std::make_unique<Fixture>();
  if (engine == Engine::Postgres && std::getenv("KORVALIN_TEST_POSTGRES") == nullptr) {
    f->error = "KORVALIN_TEST_POSTGRES is not set";
    return f.get();
  }
  std::string accDSN = korvalin::testing::NewDatabase(engine, f->dir, "accounts");
  std::string devDSN = korvalin::testing::NewDatabase(engine, f->dir, "devices");
  auto acc = accounts::NewDatabase(Options(accDSN), "example.org", 10, 3600000);
  auto dev = devices::NewDatabase(Options(devDSN), "example.org");
  if (!acc.ok() || !dev.ok()) {
    // When both stores fail to open, the accounts error is the one reported.
    f->error = "open: " + (acc.ok() ? dev.error() : acc.error()).Message();
    return f.get();
  }
  // Fill in one transaction beside the store: 10,000 writer round trips
  // would only slow the set-up.
  auto raw = sqlutil::Open(Options(devDSN));
  if (!raw.ok()) {
    f->error = raw.error().Message();
    return f.get();
  }
  Error err = sqlutil::WithTransaction(raw->get(), [&](sqlutil::Txn* txn) -> Error {
    for (int i = 0; i < kDevices; ++i) {
      // 43 characters is the length that 32 random bytes take in unpadded base64, the form
      // GenerateAccessToken produces.
      std::string token = crypto::RandomString(43);
      // The remainder repeats every 2,000 rows: devices 0, 2000, 4000, 6000 and 8000 all belong to
      // user0.
      std::string user = "user" + std::to_string(i % 2000);
      // The row holds the hash of the token, since that is what the device store looks up. Session
      // IDs run from 1 to 10,000 and device IDs from DEV0 to DEV9999, so neither repeats.
      KV_TRY(txn->Exec(Context::Background(),
                       "INSERT INTO device_devices (access_token, session_id, device_id, localpart, created_ts, "
                       "display_name, last_seen_ts, ip, user_agent) VALUES ($1, $2, $3, $4, 0, NULL, 0, '', '')",
                       storage::HashToken(token), i + 1, "DEV" + std::to_string(i), user)
                 .error());
      // The plain token is kept because the table has only its hash and the benchmark must present
      // the original.
      f->tokens.push_back(token);
    }
    return {};
  });
  if (err) {
    f->error = err.Message();
    return f.get();
  }
  f->api = std::make_unique<internal::UserInternalAPI>(*acc, *dev, "example.org",
                                                       std::vector<config::ApplicationService>{}, &f->keys);
  return f.get();
}

// With known set, the loop measures hits, taking the stored tokens in turn; otherwise every
// iteration looks up the same absent token and measures a miss.
void BM_QueryAccessToken(benchmark::State& state, Engine engine, bool known) {
  // Opening and filling the store happens before the timed loop, so its cost stays out of the
  // result.
  Fixture* f = FixtureFor(engine);
  if (!f->error.empty()) {
    state.SkipWithError(f->error.c_str());
    return;
  }
  Context ctx = Context::Background();
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps after 10,000 lookups. It is local to the call, so in the four-thread run
    // each thread starts from the first token.
    api::QueryAccessTokenRequest req{known ? f->tokens[i++ % f->tokens.size()] : "no-such-token", ""};
    api::QueryAccessTokenResponse res;
    Error err = f->api->QueryAccessToken(ctx, req, res);
    // For an unknown token an empty Device is the expected outcome; only a known token without a
    // device counts as a failure.
    if (err || (known && !res.Device)) {
      state.SkipWithError("lookup failed");
      return;
    }
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used because a lookup may wait on the database, which the thread's CPU time
// would leave out.
BENCHMARK_CAPTURE(BM_QueryAccessToken, SQLite_Known, Engine::SQLite, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_QueryAccessToken, SQLite_Unknown, Engine::SQLite, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_QueryAccessToken, Postgres_Known, Engine::Postgres, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_QueryAccessToken, Postgres_Unknown, Engine::Postgres, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_QueryAccessToken, SQLite_Known_4Threads, Engine::SQLite, true)->Threads(4)->UseRealTime();

// The account store's password check (read of the hash, bcrypt, read of
// the account) at cost 10.
void BM_PasswordLogin(benchmark::State& state) {
  korvalin::testing::TempDir dir;
  auto acc = accounts::NewDatabase(Options(korvalin::testing::NewDatabase(Engine::SQLite, dir, "login")), "example.org",
                                   10, 3600000);
  // The account is created before timing starts, so the bcrypt run that hashes its new password is
  // not counted.
  if (!acc.ok() || !(*acc)->CreateAccount(Context::Background(), "alice", "correct horse", "").ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    // The password is the right one, so each iteration goes through the whole successful path.
    auto r = (*acc)->GetAccountByPassword(Context::Background(), "alice", "correct horse");
    if (!r.ok()) {
      state.SkipWithError("login failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PasswordLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

// crypt_r on the same cost-10 hash, nothing else.
void BM_RawCryptR(benchmark::State& state) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  std::string random = crypto::RandomBytes(16);
  // Builds a bcrypt setting from 16 random bytes: "$2b$10$" followed by 22 characters of salt.
  crypt_gensalt_rn("$2b$", 10, random.data(), static_cast<int>(random.size()), setting, sizeof setting);
  auto data = std::make_unique<crypt_data>();
  // crypt_r returns a pointer into data, which the loop overwrites, so the hash is copied into a
  // string first.
  std::string hash = crypt_r("correct horse", setting, data.get());
  for (auto _ : state) {
    // A full hash can serve as the setting, because crypt_r reads the prefix, cost and salt from
    // its start. This is how a password check recomputes a hash.
    const char* out = crypt_r("correct horse", hash.c_str(), data.get());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawCryptR)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvalin::userapi
