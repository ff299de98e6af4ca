/*
 * Wraps or replaces what surrounds the key server so that a test can script failures and look at
 * the traffic afterwards. The store wrapper counts a call and decides whether it fails before
 * passing it on to a real database, while the federation client and the producer note a call first
 * and then pick its result. Each of the three guards its state with its own mutex, because the
 * code under test may call it from several tasks. Tests should script them through Fail, Set and
 * FailNext, which take that mutex, once such tasks are running.
 */
#pragma once
// What the key server's tests run it with: a store on either engine that
// can be made to fail, a clock moved by hand, a federation client and a
// user API that answer what the test sets, and a producer that records.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"
#include "keyserver/internal/fake_userapi_test.h"
#include "keyserver/internal/fedclient.h"
#include "keyserver/producers/keychange.h"
#include "keyserver/storage/storage.h"
#include "tests/testutil/testutil.h"

namespace korvalin::keyserver::testing {

using korvalin::testing::Engine;

inline std::shared_ptr<storage::Database> MustOpenStore(Engine engine, const korvalin::testing::TempDir& dir) {
  auto db = storage::NewDatabase(sqlutil::testing::OptionsFor(korvalin::testing::NewDatabase(engine, dir, "keys")));
  EXPECT_TRUE(db.ok()) << db.error();
  // A failed open is recorded as a test failure but does not stop the test, so the caller gets a
  // null pointer and has to expect it.
  return db.ok() ? *db : nullptr;
}

// A store whose operations fail while their counter is above zero (each
// failure takes one off; -1 fails for ever).
class FailingStore final : public storage::Database {
 public:
  explicit FailingStore(std::shared_ptr<storage::Database> db) : db_(std::move(db)) {}

  // The key is the method's name exactly as that method passes it to check; a misspelt name is
  // stored but never matched.
  std::map<std::string, int> fail;  // operation name -> failures to give
  // Counts attempts, including those that were made to fail.
  std::map<std::string, int> calls;

  Error ClaimKeys(Context ctx, const std::map<std::string, std::map<std::string, std::string>>& wanted,
                  std::vector<api::OneTimeKeys>& claimed) override {
    // A scripted failure returns here, before the real store is touched, so a failed operation
    // leaves no change behind. The other operations follow the same pattern.
    KV_TRY(check("ClaimKeys"));
    return db_->ClaimKeys(ctx, wanted, claimed);
  }
  Result<std::vector<api::DeviceMessage>> DeviceKeysForUser(Context ctx, const std::string& userID,
                                                            const std::vector<std::string>& deviceIDs) override {
    KV_TRY(check("DeviceKeysForUser"));
    return db_->DeviceKeysForUser(ctx, userID, deviceIDs);
  }
  Error DeviceKeysJSON(Context ctx, std::vector<api::DeviceMessage>& keys) override {
    KV_TRY(check("DeviceKeysJSON"));
    return db_->DeviceKeysJSON(ctx, keys);
  }
  Result<std::map<std::string, std::string>> ExistingOneTimeKeys(Context ctx, const std::string& userID,
                                                                 const std::string& deviceID,
                                                                 const std::vector<std::string>& names) override {
    KV_TRY(check("ExistingOneTimeKeys"));
    return db_->ExistingOneTimeKeys(ctx, userID, deviceID, names);
  }
  Result<storage::KeyChanges> KeyChanges(Context ctx, int32_t partition, int64_t from, int64_t to) override {
    KV_TRY(check("KeyChanges"));
    return db_->KeyChanges(ctx, partition, from, to);
  }
  Error MarkDeviceListStale(Context ctx, const std::string& userID, bool isStale) override {
    KV_TRY(check("MarkDeviceListStale"));
    return db_->MarkDeviceListStale(ctx, userID, isStale);
  }
  Result<api::OneTimeKeysCount> OneTimeKeysCount(Context ctx, const std::string& userID,
                                                 const std::string& deviceID) override {
    KV_TRY(check("OneTimeKeysCount"));
    return db_->OneTimeKeysCount(ctx, userID, deviceID);
  }
  Result<bool> PrevIDsExists(Context ctx, const std::string& userID, const std::vector<int64_t>& prevIDs) override {
    KV_TRY(check("PrevIDsExists"));
    return db_->PrevIDsExists(ctx, userID, prevIDs);
  }
  Result<std::vector<std::string>> StaleDeviceLists(Context ctx,
                                                    const std::vector<hollowmere::ServerName>& domains) override {
    KV_TRY(check("StaleDeviceLists"));
    return db_->StaleDeviceLists(ctx, domains);
  }
  Error StoreKeyChange(Context ctx, int32_t partition, int64_t offset, const std::string& userID) override {
    KV_TRY(check("StoreKeyChange"));
    return db_->StoreKeyChange(ctx, partition, offset, userID);
  }
  Error StoreLocalDeviceKeys(Context ctx, std::vector<api::DeviceMessage>& keys) override {
    KV_TRY(check("StoreLocalDeviceKeys"));
    return db_->StoreLocalDeviceKeys(ctx, keys);
  }
  Result<api::OneTimeKeysCount> StoreOneTimeKeys(Context ctx, const api::OneTimeKeys& keys) override {
    KV_TRY(check("StoreOneTimeKeys"));
    return db_->StoreOneTimeKeys(ctx, keys);
  }
  Error StoreRemoteDeviceKeys(Context ctx, const std::vector<api::DeviceMessage>& keys,
                              const std::vector<std::string>& clearUserIDs) override {
    KV_TRY(check("StoreRemoteDeviceKeys"));
    return db_->StoreRemoteDeviceKeys(ctx, keys, clearUserIDs);
  }

  // Gives 0 for an operation that has not been called, since the lookup creates the entry.
  int Calls(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    return calls[op];
  }
  // Replaces what was left of an earlier setting rather than adding to it; 0 makes the operation
  // work again.
  void Fail(const std::string& op, int times) {
    std::lock_guard<std::mutex> g(mu_);
    fail[op] = times;
  }

 private:
  // The lock is let go on return, before the caller goes on to the real store, so it never
  // serialises the database work itself.
  Error check(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    ++calls[op];
    // A name that was never set gets a new entry of 0, which means success.
    int& n = fail[op];
    if (n == 0) return {};
    // After Fail("KeyChanges", 2) two calls fail, taking n to 1 and then 0, and the third goes
    // through. A negative n is not counted down and so never reaches 0.
    if (n > 0) --n;
    return Errorf("{} failed: disk on fire", op);
  }
  std::shared_ptr<storage::Database> db_;
  std::mutex mu_;
};

using clocks::testing::FakeClock;

// Answers from what the test sets, per server; records every call.
class FakeFederationClient final : public internal::FederationClient {
 public:
  // Each list is in call order, but nothing records how calls of different kinds were interleaved.
  struct Calls {
    std::vector<std::pair<hollowmere::ServerName, std::string>> devices;
    std::vector<std::pair<hollowmere::ServerName, std::map<std::string, std::vector<std::string>>>> queries;
    std::vector<std::pair<hollowmere::ServerName, std::map<std::string, std::map<std::string, std::string>>>> claims;
  };

  // user ID -> answer or failure
  std::map<std::string, Result<hollowmere::RespUserDevices>> userDevices;
  // Keyed by server alone: the same answer comes back whichever users the call asked for.
  std::map<hollowmere::ServerName, Result<hollowmere::RespQueryKeys>> queryAnswers;
  std::map<hollowmere::ServerName, Result<hollowmere::RespClaimKeys>> claimAnswers;

  Result<hollowmere::RespUserDevices> GetUserDevices(Context ctx, const hollowmere::ServerName& s,
                                                     const std::string& userID) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.devices.emplace_back(s, userID);
    // Wakes AwaitDeviceFetches. The waiter needs mu_ to go on, so it does so only after this call
    // has picked its answer.
    changed_.notify_all();
    // Checked after the call is recorded, so a call made with an ended context still shows up in
    // Recorded.
    if (ctx.Err()) return ctx.Err();
    auto it = userDevices.find(userID);
    if (it == userDevices.end()) return NewError("no such user");
    return it->second;
  }
  Result<hollowmere::RespQueryKeys> QueryKeys(Context ctx, const hollowmere::ServerName& s,
                                              const std::map<std::string, std::vector<std::string>>& keys) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.queries.emplace_back(s, keys);
    if (ctx.Err()) return ctx.Err();
    auto it = queryAnswers.find(s);
    // A server without a scripted answer behaves like one that is down, so tests need to set up
    // only the servers that reply.
    if (it == queryAnswers.end()) return NewError("server unreachable");
    return it->second;
  }
  Result<hollowmere::RespClaimKeys> ClaimKeys(
      Context ctx, const hollowmere::ServerName& s,
      const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.claims.emplace_back(s, oneTimeKeys);
    if (ctx.Err()) return ctx.Err();
    auto it = claimAnswers.find(s);
    if (it == claimAnswers.end()) return NewError("server unreachable");
    return it->second;
  }

  // Returns a copy, which later calls do not change.
  Calls Recorded() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Blocks until n device list fetches have been made.
  void AwaitDeviceFetches(size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    // Counts all fetches since the object was made, not since this wait began, and has no
    // time-out: if fewer than n are ever made, the test hangs.
    changed_.wait(g, [&] { return calls_.devices.size() >= n; });
  }
  // Runs f with mu_ held, so that answers can change while calls are under way. f may assign the
  // answer maps but must not call methods that lock mu_ again, as the mutex is not recursive.
  void Set(std::function<void(FakeFederationClient&)> f) {
    std::lock_guard<std::mutex> g(mu_);
    f(*this);
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Calls calls_;
};

// Keeps every list it is handed.
class RecordingProducer final : public producers::KeyChangeProducer {
 public:
  // The list is kept even when the call then reports failure, so Messages and Batches include
  // failed attempts.
  Error ProduceKeyChanges(const std::vector<api::DeviceMessage>& keys) override {
    std::lock_guard<std::mutex> g(mu_);
    batches_.push_back(keys);
    // After FailNext(2) the counter is seen as 2 and 1, which fail, then as 0, which succeeds;
    // below zero it goes on succeeding.
    return failures_-- > 0 ? NewError("log unavailable") : Error();
  }
  // Every message, in order.
  std::vector<api::DeviceMessage> Messages() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<api::DeviceMessage> out;
    for (const auto& b : batches_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  size_t Batches() {
    std::lock_guard<std::mutex> g(mu_);
    return batches_.size();
  }
  // Forgets the lists but leaves any failures still to be given.
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    batches_.clear();
  }
  void FailNext(int n) {
    std::lock_guard<std::mutex> g(mu_);
    failures_ = n;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<api::DeviceMessage>> batches_;
  int failures_ = 0;
};

// A device keys object of the user's device.
inline std::string DeviceKeyJSON(const std::string& userID, const std::string& deviceID,
                                 const std::string& key = "base64key") {
  // The arguments are inserted without escaping, so they must not contain quotes or backslashes.
  // For device D and the default key, the "keys" member is {"curve25519:D":"base64key"}.
  return R"({"algorithms":["m.olm.v1.curve25519-aes-sha2"],"device_id":")" + deviceID + R"(","keys":{"curve25519:)" +
         deviceID + R"(":")" + key + R"("},"user_id":")" + userID + R"("})";
}

}  // namespace korvalin::keyserver::testing
