/*
 * Runs the device table's statements for both engines and turns rows into api::Device values.
 * NewDevicesTable builds the object and prepares its statements before anyone can use it; after
 * that each call binds its arguments to a prepared statement, run through TxStmt where the caller
 * passes a transaction. The engines part ways in two places: how a new session ID is obtained, and
 * how a list of device IDs is passed. PostgreSQL takes such a list as one array, while SQLite gets
 * a statement text built per chunk of IDs.
 */
#include "userapi/storage/devices/tables/tables.h"

namespace korvalin::userapi::devices::tables {

namespace {

using sqlutil::TxStmt;

class devicesTable final : public Devices {
 public:
  devicesTable(sqlutil::Database* db, const Texts& texts, std::string serverName)
      : db_(db), texts_(&texts), sqlite_(texts.engine == sqlutil::Engine::SQLite), serverName_(std::move(serverName)) {}

  // Must succeed before any other method is called, since they use these statements without
  // checking them.
  Error prepare() {
    const Texts& texts = *texts_;
    bool pg = !sqlite_;
    // Stands in for a text the engine does not use as a prepared statement, so that the list below
    // has the same entries on both engines. The SQLite list texts are only templates until
    // ExpandList has filled them in.
    std::string unused = "SELECT 1";
    return sqlutil::StatementList{
        {&nextSessionIDStmt_, pg ? unused : texts.nextSessionID},
        {&insertDeviceStmt_, texts.insertDevice},
        {&selectDeviceByTokenStmt_, texts.selectDeviceByToken},
        {&selectDeviceByIDStmt_, texts.selectDeviceByID},
        {&selectDevicesByLocalpartStmt_, texts.selectDevicesByLocalpart},
        {&updateDeviceNameStmt_, texts.updateDeviceName},
        {&updateLastSeenStmt_, texts.updateLastSeen},
        {&deleteDeviceStmt_, texts.deleteDevice},
        {&deleteDevicesByLocalpartStmt_, texts.deleteDevicesByLocalpart},
        // SQLite builds these two per call, one placeholder per ID.
        {&deleteDevicesStmt_, pg ? texts.deleteDevices : unused},
        {&selectDevicesByIDStmt_, pg ? texts.selectDevicesByID : unused},
    }
        .Prepare(db_);
  }

  // Plain insert that replaces nothing: on SQLite a row with the same token hash or the same
  // localpart and device ID makes it fail, so a caller replacing a device deletes the old row
  // first, in the same transaction.
  Result<int64_t> InsertDevice(Context ctx, sqlutil::Txn* txn, const std::string& id, const std::string& localpart,
                               const std::string& tokenHash, int64_t now, const std::optional<std::string>& displayName,
                               const std::string& ipAddr, const std::string& userAgent) override {
    int64_t sessionID = 0;
    if (sqlite_) {
      // A number no device had before: the room server tells transactions
      // apart by session ID, so a new device never takes an old one's.
      KV_TRY(TxStmt(txn, nextSessionIDStmt_).QueryRow(ctx).Scan(sessionID));
      // now is bound twice, as created_ts ($4) and as last_seen_ts ($6), so a new device counts as
      // last seen when it was made. Using the same txn as the counter means a rollback undoes both
      // steps.
      KV_TRY(TxStmt(txn, insertDeviceStmt_)
                 .Exec(ctx, id, localpart, tokenHash, now, displayName, now, ipAddr, userAgent, sessionID)
                 .error());
    } else {
      KV_TRY(TxStmt(txn, insertDeviceStmt_)
                 .QueryRow(ctx, id, localpart, tokenHash, now, displayName, now, ipAddr, userAgent)
                 .Scan(sessionID));
    }
    return sessionID;
  }

  // Takes the hash, not the token itself; a plain token would match no row. An unknown hash comes
  // back as the error from Scan.
  Result<TokenOwner> SelectDeviceByToken(Context ctx, const std::string& tokenHash) override {
    TokenOwner o;
    KV_TRY(selectDeviceByTokenStmt_.QueryRow(ctx, tokenHash).Scan(o.sessionID, o.deviceID, o.localpart));
    return o;
  }

  Result<api::Device> SelectDeviceByID(Context ctx, const std::string& localpart,
                                       const std::string& deviceID) override {
    // Only the name is read, as the caller already has the other two values. A NULL name is a
    // device without one and becomes an empty string, whereas a missing row is an error.
    std::optional<std::string> name;
    KV_TRY(selectDeviceByIDStmt_.QueryRow(ctx, localpart, deviceID).Scan(name));
    api::Device dev;
    dev.ID = deviceID;
    dev.UserID = userID(localpart);
    dev.DisplayName = name.value_or("");
    return dev;
  }

  // Device IDs are unique only within one user, so a single ID can return several devices; that is
  // why localpart is read from each row here. The order of the result is not defined.
  Result<std::vector<api::Device>> SelectDevicesByID(Context ctx, const std::vector<std::string>& deviceIDs) override {
    std::vector<api::Device> out;
    // Shared by both engines and appends to out, so the SQLite chunks add up to one result.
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
      // Next also returns false when reading breaks off, so without this check a partial list
      // would pass for a complete one.
      return rows.Err();
    };
    // No IDs means no devices, answered without a query.
    if (deviceIDs.empty()) return out;
    if (!sqlite_) {
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectDevicesByIDStmt_.Query(ctx, sqlutil::TextArray{deviceIDs}));
      KV_TRY(read(rows));
      return out;
    }
    // SQLite binds each ID separately, so the list is split into chunks. For a chunk of three,
    // ExpandList turns ($1) into placeholders $1 to $3, which ArgsFrom fills in the same order.
    KV_TRY(sqlutil::ForEachChunk(db_, deviceIDs, 0, [&](const std::vector<std::string>& chunk) -> Error {
      std::string sql = sqlutil::ExpandList(texts_->selectDevicesByID, static_cast<int>(chunk.size()));
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, db_->QueryArgs(ctx, nullptr, sql, sqlutil::ArgsFrom(chunk)));
      return read(rows);
    }));
    return out;
  }

  // Takes a transaction so that the list can be read in the same one that then deletes these
  // devices; DeleteDevicesByLocalpart selects by the same condition.
  Result<std::vector<api::Device>> SelectDevicesByLocalpart(Context ctx, sqlutil::Txn* txn,
                                                            const std::string& localpart,
                                                            const std::string& exceptDeviceID) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows,
                        TxStmt(txn, selectDevicesByLocalpartStmt_).Query(ctx, localpart, exceptDeviceID));
    sqlutil::CloseRows close(ctx, rows, "selectDevicesByLocalpart");
    std::vector<api::Device> out;
    while (rows.Next()) {
      api::Device dev;
      // These columns can be NULL, so they are read as optionals and fall back to an empty string
      // or 0.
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

  Error UpdateDeviceName(Context ctx, sqlutil::Txn* txn, const std::string& localpart, const std::string& deviceID,
                         const std::string& displayName) override {
    // Arguments follow the placeholders, with the new value first and the row's key after it. A
    // device that does not exist is no error: the update just matches no row.
    return TxStmt(txn, updateDeviceNameStmt_).Exec(ctx, displayName, localpart, deviceID).error();
  }

  Error UpdateLastSeen(Context ctx, sqlutil::Txn* txn, const std::string& localpart, const std::string& deviceID,
                       int64_t now, const std::string& ipAddr) override {
    return TxStmt(txn, updateLastSeenStmt_).Exec(ctx, now, ipAddr, localpart, deviceID).error();
  }

  Error DeleteDevice(Context ctx, sqlutil::Txn* txn, const std::string& deviceID,
                     const std::string& localpart) override {
    // The device ID comes before the localpart here, unlike in the other methods. Both are
    // strings, so a swapped pair would compile and delete nothing.
    return TxStmt(txn, deleteDeviceStmt_).Exec(ctx, deviceID, localpart).error();
  }

  Error DeleteDevicesByLocalpart(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                 const std::string& exceptDeviceID) override {
    return TxStmt(txn, deleteDevicesByLocalpartStmt_).Exec(ctx, localpart, exceptDeviceID).error();
  }

  Error DeleteDevices(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                      const std::vector<std::string>& deviceIDs) override {
    if (!sqlite_) {
      return TxStmt(txn, deleteDevicesStmt_).Exec(ctx, localpart, sqlutil::TextArray{deviceIDs}).error();
    }
    // The 1 passed here and to ExpandList leaves room for localpart as $1. Three IDs thus become
    // $2 to $4, and args must hold localpart first, then the chunk. Every chunk runs in the same
    // txn, so a failure in a later one can be rolled back together with the earlier deletes.
    return sqlutil::ForEachChunk(db_, deviceIDs, 1, [&](const std::vector<std::string>& chunk) -> Error {
      std::string sql = sqlutil::ExpandList(texts_->deleteDevices, static_cast<int>(chunk.size()), 1);
      sqlutil::Args args{localpart};
      sqlutil::AppendArgs(args, chunk);
      return txn->ExecArgs(ctx, sql, args).error();
    });
  }

 private:
  std::string userID(const std::string& localpart) const { return "@" + localpart + ":" + serverName_; }

  // Not owned: the database must outlive this table and its statements.
  sqlutil::Database* db_;
  const Texts* texts_;
  bool sqlite_;
  std::string serverName_;
  sqlutil::Stmt nextSessionIDStmt_, insertDeviceStmt_, selectDeviceByTokenStmt_, selectDeviceByIDStmt_,
      selectDevicesByLocalpartStmt_, updateDeviceNameStmt_, updateLastSeenStmt_, deleteDeviceStmt_,
      deleteDevicesByLocalpartStmt_, deleteDevicesStmt_, selectDevicesByIDStmt_;  // the last two: PostgreSQL only
};

}  // namespace

// If a statement cannot be prepared, the error is returned and the half-prepared table is
// destroyed, so callers never receive one.
Result<std::unique_ptr<Devices>> NewDevicesTable(sqlutil::Database* db, const Texts& texts,
                                                 const std::string& serverName) {
  auto t = std::make_unique<devicesTable>(db, texts, serverName);
  KV_TRY(t->prepare());
  return std::unique_ptr<Devices>(std::move(t));
}

}  // namespace korvalin::userapi::devices::tables
