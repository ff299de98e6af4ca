// The key server's three busiest local operations on SQLite, each beside
// the same SQL statements run by hand through the sqlite3 C API on a
// database of the same schema and contents (one connection, WAL, busy
// time-out 5000 ms, prepared once):
//   - an upload of 100 one-time keys for a new device (PerformUploadKeys:
//     read of the device's stored keys, then one transaction of 100
//     upserts and the count per algorithm);
//   - a claim of one one-time key of a local device (PerformClaimKeys: one
//     transaction of select and delete);
//   - a key query for a local user with 1,000 devices (QueryKeys: the
//     batch select; the key server then writes each device's display name
//     into its key JSON).
// The databases live in a temporary directory under TMPDIR (default /tmp).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/crypto.h"
#include "internal/log.h"
#include "keyserver/internal/api.h"
#include "keyserver/internal/fake_userapi_test.h"
#include "keyserver/storage/sqlite3/sqlite3.h"
#include "keyserver/storage/storage.h"
#include "tests/testutil/testutil.h"

namespace korvalin::keyserver {
namespace {

constexpr int kUploadKeys = 100;
constexpr int kClaimDevices = 100;
constexpr int kKeysPerClaimDevice = 2000;
constexpr int kClaimIterations = 10000;
constexpr int kQueryDevices = 1000;
const std::string kUser = "@alice:local";

std::string B64(size_t bytes) { return crypto::Base64EncodeUnpadded(crypto::RandomBytes(bytes)); }

// A signed curve25519 one-time key as clients upload it.
std::string OneTimeKeyJSON() {
  return R"({"key":")" + B64(32) + R"(","signatures":{")" + kUser + R"(":{"ed25519:DEVICE":")" + B64(64) + R"("}}})";
}

std::string DeviceKeysJSON(const std::string& deviceID) {
  return R"({"algorithms":["m.olm.v1.curve25519-aes-sha2","m.megolm.v1.aes-sha2"],"device_id":")" + deviceID +
         R"(","keys":{"curve25519:)" + deviceID + R"(":")" + B64(32) + R"(","ed25519:)" + deviceID + R"(":")" +
         B64(32) + R"("},"signatures":{")" + kUser + R"(":{"ed25519:)" + deviceID + R"(":")" + B64(64) +
         R"("}},"user_id":")" + kUser + R"("})";
}

class NoProducer final : public producers::KeyChangeProducer {
 public:
  Error ProduceKeyChanges(const std::vector<api::DeviceMessage>&) override { return {}; }
};

// One sqlite3 connection with the key store's statements prepared.
class Raw {
 public:
  explicit Raw(const std::string& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL");
    const auto& t = storage::sqlite3::Texts();
    for (const auto* schema : {&t.oneTimeKeysSchema, &t.deviceKeysSchema}) Exec(*schema);
    upsertKey_ = Prepare(t.upsertKeys);
    selectKeys_ = Prepare(t.selectKeys);
    countKeys_ = Prepare(t.selectKeysCount);
    selectByAlgorithm_ = Prepare(t.selectKeyByAlgorithm);
    deleteKey_ = Prepare(t.deleteOneTimeKey);
    upsertDevice_ = Prepare(t.upsertDeviceKeys);
    selectBatch_ = Prepare(t.selectBatchDeviceKeys);
  }
  ~Raw() {
    for (sqlite3_stmt* s :
         {upsertKey_, selectKeys_, countKeys_, selectByAlgorithm_, deleteKey_, upsertDevice_, selectBatch_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }
  bool ok() const { return ok_; }
  void Exec(const std::string& sql) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ok_ = false;
  }

  void InsertKey(const std::string& device, const std::string& keyID, const std::string& keyJSON) {
    Bind(upsertKey_, {kUser, device, keyID, "signed_curve25519"});
    sqlite3_bind_int64(upsertKey_, 5, 1700000000);
    BindText(upsertKey_, 6, keyJSON);
    Step(upsertKey_);
  }
  void InsertDevice(const std::string& device, const std::string& keyJSON, int64_t streamID) {
    Bind(upsertDevice_, {kUser, device});
    sqlite3_bind_int64(upsertDevice_, 3, 1700000000);
    BindText(upsertDevice_, 4, keyJSON);
    sqlite3_bind_int64(upsertDevice_, 5, streamID);
    BindText(upsertDevice_, 6, "Phone");
    Step(upsertDevice_);
  }

  // The statements of an upload of one set of one-time keys.
  size_t Upload(const std::string& device, const std::vector<std::pair<std::string, std::string>>& keys) {
    size_t existing = ReadRows(selectKeys_, {kUser, device});
    Exec("BEGIN");
    for (const auto& [keyID, keyJSON] : keys) InsertKey(device, keyID, keyJSON);
    size_t algorithms = ReadRows(countKeys_, {kUser, device});
    Exec("COMMIT");
    return existing + algorithms;
  }
  // The statements of a claim of one key.
  bool Claim(const std::string& device) {
    Exec("BEGIN");
    Bind(selectByAlgorithm_, {kUser, device, "signed_curve25519"});
    bool found = sqlite3_step(selectByAlgorithm_) == SQLITE_ROW;
    std::string keyID, keyJSON;
    if (found) {
      keyID = Column(selectByAlgorithm_, 0);
      keyJSON = Column(selectByAlgorithm_, 1);
    }
    sqlite3_reset(selectByAlgorithm_);
    if (found) {
      Bind(deleteKey_, {kUser, device, "signed_curve25519", keyID});
      Step(deleteKey_);
    }
    Exec("COMMIT");
    return found;
  }
  // The batch select of a key query, each row read as the store reads it.
  size_t SelectDevices() { return ReadRows(selectBatch_, {kUser}); }

 private:
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) ok_ = false;
    return s;
  }
  static void BindText(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static void Bind(sqlite3_stmt* s, std::initializer_list<std::string> values) {
    int i = 1;
    for (const auto& v : values) BindText(s, i++, v);
  }
  static std::string Column(sqlite3_stmt* s, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
  void Step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) ok_ = false;
    sqlite3_reset(s);
  }
  size_t ReadRows(sqlite3_stmt* s, std::initializer_list<std::string> args) {
    Bind(s, args);
    size_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) benchmark::DoNotOptimize(Column(s, c));
      ++n;
    }
    sqlite3_reset(s);
    return n;
  }

  sqlite3* db_ = nullptr;
  bool ok_ = true;
  sqlite3_stmt *upsertKey_ = nullptr, *selectKeys_ = nullptr, *countKeys_ = nullptr, *selectByAlgorithm_ = nullptr,
               *deleteKey_ = nullptr, *upsertDevice_ = nullptr, *selectBatch_ = nullptr;
};

// The key server over one SQLite file and the raw connection over another,
// both filled alike.
struct Fixture {
  korvalin::testing::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<internal::KeyInternalAPI> api;
  std::unique_ptr<Raw> raw;
  testing::FakeUserAPI userAPI;
  std::string error;
  int next = 0;  // the next device or key number, across repetitions
};

// One fixture per kind for the whole run, so that repetitions go on where
// the last one stopped.
Fixture& Make(const std::string& kind, const std::function<void(Raw&)>& fill) {
  static std::map<std::string, std::unique_ptr<Fixture>> all;
  if (auto it = all.find(kind); it != all.end()) return *it->second;
  auto f = std::make_unique<Fixture>();
  std::string apiFile = f->dir.File("keyserver.db");
  config::DatabaseOptions opts;
  opts.ConnectionString = config::DataSource("file:" + apiFile);
  opts.MaxOpenConnections = 10;
  auto db = storage::NewDatabase(opts);
  if (!db.ok()) {
    f->error = db.error().Message();
  } else {
    f->db = *db;
    f->api =
        std::make_unique<internal::KeyInternalAPI>(f->db, "local", nullptr, std::make_shared<NoProducer>(), nullptr);
    f->api->SetUserAPI(&f->userAPI);
    Raw apiSide(apiFile);
    f->raw = std::make_unique<Raw>(f->dir.File("raw.db"));
    for (Raw* r : {&apiSide, f->raw.get()}) {
      r->Exec("BEGIN");
      fill(*r);
      r->Exec("COMMIT");
      if (!r->ok()) f->error = "fill failed";
    }
  }
  return *(all[kind] = std::move(f));
}

std::vector<std::pair<std::string, std::string>> UploadSet() {
  std::vector<std::pair<std::string, std::string>> keys;
  for (int k = 0; k < kUploadKeys; ++k) keys.emplace_back("AAAA" + std::to_string(k), OneTimeKeyJSON());
  return keys;
}

void BM_UploadOneTimeKeys100(benchmark::State& state) {
  SetLogLevel(Level::Error);
  Fixture& f = Make("upload", [](Raw&) {});
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  api::PerformUploadKeysRequest req;
  req.UserID = kUser;
  req.OneTimeKeys.push_back({kUser, "", {}});
  for (const auto& [keyID, keyJSON] : UploadSet()) req.OneTimeKeys[0].KeyJSON["signed_curve25519:" + keyID] = keyJSON;
  for (auto _ : state) {
    req.DeviceID = "UP" + std::to_string(f.next++);
    req.OneTimeKeys[0].DeviceID = req.DeviceID;
    api::PerformUploadKeysResponse res;
    f.api->PerformUploadKeys(Context::Background(), req, res);
    if (res.Error || !res.KeyErrors.empty() || res.OneTimeKeyCounts.empty()) return state.SkipWithError("upload");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UploadOneTimeKeys100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawUploadOneTimeKeys100(benchmark::State& state) {
  Fixture& f = Make("rawupload", [](Raw&) {});
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  auto keys = UploadSet();
  for (auto _ : state) benchmark::DoNotOptimize(f.raw->Upload("UP" + std::to_string(f.next++), keys));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawUploadOneTimeKeys100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void FillClaimKeys(Raw& r) {
  for (int d = 0; d < kClaimDevices; ++d) {
    for (int k = 0; k < kKeysPerClaimDevice; ++k) {
      r.InsertKey("CLAIM" + std::to_string(d), "K" + std::to_string(k), R"({"key":"k"})");
    }
  }
}

void BM_ClaimKey(benchmark::State& state) {
  SetLogLevel(Level::Error);
  Fixture& f = Make("claim", FillClaimKeys);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    api::PerformClaimKeysRequest req;
    req.OneTimeKeys[kUser]["CLAIM" + std::to_string(f.next++ % kClaimDevices)] = "signed_curve25519";
    api::PerformClaimKeysResponse res;
    f.api->PerformClaimKeys(Context::Background(), req, res);
    if (res.Error || res.OneTimeKeys.empty()) return state.SkipWithError("claim");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClaimKey)->Iterations(kClaimIterations)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawClaimKey(benchmark::State& state) {
  Fixture& f = Make("rawclaim", FillClaimKeys);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    if (!f.raw->Claim("CLAIM" + std::to_string(f.next++ % kClaimDevices))) return state.SkipWithError("claim");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawClaimKey)->Iterations(kClaimIterations)->Unit(benchmark::kMicrosecond)->UseRealTime();

void FillDevices(Raw& r) {
  for (int d = 0; d < kQueryDevices; ++d) {
    std::string id = "DEV" + std::to_string(d);
    r.InsertDevice(id, DeviceKeysJSON(id), d + 1);
  }
}

void BM_QueryKeys1000LocalDevices(benchmark::State& state) {
  SetLogLevel(Level::Error);
  Fixture& f = Make("query", FillDevices);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // The user API answers at once, with no names of its own: its lookups
  // are its own statements, not the key server's.
  for (auto _ : state) {
    api::QueryKeysRequest req;
    req.UserToDevices[kUser] = {};
    api::QueryKeysResponse res;
    f.api->QueryKeys(Context::Background(), req, res);
    if (res.Error || res.DeviceKeys[kUser].size() != kQueryDevices) return state.SkipWithError("query");
  }
  state.SetItemsProcessed(state.iterations() * kQueryDevices);
}
BENCHMARK(BM_QueryKeys1000LocalDevices)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawSelectBatchDeviceKeys1000(benchmark::State& state) {
  Fixture& f = Make("rawquery", FillDevices);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    if (f.raw->SelectDevices() != kQueryDevices) return state.SkipWithError("select");
  }
  state.SetItemsProcessed(state.iterations() * kQueryDevices);
}
BENCHMARK(BM_RawSelectBatchDeviceKeys1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The store's part of that query alone: the SQL layer's read of the same
// rows, for what of the ratio is the SQL layer's.
void BM_StoreDeviceKeysForUser1000(benchmark::State& state) {
  Fixture& f = Make("query", FillDevices);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto keys = f.db->DeviceKeysForUser(Context::Background(), kUser, {});
    if (!keys.ok() || keys->size() != kQueryDevices) return state.SkipWithError("read");
  }
  state.SetItemsProcessed(state.iterations() * kQueryDevices);
}
BENCHMARK(BM_StoreDeviceKeysForUser1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace korvalin::keyserver
