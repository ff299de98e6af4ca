#include "userapi/storage/devices/shared/storage.h"

#include <chrono>

#include "internal/crypto.h"
#include "internal/log.h"
#include "userapi/storage/tokenhash.h"

namespace korvalin::userapi::devices {

Result<std::string> GenerateDeviceID() { return crypto::Base64URLEncodeUnpadded(crypto::RandomBytes(6)); }

namespace shared {

using sqlutil::TxStmt;

namespace {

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

Result<std::shared_ptr<Database>> Database::Open(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                                 const std::string& serverName, DeviceIDGenerator newDeviceID) {
  std::shared_ptr<Database> d(new Database());
  d->texts_ = &texts;
  d->sqlite_ = opts.ConnectionString.IsSQLite();
  d->serverName_ = serverName;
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
  bool pg = !d->sqlite_;
  std::string unused = "SELECT 1";
  Error err =
      sqlutil::StatementList{
          {&d->nextSessionIDStmt_, pg ? unused : texts.nextSessionID},
          {&d->insertDeviceStmt_, texts.insertDevice},
          {&d->selectDeviceByTokenStmt_, texts.selectDeviceByToken},
          {&d->selectDeviceByIDStmt_, texts.selectDeviceByID},
          {&d->selectDevicesByLocalpartStmt_, texts.selectDevicesByLocalpart},
          {&d->updateDeviceNameStmt_, texts.updateDeviceName},
          {&d->updateLastSeenStmt_, texts.updateLastSeen},
          {&d->deleteDeviceStmt_, texts.deleteDevice},
          {&d->deleteDevicesByLocalpartStmt_, texts.deleteDevicesByLocalpart},
          // SQLite builds these two per call, one placeholder per ID.
          {&d->deleteDevicesStmt_, pg ? texts.deleteDevices : unused},
          {&d->selectDevicesByIDStmt_, pg ? texts.selectDevicesByID : unused},
      }
          .Prepare(d->db_.get());
  if (err) return err;
  return d;
}

Result<api::Device> Database::insertDevice(Context ctx, sqlutil::Txn* txn, const std::string& id,
                                           const std::string& localpart, const std::string& accessToken,
                                           const std::optional<std::string>& displayName, const std::string& ipAddr,
                                           const std::string& userAgent) {
  int64_t now = NowMS();
  std::string tokenHash = storage::HashToken(accessToken);
  int64_t sessionID = 0;
  if (sqlite_) {
    // A number no device had before: the room server tells transactions
    // apart by session ID, so a new device never takes an old one's.
    KV_TRY(TxStmt(txn, nextSessionIDStmt_).QueryRow(ctx).Scan(sessionID));
    KV_TRY(TxStmt(txn, insertDeviceStmt_)
               .Exec(ctx, id, localpart, tokenHash, now, displayName, now, ipAddr, userAgent, sessionID)
               .error());
  } else {
    KV_TRY(TxStmt(txn, insertDeviceStmt_)
               .QueryRow(ctx, id, localpart, tokenHash, now, displayName, now, ipAddr, userAgent)
               .Scan(sessionID));
  }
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

Result<api::Device> Database::CreateDevice(Context ctx, const std::string& localpart,
                                           const std::optional<std::string>& deviceID, const std::string& accessToken,
                                           const std::optional<std::string>& displayName, const std::string& ipAddr,
                                           const std::string& userAgent) {
  std::optional<api::Device> dev;
  if (deviceID) {
    // Logging in again with a known device ID replaces that device.
    KV_TRY(removing([&](sqlutil::Txn* txn) -> Error {
      KV_TRY(TxStmt(txn, deleteDeviceStmt_).Exec(ctx, *deviceID, localpart).error());
      KV_ASSIGN_OR_RETURN(dev,
                          insertDevice(ctx, txn, *deviceID, localpart, accessToken, displayName, ipAddr, userAgent));
      return {};
    }));
    return *dev;
  }
  Error last;
  for (int attempt = 0; attempt < kCreateDeviceAttempts; ++attempt) {
    KV_ASSIGN_OR_RETURN(std::string newID, newDeviceID_());
    last = writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
      KV_ASSIGN_OR_RETURN(dev, insertDevice(ctx, txn, newID, localpart, accessToken, displayName, ipAddr, userAgent));
      return {};
    });
    if (!last) return *dev;
  }
  return last;
}

Error Database::removing(const sqlutil::WriterFunc& write) {
  Error err = writer_->Do(db_.get(), nullptr, write);
  tokens_.Invalidate();  // after the commit, or after a failure that may have committed nothing
  return err;
}

Result<api::Device> Database::GetDeviceByAccessToken(Context ctx, const std::string& token) {
  std::string hash = storage::HashToken(token);
  std::optional<TokenCache::Entry> e = tokens_.Get(hash);
  if (!e) {
    uint64_t generation = tokens_.Generation();
    e.emplace();
    KV_TRY(selectDeviceByTokenStmt_.QueryRow(ctx, hash).Scan(e->sessionID, e->deviceID, e->localpart));
    tokens_.Put(hash, *e, generation);
  }
  api::Device dev;
  dev.ID = std::move(e->deviceID);
  dev.SessionID = e->sessionID;
  dev.UserID = userID(e->localpart);
  dev.AccessToken = token;
  return dev;
}

Result<api::Device> Database::GetDeviceByID(Context ctx, const std::string& localpart, const std::string& deviceID) {
  std::optional<std::string> name;
  KV_TRY(selectDeviceByIDStmt_.QueryRow(ctx, localpart, deviceID).Scan(name));
  api::Device dev;
  dev.ID = deviceID;
  dev.UserID = userID(localpart);
  dev.DisplayName = name.value_or("");
  return dev;
}

Result<std::vector<api::Device>> Database::GetDevicesByID(Context ctx, const std::vector<std::string>& deviceIDs) {
  std::vector<api::Device> out;
  auto read = [&](sqlutil::Rows& rows) -> Error {
    sqlutil::CloseRows close(ctx, rows, "selectDevicesByID");
    while (rows.Next()) {
      api::Device dev;
      std::string localpart;
      std::optional<std::string> name;
      KV_TRY(rows.Scan(dev.ID, localpart, name));
      dev.UserID = userID(localpart);
      dev.DisplayName = name.value_or("");
      out.push_back(std::move(dev));
    }
    return rows.Err();
  };
  if (deviceIDs.empty()) return out;
  if (!sqlite_) {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectDevicesByIDStmt_.Query(ctx, sqlutil::TextArray{deviceIDs}));
    KV_TRY(read(rows));
    return out;
  }
  KV_TRY(sqlutil::ForEachChunk(db_.get(), deviceIDs, 0, [&](const std::vector<std::string>& chunk) -> Error {
    std::string sql = sqlutil::ExpandList(texts_->selectDevicesByID, static_cast<int>(chunk.size()));
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, db_->QueryArgs(ctx, nullptr, sql, sqlutil::ArgsFrom(chunk)));
    return read(rows);
  }));
  return out;
}

Result<std::vector<api::Device>> Database::selectDevicesByLocalpart(Context ctx, sqlutil::Txn* txn,
                                                                    const std::string& localpart,
                                                                    const std::string& exceptDeviceID) {
  KV_ASSIGN_OR_RETURN(sqlutil::Rows rows,
                      TxStmt(txn, selectDevicesByLocalpartStmt_).Query(ctx, localpart, exceptDeviceID));
  sqlutil::CloseRows close(ctx, rows, "selectDevicesByLocalpart");
  std::vector<api::Device> out;
  while (rows.Next()) {
    api::Device dev;
    std::optional<std::string> name, ip, userAgent;
    std::optional<int64_t> lastSeen;
    KV_TRY(rows.Scan(dev.ID, name, lastSeen, ip, userAgent));
    dev.UserID = userID(localpart);
    dev.DisplayName = name.value_or("");
    dev.LastSeenTS = lastSeen.value_or(0);
    dev.LastSeenIP = ip.value_or("");
    dev.UserAgent = userAgent.value_or("");
    out.push_back(std::move(dev));
  }
  KV_TRY(rows.Err());
  return out;
}

Result<std::vector<api::Device>> Database::GetDevicesByLocalpart(Context ctx, const std::string& localpart) {
  return selectDevicesByLocalpart(ctx, nullptr, localpart, "");
}

Result<std::vector<api::Device>> Database::RemoveAllDevices(Context ctx, const std::string& localpart,
                                                            const std::string& exceptDeviceID) {
  std::vector<api::Device> removed;
  KV_TRY(removing([&](sqlutil::Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(removed, selectDevicesByLocalpart(ctx, txn, localpart, exceptDeviceID));
    return TxStmt(txn, deleteDevicesByLocalpartStmt_).Exec(ctx, localpart, exceptDeviceID).error();
  }));
  return removed;
}

Error Database::RemoveDevice(Context ctx, const std::string& deviceID, const std::string& localpart) {
  return removing([&](sqlutil::Txn* txn) -> Error {
    return TxStmt(txn, deleteDeviceStmt_).Exec(ctx, deviceID, localpart).error();
  });
}

Error Database::RemoveDevices(Context ctx, const std::string& localpart, const std::vector<std::string>& deviceIDs) {
  if (deviceIDs.empty()) return {};
  return removing([&](sqlutil::Txn* txn) -> Error {
    if (!sqlite_) {
      return TxStmt(txn, deleteDevicesStmt_).Exec(ctx, localpart, sqlutil::TextArray{deviceIDs}).error();
    }
    return sqlutil::ForEachChunk(db_.get(), deviceIDs, 1, [&](const std::vector<std::string>& chunk) -> Error {
      std::string sql = sqlutil::ExpandList(texts_->deleteDevices, static_cast<int>(chunk.size()), 1);
      sqlutil::Args args{localpart};
      sqlutil::AppendArgs(args, chunk);
      return txn->ExecArgs(ctx, sql, args).error();
    });
  });
}

Error Database::UpdateDevice(Context ctx, const std::string& localpart, const std::string& deviceID,
                             const std::optional<std::string>& displayName) {
  if (!displayName) return {};  // nothing asked to change
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return TxStmt(txn, updateDeviceNameStmt_).Exec(ctx, *displayName, localpart, deviceID).error();
  });
}

Error Database::UpdateDeviceLastSeen(Context ctx, const std::string& localpart, const std::string& deviceID,
                                     const std::string& ipAddr) {
  int64_t now = NowMS();
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return TxStmt(txn, updateLastSeenStmt_).Exec(ctx, now, ipAddr, localpart, deviceID).error();
  });
}

}  // namespace shared

}  // namespace korvalin::userapi::devices
