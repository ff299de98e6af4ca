#include "keyserver/storage/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/sqlutil/fixture_test.h"
#include "keyserver/internal/fakes_test.h"

namespace korvalin::keyserver::storage {
namespace {

using korvalin::testing::Engine;
using sqlutil::testing::OptionsFor;

api::DeviceMessage Key(const std::string& user, const std::string& device, std::optional<std::string> keyJSON,
                       int64_t streamID = 0, const std::string& name = "") {
  api::DeviceMessage m;
  m.UserID = user;
  m.DeviceID = device;
  m.KeyJSON = std::move(keyJSON);
  m.StreamID = streamID;
  m.DisplayName = name;
  return m;
}

std::set<std::string> Set(std::vector<std::string> v) { return {v.begin(), v.end()}; }

class KeyStoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "keys");
    ASSERT_FALSE(dsn_.empty());
    auto db = NewDatabase(OptionsFor(dsn_));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
  }
  // The stream IDs the store hands out, in list order.
  std::vector<int64_t> StoreLocal(std::vector<api::DeviceMessage> keys) {
    Error err = db_->StoreLocalDeviceKeys(ctx_, keys);
    EXPECT_FALSE(err) << err;
    std::vector<int64_t> ids;
    for (const auto& k : keys) ids.push_back(k.StreamID);
    return ids;
  }
  api::DeviceMessage Stored(const std::string& user, const std::string& device) {
    std::vector<api::DeviceMessage> probe{Key(user, device, std::nullopt)};
    Error err = db_->DeviceKeysJSON(ctx_, probe);
    EXPECT_FALSE(err) << err;
    return probe[0];
  }
  std::set<std::string> DevicesWithKeys(const std::string& user, std::vector<std::string> ids = {}) {
    auto got = db_->DeviceKeysForUser(ctx_, user, ids);
    EXPECT_TRUE(got.ok()) << got.error();
    std::set<std::string> out;
    if (got.ok()) {
      for (const auto& k : *got) out.insert(k.DeviceID);
    }
    return out;
  }
  int64_t RawCount(const std::string& sql) {
    auto raw = sqlutil::Open(OptionsFor(dsn_));
    EXPECT_TRUE(raw.ok());
    int64_t n = -1;
    Error err = (*raw)->QueryRow(ctx_, sql).Scan(n);
    EXPECT_FALSE(err) << err;
    return n;
  }

  Context ctx_ = Context::Background();
  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<Database> db_;
};

TEST_P(KeyStoreTest, StreamIDsCountFromEachUsersHighest) {
  const std::string alice = "@alice:a", bob = "@bob:a";
  EXPECT_EQ(StoreLocal({Key(alice, "A1", "{}")}), (std::vector<int64_t>{1}));
  // Stream IDs given by the caller are ignored.
  EXPECT_EQ(StoreLocal({Key(alice, "A1", "{}", 99), Key(alice, "A2", "{}"), Key(alice, "A3", "{}")}),
            (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(StoreLocal({Key(alice, "A1", "{}"), Key(bob, "B1", "{}"), Key(alice, "A2", "{}"), Key(bob, "B1", "{}")}),
            (std::vector<int64_t>{5, 1, 6, 2}));
  EXPECT_EQ(Stored(alice, "A2").StreamID, 6);
}

TEST_P(KeyStoreTest, UpsertKeepsOneRowWithItsFirstTime) {
  const std::string alice = "@alice:a";
  StoreLocal({Key(alice, "A1", "first", 0, "Phone")});
  auto raw = sqlutil::Open(OptionsFor(dsn_));
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE((*raw)->Exec(ctx_, "UPDATE keyserver_device_keys SET ts_added_secs = 7").ok());
  StoreLocal({Key(alice, "A1", "second", 0, "Tablet")});
  api::DeviceMessage got = Stored(alice, "A1");
  EXPECT_EQ(got.KeyJSON, "second");
  EXPECT_EQ(got.DisplayName, "Tablet");
  EXPECT_EQ(got.StreamID, 2);
  EXPECT_EQ(RawCount("SELECT COUNT(*) FROM keyserver_device_keys"), 1);
  EXPECT_EQ(RawCount("SELECT ts_added_secs FROM keyserver_device_keys"), 7);
}

TEST_P(KeyStoreTest, DeviceWithEmptyKeysKeepsItsRow) {
  const std::string alice = "@alice:a";
  StoreLocal({Key(alice, "A1", std::nullopt), Key(alice, "A2", R"({"k":1})")});
  // Counted for the next stream ID and for previous IDs...
  EXPECT_EQ(StoreLocal({Key(alice, "A3", "{}")}), (std::vector<int64_t>{3}));
  auto exists = db_->PrevIDsExists(ctx_, alice, {1});
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
  // ...but never listed as a device with keys.
  EXPECT_EQ(DevicesWithKeys(alice), (std::set<std::string>{"A2", "A3"}));
  api::DeviceMessage a1 = Stored(alice, "A1");
  ASSERT_TRUE(a1.KeyJSON.has_value());
  EXPECT_EQ(*a1.KeyJSON, "");
  EXPECT_EQ(a1.StreamID, 1);
}

// A device created again under its ID, or deleted, has a new Olm account or
// none: keys of the old one could be claimed but never decrypted, and would
// collide with the new account's key IDs.
TEST_P(KeyStoreTest, DeviceWithoutKeysLosesItsOneTimeKeys) {
  const std::string alice = "@alice:a";
  for (const char* device : {"A1", "A2", "A3"}) {
    ASSERT_TRUE(db_->StoreOneTimeKeys(ctx_, {alice, device, {{"signed_curve25519:AAAAAQ", "{}"}}}).ok());
  }
  StoreLocal({Key(alice, "A1", std::nullopt), Key(alice, "A2", R"({"k":1})"), Key(alice, "A3", "")});
  for (auto [device, want] : {std::pair{"A1", 0}, {"A2", 1}, {"A3", 0}}) {
    auto counts = db_->OneTimeKeysCount(ctx_, alice, device);
    ASSERT_TRUE(counts.ok()) << counts.error();
    EXPECT_EQ(counts->KeyCount["signed_curve25519"], want) << device;
  }
}

TEST_P(KeyStoreTest, DeviceKeysForUserAndDeviceKeysJSON) {
  const std::string alice = "@alice:a";
  StoreLocal({Key(alice, "A1", "{1}", 0, "One"), Key(alice, "A2", "{2}")});
  EXPECT_EQ(DevicesWithKeys(alice, {"A2", "NOPE"}), (std::set<std::string>{"A2"}));
  EXPECT_EQ(DevicesWithKeys(alice), (std::set<std::string>{"A1", "A2"}));
  EXPECT_TRUE(DevicesWithKeys("@nobody:a").empty());

  std::vector<api::DeviceMessage> probe{Key(alice, "NOPE", std::nullopt, 9, "kept"), Key(alice, "A1", std::nullopt)};
  ASSERT_FALSE(db_->DeviceKeysJSON(ctx_, probe));
  ASSERT_TRUE(probe[0].KeyJSON.has_value());
  EXPECT_EQ(*probe[0].KeyJSON, "");
  EXPECT_EQ(probe[0].StreamID, 0);
  EXPECT_EQ(probe[0].DisplayName, "kept");
  EXPECT_EQ(probe[1].KeyJSON, "{1}");
  EXPECT_EQ(probe[1].StreamID, 1);
  EXPECT_EQ(probe[1].DisplayName, "One");
}

TEST_P(KeyStoreTest, PrevIDsExistsCountsDevices) {
  const std::string bob = "@bob:remote";
  ASSERT_FALSE(db_->StoreRemoteDeviceKeys(
      ctx_, {Key(bob, "B1", "{}", 4), Key(bob, "B2", "{}", 7), Key(bob, "B3", "{}", 7)}, {}));
  struct Case {
    std::vector<int64_t> ids;
    bool want;
  } cases[] = {
      {{}, true},
      {{4}, true},
      {{4, 9}, false},
      // Two devices carry 7: one listed ID counts twice.
      {{7}, false},
      {{7, 7}, true},
  };
  for (const auto& c : cases) {
    auto got = db_->PrevIDsExists(ctx_, bob, c.ids);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want) << ::testing::PrintToString(c.ids);
  }
}

TEST_P(KeyStoreTest, StoreRemoteDeviceKeysReplacesClearedUsersOnly) {
  const std::string bob = "@bob:remote", carol = "@carol:remote";
  ASSERT_FALSE(db_->StoreRemoteDeviceKeys(
      ctx_, {Key(bob, "B1", "{}", 3), Key(bob, "B2", "{}", 3), Key(carol, "C1", "{}", 1)}, {}));
  // Without a user to clear: adds or replaces only.
  ASSERT_FALSE(db_->StoreRemoteDeviceKeys(ctx_, {Key(bob, "B3", "{}", 4)}, {}));
  EXPECT_EQ(DevicesWithKeys(bob), (std::set<std::string>{"B1", "B2", "B3"}));
  // With one: exactly the new list remains, with its stream ID.
  ASSERT_FALSE(db_->StoreRemoteDeviceKeys(ctx_, {Key(bob, "B2", "{new}", 10)}, {bob}));
  EXPECT_EQ(DevicesWithKeys(bob), (std::set<std::string>{"B2"}));
  EXPECT_EQ(Stored(bob, "B2").StreamID, 10);
  EXPECT_EQ(Stored(bob, "B2").KeyJSON, "{new}");
  EXPECT_EQ(DevicesWithKeys(carol), (std::set<std::string>{"C1"}));
}

TEST_P(KeyStoreTest, OneTimeKeyCountsAndReplacement) {
  api::OneTimeKeys keys{"@alice:a", "A1", {{"curve:k1", R"({"key":"1"})"}, {"curve:k2", "{}"}, {"signed:k3", "{}"}}};
  auto counts = db_->StoreOneTimeKeys(ctx_, keys);
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->UserID, "@alice:a");
  EXPECT_EQ(counts->DeviceID, "A1");
  EXPECT_EQ(counts->KeyCount, (std::map<std::string, int64_t>{{"curve", 2}, {"signed", 1}}));

  counts = db_->StoreOneTimeKeys(ctx_, {"@alice:a", "A1", {{"curve:k1", R"({"key":"again"})"}}});
  ASSERT_TRUE(counts.ok()) << counts.error();
  EXPECT_EQ(counts->KeyCount, (std::map<std::string, int64_t>{{"curve", 2}, {"signed", 1}}));
  auto existing = db_->ExistingOneTimeKeys(ctx_, "@alice:a", "A1", {"curve:k1", "curve:none", "signed:k3"});
  ASSERT_TRUE(existing.ok()) << existing.error();
  EXPECT_EQ(*existing, (std::map<std::string, std::string>{{"curve:k1", R"({"key":"again"})"}, {"signed:k3", "{}"}}));

  auto none = db_->OneTimeKeysCount(ctx_, "@alice:a", "OTHER");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->KeyCount.empty());
}

TEST_P(KeyStoreTest, OneTimeKeyNamesSplitAtTheirFirstTwoColons) {
  // A third piece is dropped, so the name as given is not found again; a
  // name without a colon is kept under an empty key ID.
  ASSERT_TRUE(db_->StoreOneTimeKeys(ctx_, {"@alice:a", "A1", {{"alg:id:extra", "{}"}, {"bare", "{}"}}}).ok());
  auto existing = db_->ExistingOneTimeKeys(ctx_, "@alice:a", "A1", {"alg:id:extra", "alg:id", "bare:"});
  ASSERT_TRUE(existing.ok());
  EXPECT_EQ(Set([&] {
              std::vector<std::string> names;
              for (const auto& [n, _] : *existing) names.push_back(n);
              return names;
            }()),
            (std::set<std::string>{"alg:id", "bare:"}));
}

TEST_P(KeyStoreTest, ClaimsNeverHandOutAKeyTwice) {
  ASSERT_TRUE(db_->StoreOneTimeKeys(ctx_, {"@alice:a", "A1", {{"curve:k1", "1"}, {"curve:k2", "2"}}}).ok());
  ASSERT_TRUE(db_->StoreOneTimeKeys(ctx_, {"@alice:a", "A2", {{"other:k", "3"}}}).ok());
  std::map<std::string, std::map<std::string, std::string>> wanted{{"@alice:a", {{"A1", "curve"}, {"A2", "curve"}}}};
  std::set<std::string> seen;
  for (int round = 0; round < 3; ++round) {
    std::vector<api::OneTimeKeys> claimed;
    ASSERT_FALSE(db_->ClaimKeys(ctx_, wanted, claimed));
    if (round == 2) {
      EXPECT_TRUE(claimed.empty());
      break;
    }
    // A2 has no key of the algorithm: one record, one key deleted.
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].DeviceID, "A1");
    ASSERT_EQ(claimed[0].KeyJSON.size(), 1u);
    EXPECT_TRUE(seen.insert(claimed[0].KeyJSON.begin()->first).second);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"curve:k1", "curve:k2"}));
  auto counts = db_->OneTimeKeysCount(ctx_, "@alice:a", "A2");
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->KeyCount, (std::map<std::string, int64_t>{{"other", 1}}));
}

TEST_P(KeyStoreTest, ConcurrentClaimsShareNoKey) {
  constexpr int kKeys = 40;
  api::OneTimeKeys keys{"@alice:a", "A1", {}};
  for (int i = 0; i < kKeys; ++i) keys.KeyJSON["curve:k" + std::to_string(i)] = std::to_string(i);
  ASSERT_TRUE(db_->StoreOneTimeKeys(ctx_, keys).ok());
  std::mutex mu;
  std::vector<std::string> handedOut;
  std::vector<std::thread> claimers;
  for (int t = 0; t < 4; ++t) {
    claimers.emplace_back([&] {
      for (int i = 0; i < kKeys / 4 + 2; ++i) {
        std::vector<api::OneTimeKeys> claimed;
        Error err = db_->ClaimKeys(ctx_, {{"@alice:a", {{"A1", "curve"}}}}, claimed);
        EXPECT_FALSE(err) << err;
        std::lock_guard<std::mutex> g(mu);
        for (const auto& c : claimed) handedOut.push_back(c.KeyJSON.begin()->first);
      }
    });
  }
  for (auto& t : claimers) t.join();
  EXPECT_EQ(handedOut.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(Set(handedOut).size(), static_cast<size_t>(kKeys));
}

TEST_P(KeyStoreTest, ConcurrentUploadsOfOneUserGetDistinctStreamIDs) {
  std::mutex mu;
  std::vector<int64_t> ids;
  std::vector<std::thread> uploaders;
  for (int t = 0; t < 4; ++t) {
    uploaders.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::vector<api::DeviceMessage> keys{Key("@alice:a", "D" + std::to_string(t), "{}")};
        Error err = db_->StoreLocalDeviceKeys(ctx_, keys);
        EXPECT_FALSE(err) << err;
        std::lock_guard<std::mutex> g(mu);
        ids.push_back(keys[0].StreamID);
      }
    });
  }
  for (auto& t : uploaders) t.join();
  std::sort(ids.begin(), ids.end());
  std::vector<int64_t> want(20);
  for (int i = 0; i < 20; ++i) want[i] = i + 1;
  EXPECT_EQ(ids, want);
}

TEST_P(KeyStoreTest, KeyChangesBetweenOffsets) {
  ASSERT_FALSE(db_->StoreKeyChange(ctx_, 0, 3, "@alice:a"));
  ASSERT_FALSE(db_->StoreKeyChange(ctx_, 0, 7, "@alice:a"));
  ASSERT_FALSE(db_->StoreKeyChange(ctx_, 0, 5, "@bob:a"));
  ASSERT_FALSE(db_->StoreKeyChange(ctx_, 1, 9, "@carol:a"));
  struct Case {
    int64_t from, to;
    std::set<std::string> users;
    int64_t latest;
  } cases[] = {
      {2, -1, {"@alice:a", "@bob:a"}, 7},
      {5, -1, {"@alice:a"}, 7},
      {7, -1, {}, 7},
      {2, 4, {"@alice:a"}, 3},
      {2, -2, {}, 2},
  };
  for (const auto& c : cases) {
    auto got = db_->KeyChanges(ctx_, 0, c.from, c.to);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(Set(got->UserIDs), c.users) << c.from << ".." << c.to;
    EXPECT_EQ(got->UserIDs.size(), c.users.size()) << "each user once";
    EXPECT_EQ(got->LatestOffset, c.latest) << c.from << ".." << c.to;
  }
  // The same position again keeps only the second user.
  ASSERT_FALSE(db_->StoreKeyChange(ctx_, 0, 5, "@dave:a"));
  auto got = db_->KeyChanges(ctx_, 0, 4, 6);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->UserIDs, (std::vector<std::string>{"@dave:a"}));
}

TEST_P(KeyStoreTest, StaleDeviceListsByServer) {
  for (const auto& u : {"@a1:r1", "@a2:r1", "@b1:r2", "@c1:r3"}) ASSERT_FALSE(db_->MarkDeviceListStale(ctx_, u, true));
  ASSERT_FALSE(db_->MarkDeviceListStale(ctx_, "@a2:r1", false));
  auto got = db_->StaleDeviceLists(ctx_, {"r2", "r1"});
  ASSERT_TRUE(got.ok());
  // Server by server in the order asked.
  EXPECT_EQ(*got, (std::vector<std::string>{"@b1:r2", "@a1:r1"}));
  got = db_->StaleDeviceLists(ctx_, {});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Set(*got), (std::set<std::string>{"@a1:r1", "@b1:r2", "@c1:r3"}));
  EXPECT_TRUE(db_->MarkDeviceListStale(ctx_, "not-a-user", true));
  EXPECT_EQ(RawCount("SELECT COUNT(*) FROM keyserver_stale_device_lists"), 4);
}

TEST_P(KeyStoreTest, ReopeningKeepsRows) {
  StoreLocal({Key("@alice:a", "A1", "{}")});
  auto again = NewDatabase(OptionsFor(dsn_));
  ASSERT_TRUE(again.ok()) << again.error();
  std::vector<api::DeviceMessage> keys{Key("@alice:a", "A2", "{}")};
  ASSERT_FALSE((*again)->StoreLocalDeviceKeys(ctx_, keys));
  EXPECT_EQ(keys[0].StreamID, 2);
}

KV_ENGINE_SUITE(KeyStoreTest);

TEST(NewDatabaseTest, OnlyAFileColonPrefixSelectsSQLite) {
  korvalin::testing::TempDir dir;
  EXPECT_TRUE(NewDatabase(OptionsFor("file:" + dir.File("keys.db"))).ok());
  // Anything else goes to PostgreSQL, where these are no server.
  for (const std::string& dsn : {std::string("file"), "FILE:" + dir.File("keys.db")}) {
    EXPECT_FALSE(NewDatabase(OptionsFor(dsn)).ok()) << dsn;
  }
}

}  // namespace
}  // namespace korvalin::keyserver::storage
