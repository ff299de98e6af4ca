/*
 * Stores devices and answers token lookups from a memory cache in front of the device table. After
 * Open, writes go through one writer, each in a transaction. Those that can end a token's validity
 * go through removing(), which also invalidates the cache; the others leave it alone. Tokens are
 * hashed before they reach the table or the cache, and the raw token appears only in the Device
 * handed back to the caller.
 */
#include "userapi/storage/devices/shared/storage.h"

#include <chrono>

#include "internal/crypto.h"
#include "internal/log.h"
#include "userapi/storage/tokenhash.h"

namespace korvalin::userapi::devices {

// Six bytes encode to exactly 8 base64url characters, so there is no padding to strip.
Result<std::string> GenerateDeviceID() { return crypto::Base64URLEncodeUnpadded(crypto::RandomBytes(6)); }

namespace shared {

namespace {

// Counts the first try as well: a generator that keeps returning taken IDs is called five times in
// all.
constexpr int kCreateDeviceAttempts = 5;

// Every request's token check reads this store: a burst of requests must
// queue for a few SQLite connections rather than open one each (files run
// out, and SQLite keeps a closed file's descriptor while others hold locks).
constexpr int kSQLiteMaxOpenConns = 8;

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The order matters: the schema creates missing tables, the migrations bring old ones up to date,
// and only then is the device table set up, because its statements name columns such as
// last_seen_ts that an old table gains from the first migration.
Result<std::shared_ptr<Database>> Database::Open(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                                 const std::string& serverName, DeviceIDGenerator newDeviceID) {
  std::shared_ptr<Database> d(new Database());
  d->sqlite_ = opts.ConnectionString.IsSQLite();
  d->serverName_ = serverName;
  // An empty generator falls back to the random one, so newDeviceID_ is callable from here on.
  d->newDeviceID_ = newDeviceID ? std::move(newDeviceID) : GenerateDeviceID;
  KV_ASSIGN_OR_RETURN(d->db_, sqlutil::Open(opts));
  if (d->sqlite_) {
    d->db_->SetMaxOpenConns(kSQLiteMaxOpenConns);
    d->db_->SetMaxIdleConns(kSQLiteMaxOpenConns);  // kept open, statements prepared
  }
  d->writer_ = sqlutil::NewWriterFor(d->db_.get());
  KV_TRY(d->db_->Exec(Context::Background(), texts.schema).error());
  sqlutil::Migrations m = sqlutil::NewMigrations("device");
  m.AddNamedMigration(kLastSeenTSIPMigration, texts.upLastSeenTSIP, texts.downLastSeenTSIP);
  m.AddNamedMigration(kSessionIDCounterMigration, texts.upSessionIDCounter, texts.downSessionIDCounter);
  KV_TRY(m.RunDeltas(d->db_.get(), opts));
  KV_ASSIGN_OR_RETURN(d->devices_, tables::NewDevicesTable(d->db_.get(), texts, serverName));
  return d;
}

// Must run inside the caller's transaction. The Device it returns describes a row that is not
// committed yet, and it leaves DisplayName empty although the name is stored.
Result<api::Device> Database::insertDevice(Context ctx, sqlutil::Txn* txn, const std::string& id,
                                           const std::string& localpart, const std::string& accessToken,
                                           const std::optional<std::string>& displayName, const std::string& ipAddr,
                                           const std::string& userAgent) {
  int64_t now = NowMS();
  std::string tokenHash = storage::HashToken(accessToken);
  KV_ASSIGN_OR_RETURN(int64_t sessionID,
                      devices_->InsertDevice(ctx, txn, id, localpart, tokenHash, now, displayName, ipAddr, userAgent));
  api::Device dev;
  dev.ID = id;
  dev.UserID = userID(localpart);
  dev.AccessToken = accessToken;  // the store keeps only its hash
  dev.SessionID = sessionID;
  dev.LastSeenTS = now;
  dev.LastSeenIP = ipAddr;
  dev.UserAgent = userAgent;
  return dev;
}

// With a device ID, the old device is replaced; without one, a generated ID is tried until an
// insert succeeds or the attempts run out, and then the last error is returned.
Result<api::Device> Database::CreateDevice(Context ctx, const std::string& localpart,
                                           const std::optional<std::string>& deviceID, const std::string& accessToken,
                                           const std::optional<std::string>& displayName, const std::string& ipAddr,
                                           const std::string& userAgent) {
  std::optional<api::Device> dev;
  if (deviceID) {
    // Logging in again with a known device ID replaces that device.
    KV_TRY(removing([&](sqlutil::Txn* txn) -> Error {
      // Delete and insert share a transaction: if the insert fails, the old device and its token
      // survive.
      KV_TRY(devices_->DeleteDevice(ctx, txn, *deviceID, localpart));
      KV_ASSIGN_OR_RETURN(dev,
                          insertDevice(ctx, txn, *deviceID, localpart, accessToken, displayName, ipAddr, userAgent));
      return {};
    }));
    return *dev;
  }
  Error last;
  for (int attempt = 0; attempt < kCreateDeviceAttempts; ++attempt) {
    KV_ASSIGN_OR_RETURN(std::string newID, newDeviceID_());
    // Each attempt needs a new transaction, since PostgreSQL refuses further statements in one
    // where an insert has failed. Nothing is removed here, so the cache is left as it is.
    last = writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
      KV_ASSIGN_OR_RETURN(dev, insertDevice(ctx, txn, newID, localpart, accessToken, displayName, ipAddr, userAgent));
      return {};
    });
    if (!last) return *dev;
  }
  return last;
}

// Invalidating before the commit would let a lookup read the old row and cache it under the new
// generation, where it would outlive the removal.
Error Database::removing(const sqlutil::WriterFunc& write) {
  Error err = writer_->Do(db_.get(), nullptr, write);
  tokens_.Invalidate();  // after the commit, or after a failure that may have committed nothing
  return err;
}

Result<api::Device> Database::GetDeviceByAccessToken(Context ctx, const std::string& token) {
  std::string hash = storage::HashToken(token);
  std::optional<TokenCache::Entry> e = tokens_.Get(hash);
  if (!e) {
    // Read before the select. If a removal commits and invalidates between the select and the Put,
    // the generation no longer matches and the stale owner is not cached.
    uint64_t generation = tokens_.Generation();
    // An unknown token returns here with the error and is not cached, so a device created later
    // with that token resolves at once.
    KV_ASSIGN_OR_RETURN(tables::TokenOwner owner, devices_->SelectDeviceByToken(ctx, hash));
    e = TokenCache::Entry{owner.sessionID, std::move(owner.deviceID), std::move(owner.localpart)};
    tokens_.Put(hash, *e, generation);
  }
  api::Device dev;
  // e is this call's own copy, so moving from it does not disturb the cached entry.
  dev.ID = std::move(e->deviceID);
  dev.SessionID = e->sessionID;
  dev.UserID = userID(e->localpart);
  dev.AccessToken = token;
  return dev;
}

Result<api::Device> Database::GetDeviceByID(Context ctx, const std::string& localpart, const std::string& deviceID) {
  return devices_->SelectDeviceByID(ctx, localpart, deviceID);
}

Result<std::vector<api::Device>> Database::GetDevicesByID(Context ctx, const std::vector<std::string>& deviceIDs) {
  return devices_->SelectDevicesByID(ctx, deviceIDs);
}

Result<std::vector<api::Device>> Database::GetDevicesByLocalpart(Context ctx, const std::string& localpart) {
  return devices_->SelectDevicesByLocalpart(ctx, nullptr, localpart, "");
}

Result<std::vector<api::Device>> Database::RemoveAllDevices(Context ctx, const std::string& localpart,
                                                            const std::string& exceptDeviceID) {
  std::vector<api::Device> removed;
  KV_TRY(removing([&](sqlutil::Txn* txn) -> Error {
    // The rows are read before the delete, in the same transaction, as they could not be returned
    // afterwards. The caller gets them only if the commit succeeds.
    KV_ASSIGN_OR_RETURN(removed, devices_->SelectDevicesByLocalpart(ctx, txn, localpart, exceptDeviceID));
    return devices_->DeleteDevicesByLocalpart(ctx, txn, localpart, exceptDeviceID);
  }));
  return removed;
}

Error Database::RemoveDevice(Context ctx, const std::string& deviceID, const std::string& localpart) {
  return removing([&](sqlutil::Txn* txn) -> Error { return devices_->DeleteDevice(ctx, txn, deviceID, localpart); });
}

Error Database::RemoveDevices(Context ctx, const std::string& localpart, const std::vector<std::string>& deviceIDs) {
  // Nothing to delete: no transaction is opened and the cached tokens are kept.
  if (deviceIDs.empty()) return {};
  return removing([&](sqlutil::Txn* txn) -> Error { return devices_->DeleteDevices(ctx, txn, localpart, deviceIDs); });
}

// A rename can bypass removing(), because cache entries hold no display name.
Error Database::UpdateDevice(Context ctx, const std::string& localpart, const std::string& deviceID,
                             const std::optional<std::string>& displayName) {
  if (!displayName) return {};  // nothing asked to change
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return devices_->UpdateDeviceName(ctx, txn, localpart, deviceID, *displayName);
  });
}

Error Database::UpdateDeviceLastSeen(Context ctx, const std::string& localpart, const std::string& deviceID,
                                     const std::string& ipAddr) {
  // Taken before the write is handed to the writer, so any wait there does not shift the recorded
  // time.
  int64_t now = NowMS();
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return devices_->UpdateLastSeen(ctx, txn, localpart, deviceID, now, ipAddr);
  });
}

}  // namespace shared

}  // namespace korvalin::userapi::devices
