/*
 * Exercises the device store on the engine given as the test parameter, opening it through the
 * same NewDatabase call for each. The fixture makes one database per test and keeps a raw
 * connection beside the store, used to plant old tables before the store opens and to read rows
 * behind its back. Opening the store again on the same DSN stands in for a restart. The cases
 * cover token lookup and its cache, replacement and removal of devices, session numbering and
 * upgrades of old tables. One plain test drives the token cache alone, with no database, playing
 * out a race step by step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "internal/sqlutil/fixture_test.h"
#include "userapi/storage/devices/shared/tokencache.h"
#include "userapi/storage/devices/storage.h"
#include "userapi/storage/tokenhash.h"

namespace korvalin::userapi::devices {
namespace {

using korvalin::testing::Engine;
using sqlutil::testing::OptionsFor;

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returning a set lets callers compare devices without relying on the order in which the rows come
// back.
std::set<std::string> IDs(const std::vector<api::Device>& devs) {
  std::set<std::string> out;
  for (const auto& d : devs) out.insert(d.ID);
  return out;
}

// Each test gets its own database, shared by raw_ and by every store that MustOpen returns within
// that test.
class DevicesTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Creates no device tables: a test can still plant an old schema through raw_ before its first
  // MustOpen runs the store's own schema and migrations.
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "devices");
    ASSERT_FALSE(dsn_.empty());
    auto raw = sqlutil::Open(OptionsFor(dsn_));
    ASSERT_TRUE(raw.ok()) << raw.error();
    raw_ = std::move(raw).value();
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A failed
  // open therefore yields nullptr, and callers must ASSERT_TRUE the pointer before using it.
  std::shared_ptr<Database> MustOpen(DeviceIDGenerator gen = GenerateDeviceID) {
    auto db = NewDatabase(OptionsFor(dsn_), "example.org", std::move(gen));
    EXPECT_TRUE(db.ok()) << db.error();
    return db.ok() ? *db : nullptr;
  }
  bool pg() const { return GetParam() == Engine::Postgres; }
  // The ASSERT leaves only this helper when the SQL fails; the calling test is marked failed but
  // carries on.
  void MustExec(const std::string& sql) {
    auto r = raw_->Exec(ctx_, sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
  }
  // The fixed address and agent are what later assertions on LastSeenIP and UserAgent compare
  // with. On failure the caller gets a default Device, so its SessionID and ID checks fail too.
  api::Device MustCreate(Database& db, const std::string& localpart, std::optional<std::string> id,
                         const std::string& token, std::optional<std::string> name = std::nullopt) {
    auto d = db.CreateDevice(ctx_, localpart, id, token, name, "10.0.0.1", "agent/1");
    EXPECT_TRUE(d.ok()) << d.error();
    return d.ok() ? *d : api::Device{};
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order, so raw_ closes its connection before dir_ is cleaned
  // up.
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::unique_ptr<sqlutil::Database> raw_;
};

TEST_P(DevicesTest, CreateAndResolveTokens) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  // Taken before the creation, so the store's own timestamp can be equal to it but not earlier.
  int64_t before = NowMS();
  api::Device dev = MustCreate(*db, "alice", "DEV1", "token-a", "Phone");
  EXPECT_EQ(dev.ID, "DEV1");
  EXPECT_EQ(dev.UserID, "@alice:example.org");
  EXPECT_EQ(dev.AccessToken, "token-a");
  EXPECT_GT(dev.SessionID, 0);
  EXPECT_GE(dev.LastSeenTS, before);
  EXPECT_EQ(dev.LastSeenIP, "10.0.0.1");
  EXPECT_EQ(dev.UserAgent, "agent/1");
  EXPECT_EQ(dev.DisplayName, "");  // stored, not echoed

  // A token lookup fills in just the device ID, user, session and token. Name, last-seen time and
  // address stay at their defaults even though the row has values for them.
  auto byToken = db->GetDeviceByAccessToken(ctx_, "token-a");
  ASSERT_TRUE(byToken.ok()) << byToken.error();
  EXPECT_EQ(byToken->ID, "DEV1");
  EXPECT_EQ(byToken->UserID, "@alice:example.org");
  EXPECT_EQ(byToken->AccessToken, "token-a");
  EXPECT_EQ(byToken->SessionID, dev.SessionID);
  EXPECT_EQ(byToken->DisplayName, "");  // whatever the row holds
  EXPECT_EQ(byToken->LastSeenTS, 0);
  EXPECT_EQ(byToken->LastSeenIP, "");
  EXPECT_TRUE(Is(db->GetDeviceByAccessToken(ctx_, "unknown").error(), sqlutil::ErrNoRows));

  // Only the token's hash is stored.
  std::string stored;
  // Scan returns an Error, which tests false on success. No WHERE is needed, as this database
  // holds a single device.
  ASSERT_FALSE(raw_->QueryRow(ctx_, "SELECT access_token FROM device_devices").Scan(stored));
  EXPECT_EQ(stored, storage::HashToken("token-a"));

  auto byID = db->GetDeviceByID(ctx_, "alice", "DEV1");
  ASSERT_TRUE(byID.ok());
  EXPECT_EQ(byID->DisplayName, "Phone");
  // Device IDs are scoped to a user: asking for DEV1 under another localpart finds nothing.
  EXPECT_TRUE(Is(db->GetDeviceByID(ctx_, "bob", "DEV1").error(), sqlutil::ErrNoRows));
}

TEST_P(DevicesTest, KnownDeviceIDReplacesTheDevice) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  MustCreate(*db, "alice", "DEV1", "old-token");
  // The second creation deletes the DEV1 row and inserts a new one in a single transaction, so one
  // row remains and the old token's hash goes with the old row.
  MustCreate(*db, "alice", "DEV1", "new-token");
  auto all = db->GetDevicesByLocalpart(ctx_, "alice");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE(Is(db->GetDeviceByAccessToken(ctx_, "old-token").error(), sqlutil::ErrNoRows));
  EXPECT_EQ(db->GetDeviceByAccessToken(ctx_, "new-token")->ID, "DEV1");
}

TEST_P(DevicesTest, GeneratedDeviceIDs) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  std::set<std::string> seen;
  // Six random bytes are 48 bits, and at 6 bits a character that makes the 8 characters checked
  // here.
  for (int i = 0; i < 5; ++i) {
    api::Device dev = MustCreate(*db, "alice", std::nullopt, "tok" + std::to_string(i));
    ASSERT_EQ(dev.ID.size(), 8u);
    EXPECT_EQ(dev.ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << dev.ID;
    seen.insert(dev.ID);
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST_P(DevicesTest, CreationRetriesATakenGeneratedID) {
  int calls = 0;
  // A generator that repeats itself makes every creation after the first collide on the user and
  // device ID. It captures calls by reference to count the attempts.
  auto db = MustOpen([&]() -> Result<std::string> {
    ++calls;
    return std::string("SAMEID");
  });
  ASSERT_TRUE(db);
  MustCreate(*db, "alice", std::nullopt, "tok1");
  EXPECT_EQ(calls, 1);
  auto again = db->CreateDevice(ctx_, "alice", std::nullopt, "tok2", std::nullopt, "", "");
  EXPECT_FALSE(again.ok());
  // One call for the first device plus the five attempts allowed for the second makes 6.
  EXPECT_EQ(calls, 6);  // five more attempts
  // Each failed attempt was its own transaction, so none of them left a row behind for tok2.
  EXPECT_TRUE(Is(db->GetDeviceByAccessToken(ctx_, "tok2").error(), sqlutil::ErrNoRows));

  const Error broken = NewError("no randomness");
  // An error from the generator itself is returned at once and unchanged, without using up further
  // attempts.
  auto failing = MustOpen([&]() -> Result<std::string> { return broken; });
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->CreateDevice(ctx_, "alice", std::nullopt, "tok3", std::nullopt, "", "").error(), broken);
}

TEST_P(DevicesTest, DeviceIDsAreUniquePerUserOnly) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  MustCreate(*db, "alice", "SHARED", "tok-a", "A's");
  MustCreate(*db, "bob", "SHARED", "tok-b", "B's");
  MustCreate(*db, "bob", "OTHER", "tok-c");
  // Looks up across users: both SHARED devices are found, the ID with no device is skipped without
  // an error, and bob's OTHER stays out.
  auto both = db->GetDevicesByID(ctx_, {"SHARED", "MISSING"});
  ASSERT_TRUE(both.ok()) << both.error();
  ASSERT_EQ(both->size(), 2u);
  std::set<std::string> users;
  for (const auto& d : *both) users.insert(d.UserID + "/" + d.DisplayName);
  EXPECT_EQ(users, (std::set<std::string>{"@alice:example.org/A's", "@bob:example.org/B's"}));
  EXPECT_TRUE(db->GetDevicesByID(ctx_, {"MISSING"})->empty());
  EXPECT_TRUE(db->GetDevicesByID(ctx_, {})->empty());
  EXPECT_TRUE(db->GetDevicesByLocalpart(ctx_, "nobody")->empty());
}

TEST_P(DevicesTest, SessionIDsNeverRepeatAmongLiveDevices) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  std::vector<int64_t> ids;
  for (const char* id : {"D1", "D2", "D3"})
    ids.push_back(MustCreate(*db, "alice", id, std::string("t") + id).SessionID);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);
  // The exact numbers are checked only on SQLite, where a new database counts from 1; on
  // PostgreSQL the order is enough.
  if (!pg()) {
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3}));
  }
  // With D1 gone two rows are left, so a number taken from the row count would be 2 + 1 = 3, which
  // D3 still holds on SQLite.
  ASSERT_FALSE(db->RemoveDevice(ctx_, "D1", "alice"));
  int64_t next = MustCreate(*db, "alice", "D4", "tD4").SessionID;
  EXPECT_GT(next, ids[2]);  // not the number of a device that still exists
  // A re-login with a known ID does not take a live device's number either.
  int64_t again = MustCreate(*db, "alice", "D2", "tD2b").SessionID;
  std::set<int64_t> live;
  // Adjacent literals join, so the second token is tD3. These are the tokens of the three live
  // devices D2, D3 and D4; D2 answers to the token of its second login.
  for (const char* tok : {"tD2b",
                          "t"
                          "D3",
                          "tD4"})
    live.insert(db->GetDeviceByAccessToken(ctx_, tok)->SessionID);
  EXPECT_EQ(live.size(), 3u);
  EXPECT_TRUE(live.count(again));
}

// The room server tells transactions apart by session ID: a new device never
// gets a number an earlier one had, not after the newest device is gone nor
// after a restart.
TEST_P(DevicesTest, SessionIDsNeverGoBack) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  for (const char* id : {"D1", "D2", "D3"}) MustCreate(*db, "alice", id, std::string("t") + id);
  int64_t newest = db->GetDeviceByAccessToken(ctx_, "tD3")->SessionID;
  // Removes the highest number: taking the highest remaining one plus one would hand out D3's
  // number again.
  ASSERT_FALSE(db->RemoveDevice(ctx_, "D3", "alice"));
  int64_t next = MustCreate(*db, "alice", "D4", "tD4").SessionID;
  EXPECT_GT(next, newest);
  // Empties the table before the second open, so the next number has to come from something that
  // outlives the device rows.
  ASSERT_TRUE(db->RemoveAllDevices(ctx_, "alice", "").ok());
  auto reopened = MustOpen();
  ASSERT_TRUE(reopened);
  EXPECT_GT(MustCreate(*reopened, "bob", "D1", "tb").SessionID, next);
}

// A file made before the counter existed: its devices keep their numbers
// and new devices come after the highest of them.
TEST_P(DevicesTest, ExistingDevicesKeepTheirSessionIDs) {
  // The planted rows hold hashes because the lookups below hash the token they are given before
  // searching for it.
  const std::string t1 = storage::HashToken("t1"), t2 = storage::HashToken("t2");
  std::vector<int64_t> old;
  if (pg()) {
    MustExec(
        "CREATE SEQUENCE device_session_id_seq START 1; CREATE TABLE device_devices (access_token TEXT NOT "
        "NULL PRIMARY KEY, session_id BIGINT NOT NULL DEFAULT nextval('device_session_id_seq'), device_id TEXT "
        "NOT NULL, localpart TEXT NOT NULL, created_ts BIGINT NOT NULL, display_name TEXT)");
    // Leaves session_id out, so the sequence numbers the rows 1 and 2 and stands at 2 when the
    // store opens.
    MustExec(
        fmt::format("INSERT INTO device_devices (access_token, device_id, localpart, created_ts) VALUES "
                    "('{}', 'A', 'alice', 1), ('{}', 'B', 'alice', 2)",
                    t1, t2));
    old = {1, 2};
  } else {
    MustExec(
        "CREATE TABLE device_devices (access_token TEXT PRIMARY KEY, session_id INTEGER, device_id TEXT, "
        "localpart TEXT, created_ts BIGINT, display_name TEXT, UNIQUE (localpart, device_id))");
    // The gap between 5 and 9 tells a counter that starts from the highest number apart from one
    // that counts rows.
    MustExec(
        fmt::format("INSERT INTO device_devices VALUES ('{}', 5, 'A', 'alice', 1, NULL), "
                    "('{}', 9, 'B', 'alice', 2, NULL)",
                    t1, t2));
    old = {5, 9};
  }
  auto db = MustOpen();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->GetDeviceByAccessToken(ctx_, "t1")->SessionID, old[0]);
  EXPECT_EQ(db->GetDeviceByAccessToken(ctx_, "t2")->SessionID, old[1]);
  // B holds the highest number and is removed first. The new device must still get 10 on SQLite (9
  // + 1) and 3 on PostgreSQL (2 + 1), not a number based on A, the row that remains.
  ASSERT_FALSE(db->RemoveDevice(ctx_, "B", "alice"));
  EXPECT_EQ(MustCreate(*db, "alice", "C", "t3").SessionID, old[1] + 1);
}

TEST_P(DevicesTest, ConcurrentCreationsGetDistinctSessionIDs) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  constexpr int kN = 8;
  // Each thread writes only its own element and the vector is not resized, so no lock is needed. A
  // failed creation leaves its element at 0.
  std::vector<int64_t> ids(kN, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      auto d = db->CreateDevice(ctx_, "alice", std::nullopt, "tok" + std::to_string(i), std::nullopt, "", "");
      if (d.ok()) ids[i] = d->SessionID;
    });
  }
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  std::set<int64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kN));
  // Catches a single failure, which the size check misses: seven real numbers and one 0 are still
  // eight distinct values.
  EXPECT_EQ(distinct.count(0), 0u);
}

TEST_P(DevicesTest, Removal) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  for (const char* id : {"A", "B", "C", "D"}) MustCreate(*db, "alice", id, std::string("tok") + id, "n");
  MustCreate(*db, "bob", "A", "bobA");

  // An ID that matches no device is passed over, and the other IDs in the list are still removed.
  Error err = db->RemoveDevices(ctx_, "alice", {"A", "NOPE"});
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(IDs(*db->GetDevicesByLocalpart(ctx_, "alice")), (std::set<std::string>{"B", "C", "D"}));
  EXPECT_TRUE(db->GetDeviceByAccessToken(ctx_, "bobA").ok());  // another user's device of the same ID stays

  auto removed = db->RemoveAllDevices(ctx_, "alice", "C");
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(IDs(*removed), (std::set<std::string>{"B", "D"}));
  // The removed devices come back as full rows read before the delete, with name and agent, unlike
  // the sparse result of a token lookup.
  for (const auto& d : *removed) {
    EXPECT_EQ(d.UserID, "@alice:example.org");
    EXPECT_EQ(d.DisplayName, "n");
    EXPECT_EQ(d.UserAgent, "agent/1");
  }
  EXPECT_EQ(IDs(*db->GetDevicesByLocalpart(ctx_, "alice")), (std::set<std::string>{"C"}));

  removed = db->RemoveAllDevices(ctx_, "alice", "");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(IDs(*removed), (std::set<std::string>{"C"}));
  EXPECT_TRUE(db->GetDevicesByLocalpart(ctx_, "alice")->empty());
  EXPECT_TRUE(db->RemoveAllDevices(ctx_, "alice", "")->empty());
  // Removing a device that does not exist succeeds, so a removal can be repeated.
  EXPECT_FALSE(db->RemoveDevice(ctx_, "GONE", "alice"));
}

// Tokens are looked up before each removal, so a lookup served from memory
// would still resolve them.
TEST_P(DevicesTest, RemovedTokensStopResolvingAfterLookups) {
  // One way of removing devices, with the tokens it must invalidate; tokens not listed in gone
  // must keep resolving.
  struct Case {
    const char* name;
    std::function<Error(Database&)> remove;
    std::set<std::string> gone;  // tokens of alice's devices A, B, C and bob's A
  };
  std::vector<Case> cases = {
      {"RemoveDevice", [&](Database& db) { return db.RemoveDevice(ctx_, "A", "alice"); }, {"tA"}},
      {"RemoveDevices",
       [&](Database& db) {
         return db.RemoveDevices(ctx_, "alice", {"A", "B"});
       },
       {"tA", "tB"}},
      {"RemoveAllDevices", [&](Database& db) { return db.RemoveAllDevices(ctx_, "alice", "C").error(); }, {"tA", "tB"}},
      {"replaced by a login with its ID",
       [&](Database& db) { return db.CreateDevice(ctx_, "alice", "B", "tB2", std::nullopt, "", "").error(); },
       {"tB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store per case starts with an empty token cache, but the database is shared between
    // the cases, so the rows of the previous one are deleted by hand.
    auto db = MustOpen();
    ASSERT_TRUE(db);
    MustExec("DELETE FROM device_devices");
    for (const char* id : {"A", "B", "C"}) MustCreate(*db, "alice", id, std::string("t") + id);
    MustCreate(*db, "bob", "A", "bobA");
    // Puts the four tokens into the store's cache, so that the checks after the removal would
    // notice entries left there.
    for (const char* tok : {"tA", "tB", "tC", "bobA"}) ASSERT_TRUE(db->GetDeviceByAccessToken(ctx_, tok).ok()) << tok;
    Error err = c.remove(*db);
    ASSERT_FALSE(err) << err;
    for (const char* tok : {"tA", "tB", "tC", "bobA"}) {
      auto dev = db->GetDeviceByAccessToken(ctx_, tok);
      // Checks both directions: a token in gone must fail and any other must resolve. For
      // RemoveDevice, tA fails while bobA, the same device ID under another user, still works.
      EXPECT_EQ(!dev.ok(), c.gone.count(tok) == 1) << tok;
    }
  }
}

// A lookup that read the store before a removal committed must not keep
// its answer in memory.
TEST(TokenCacheTest, LookupRacingARemovalStoresNothing) {
  shared::TokenCache cache;
  uint64_t before = cache.Generation();
  cache.Invalidate();
  // The generation was read before Invalidate, so this Put is out of date and is dropped. With the
  // current generation the same entry is kept.
  cache.Put("h", {1, "DEV", "alice"}, before);
  EXPECT_FALSE(cache.Get("h"));
  cache.Put("h", {1, "DEV", "alice"}, cache.Generation());
  ASSERT_TRUE(cache.Get("h"));
  EXPECT_EQ(cache.Get("h")->deviceID, "DEV");
  cache.Invalidate();
  EXPECT_FALSE(cache.Get("h"));
}

TEST_P(DevicesTest, UpdatesAndLastSeen) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  MustCreate(*db, "alice", "DEV", "tok");
  EXPECT_EQ(db->GetDeviceByID(ctx_, "alice", "DEV")->DisplayName, "");  // NULL reads as empty

  ASSERT_FALSE(db->UpdateDevice(ctx_, "alice", "DEV", "Laptop"));
  EXPECT_EQ(db->GetDeviceByID(ctx_, "alice", "DEV")->DisplayName, "Laptop");
  ASSERT_FALSE(db->UpdateDevice(ctx_, "alice", "DEV", std::nullopt));  // no name: left as it is
  EXPECT_EQ(db->GetDeviceByID(ctx_, "alice", "DEV")->DisplayName, "Laptop");
  // An empty string is a name like any other and overwrites the old one, unlike nullopt, which
  // leaves the name alone.
  ASSERT_FALSE(db->UpdateDevice(ctx_, "alice", "DEV", ""));
  EXPECT_EQ(db->GetDeviceByID(ctx_, "alice", "DEV")->DisplayName, "");
  // An update that matches no row is not an error; the same holds for the last-seen update at the
  // end.
  ASSERT_FALSE(db->UpdateDevice(ctx_, "alice", "NOPE", "x"));

  int64_t before = NowMS();
  ASSERT_FALSE(db->UpdateDeviceLastSeen(ctx_, "alice", "DEV", "192.0.2.7"));
  auto devs = db->GetDevicesByLocalpart(ctx_, "alice");
  ASSERT_EQ(devs->size(), 1u);
  EXPECT_GE((*devs)[0].LastSeenTS, before);
  // The clock is read again here, after the update, so the stored time is bounded from both sides.
  EXPECT_LE((*devs)[0].LastSeenTS, NowMS());
  EXPECT_EQ((*devs)[0].LastSeenIP, "192.0.2.7");
  ASSERT_FALSE(db->UpdateDeviceLastSeen(ctx_, "alice", "NOPE", "x"));
}

TEST_P(DevicesTest, ReopeningKeepsDevices) {
  auto db = MustOpen();
  ASSERT_TRUE(db);
  MustCreate(*db, "alice", "DEV", "tok");
  // Opening runs the schema and migrations over a database that already has them. The second
  // store's cache is empty, so the token has to be found in the table.
  auto again = MustOpen();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->GetDeviceByAccessToken(ctx_, "tok").ok());
}

TEST_P(DevicesTest, OldTableGainsLastSeenColumns) {
  if (pg()) {
    MustExec(
        "CREATE SEQUENCE device_session_id_seq START 1; CREATE TABLE device_devices (access_token TEXT NOT "
        "NULL PRIMARY KEY, session_id BIGINT NOT NULL DEFAULT nextval('device_session_id_seq'), device_id TEXT "
        "NOT NULL, localpart TEXT NOT NULL, created_ts BIGINT NOT NULL, display_name TEXT)");
  } else {
    MustExec(
        "CREATE TABLE device_devices (access_token TEXT PRIMARY KEY, session_id INTEGER, device_id TEXT, "
        "localpart TEXT, created_ts BIGINT, display_name TEXT, UNIQUE (localpart, device_id))");
  }
  // The six values follow the column order shared by both old tables. The token is not a hash,
  // which does not matter here because the row is read by user and not by token.
  MustExec("INSERT INTO device_devices VALUES ('t', 1, 'OLD', 'alice', 1234, 'Old phone')");
  auto db = MustOpen();
  ASSERT_TRUE(db);
  auto devs = db->GetDevicesByLocalpart(ctx_, "alice");
  ASSERT_TRUE(devs.ok()) << devs.error();
  ASSERT_EQ(devs->size(), 1u);
  const api::Device& d = (*devs)[0];
  EXPECT_EQ(d.ID, "OLD");
  EXPECT_EQ(d.DisplayName, "Old phone");
  EXPECT_EQ(d.LastSeenIP, "");
  EXPECT_EQ(d.UserAgent, "");
  // The engines fill the new last-seen column of old rows differently: PostgreSQL with the time of
  // the migration, SQLite with the row's created_ts.
  if (pg()) {
    EXPECT_GT(d.LastSeenTS, 1234);  // the time of the upgrade
  } else {
    EXPECT_EQ(d.LastSeenTS, 1234);  // the creation time
  }
  // New devices must also fit the upgraded table, whose added columns the insert fills.
  MustCreate(*db, "alice", "NEW", "tok-new");
  EXPECT_EQ(db->GetDevicesByLocalpart(ctx_, "alice")->size(), 2u);
}

// TEST_P bodies run only for the parameters their suite is instantiated with; the plain
// TokenCacheTest does not depend on this.
KV_ENGINE_SUITE(DevicesTest);

}  // namespace
}  // namespace korvalin::userapi::devices
