// The four key store tables over either engine's texts.

#include <chrono>
#include <set>

#include "hollowmere/identifiers.h"
#include "keyserver/storage/tables/tables.h"

namespace korvalin::keyserver::storage::tables {

using sqlutil::TxStmt;

namespace {

// Whole seconds since the Unix epoch; the cast drops the fraction, so 12.9 s is stored as 12.
int64_t NowSecs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs each time a table object is built, so a schema text must be repeatable, as CREATE TABLE IF
// NOT EXISTS is. The background context keeps it independent of any request.
Error ExecSchema(sqlutil::Database* db, const std::string& schema) {
  return db->Exec(Context::Background(), schema).error();
}

// Device keys over prepared statements. Prepare has to succeed before any other method is called;
// Make sees to that.
class deviceKeysStatements final : public DeviceKeys {
 public:
  Error Prepare(sqlutil::Database* db, const Texts& t) {
    db_ = db;
    // Kept as raw text because the non-PostgreSQL branch of CountStreamIDsForUser builds a new
    // statement from it on each call.
    countText_ = t.countStreamIDsForUser;
    // The schema goes first: a statement that names a table can't be prepared before that table
    // exists.
    KV_TRY(ExecSchema(db, t.deviceKeysSchema));
    bool pg = db->IsPostgres();
    lockUsers_ = !t.lockUserStreamIDs.empty();
    // A harmless text that both engines can prepare, so the statement list has the same shape for
    // each. It stands in for the count where "($2)" is expanded per call, and for the lock where
    // lockUsers_ keeps it from running.
    const std::string unused = "SELECT 1";
    return sqlutil::StatementList{
        {&upsertDeviceKeysStmt_, t.upsertDeviceKeys},
        {&selectDeviceKeysStmt_, t.selectDeviceKeys},
        {&selectBatchDeviceKeysStmt_, t.selectBatchDeviceKeys},
        {&selectMaxStreamForUserStmt_, t.selectMaxStreamForUser},
        {&countStreamIDsForUserStmt_, pg ? t.countStreamIDsForUser : unused},
        {&deleteAllDeviceKeysStmt_, t.deleteAllDeviceKeys},
        {&lockUserStreamIDsStmt_, t.lockUserStreamIDs.empty() ? unused : t.lockUserStreamIDs},
    }
        .Prepare(db);
  }

  Result<int64_t> CountStreamIDsForUser(Context ctx, const std::string& userID,
                                        const std::vector<int64_t>& streamIDs) override {
    // Optional, so that a missing value ends up as 0 in the return below.
    std::optional<int32_t> count;
    if (db_->IsPostgres()) {
      KV_TRY(countStreamIDsForUserStmt_.QueryRow(ctx, userID, sqlutil::Int64Array{streamIDs}).Scan(count));
    } else {
      std::string sql = countText_;
      // The text must contain "($2)", whose four characters are replaced by a list sized to this
      // call. $1 is already the user ID, hence the offset of 1: three stream IDs need $2, $3 and
      // $4.
      sql.replace(sql.find("($2)"), 4, sqlutil::QueryVariadicOffset(static_cast<int>(streamIDs.size()), 1));
      // The argument order has to follow the placeholders: the user ID first, then the stream IDs.
      sqlutil::Args args{userID};
      sqlutil::AppendArgs(args, streamIDs);
      KV_TRY(db_->QueryRowArgs(ctx, nullptr, sql, args).Scan(count));
    }
    return static_cast<int64_t>(count.value_or(0));
  }

  Error DeleteAllDeviceKeys(Context ctx, sqlutil::Txn* txn, const std::string& userID) override {
    return TxStmt(txn, deleteAllDeviceKeysStmt_).Exec(ctx, userID).error();
  }

  // Stops at the first row that fails. With a null txn the rows before it are already written, so
  // a caller that needs all or nothing must pass a transaction.
  Error InsertDeviceKeys(Context ctx, sqlutil::Txn* txn, const std::vector<api::DeviceMessage>& keys) override {
    sqlutil::Stmt stmt = TxStmt(txn, upsertDeviceKeysStmt_);
    for (const auto& k : keys) {
      // Absent key JSON is stored as "", not NULL. SelectBatchDeviceKeys skips such a row, yet its
      // stream ID still counts towards the user's maximum.
      KV_TRY(
          stmt.Exec(ctx, k.UserID, k.DeviceID, NowSecs(), k.KeyJSON.value_or(""), k.StreamID, k.DisplayName).error());
    }
    return {};
  }

  // The query knows only the user, so the device filter is applied here while reading. Duplicate
  // device IDs collapse in the set, and the result keeps the order in which the database returns
  // the rows.
  Result<std::vector<api::DeviceMessage>> SelectBatchDeviceKeys(Context ctx, const std::string& userID,
                                                                const std::vector<std::string>& deviceIDs) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectBatchDeviceKeysStmt_.Query(ctx, userID));
    sqlutil::CloseRows close(ctx, rows, "selectBatchDeviceKeysStmt");
    std::set<std::string> wanted(deviceIDs.begin(), deviceIDs.end());
    std::vector<api::DeviceMessage> out;
    while (rows.Next()) {
      api::DeviceMessage m;
      m.UserID = userID;
      std::string keyJSON;
      std::optional<std::string> name;
      KV_TRY(rows.Scan(m.DeviceID, keyJSON, m.StreamID, name));
      // An empty set means no filter. With wanted {"A"} and rows A and B only A is kept; with an
      // empty set both are.
      if (!wanted.empty() && wanted.count(m.DeviceID) == 0) continue;
      m.KeyJSON = std::move(keyJSON);
      m.DisplayName = name.value_or("");
      out.push_back(std::move(m));
    }
    // Next also ends the loop when reading breaks off, so without this check a partial list would
    // pass for a complete one.
    KV_TRY(rows.Err());
    return out;
  }

  // Fills the elements in place with one query each; UserID and DeviceID must be set on entry. If
  // a query fails, the elements before it have already been changed.
  Error SelectDeviceKeysJSON(Context ctx, std::vector<api::DeviceMessage>& keys) override {
    for (auto& k : keys) {
      std::string keyJSON;
      int64_t streamID = 0;
      std::optional<std::string> name;
      Error err = selectDeviceKeysStmt_.QueryRow(ctx, k.UserID, k.DeviceID).Scan(keyJSON, streamID, name);
      // An unknown device is an answer, not a failure: it gets empty JSON and stream ID 0, and the
      // loop goes on. Its DisplayName stays as the caller set it.
      if (Is(err, sqlutil::ErrNoRows)) {
        k.KeyJSON = std::string();
        k.StreamID = 0;
        continue;
      }
      KV_TRY(err);
      k.KeyJSON = std::move(keyJSON);
      k.StreamID = streamID;
      // A NULL name in the row leaves the caller's DisplayName in place.
      if (name) k.DisplayName = std::move(*name);
    }
    return {};
  }

  Result<int32_t> SelectMaxStreamIDForUser(Context ctx, sqlutil::Txn* txn, const std::string& userID) override {
    // The lock must come before the read. Otherwise two transactions could both read 7 as the
    // maximum and both hand out 8. It helps only if the new IDs are written in the same
    // transaction.
    if (lockUsers_) KV_TRY(TxStmt(txn, lockUserStreamIDsStmt_).Exec(ctx, userID).error());
    // MAX over no rows yields one row holding NULL, not zero rows, so the value must be optional
    // to give 0 for a user without devices.
    std::optional<int32_t> streamID;
    Error err = TxStmt(txn, selectMaxStreamForUserStmt_).QueryRow(ctx, userID).Scan(streamID);
    if (err && !Is(err, sqlutil::ErrNoRows)) return err;
    return streamID.value_or(0);
  }

 private:
  // Borrowed, not owned: counting uses it after Prepare, so the database must outlive this table.
  sqlutil::Database* db_ = nullptr;
  std::string countText_;
  bool lockUsers_ = false;
  sqlutil::Stmt upsertDeviceKeysStmt_, selectDeviceKeysStmt_, selectBatchDeviceKeysStmt_, selectMaxStreamForUserStmt_,
      countStreamIDsForUserStmt_, deleteAllDeviceKeysStmt_, lockUserStreamIDsStmt_;
};

// One-time keys over prepared statements. A stored key is split into algorithm and key ID, and is
// joined again as "algorithm:keyID" when handed out.
class oneTimeKeysStatements final : public OneTimeKeys {
 public:
  Error Prepare(sqlutil::Database* db, const Texts& t) {
    byName_ = t.selectKeysByName;
    KV_TRY(ExecSchema(db, t.oneTimeKeysSchema));
    return sqlutil::StatementList{
        {&upsertKeysStmt_, t.upsertKeys},
        {&selectKeysStmt_, t.selectKeys},
        {&selectKeysCountStmt_, t.selectKeysCount},
        {&selectKeyByAlgorithmStmt_, t.selectKeyByAlgorithm},
        {&deleteOneTimeKeyStmt_, t.deleteOneTimeKey},
        {&deleteDeviceOneTimeKeysStmt_, t.deleteDeviceOneTimeKeys},
    }
        .Prepare(db);
  }

  Result<api::OneTimeKeysCount> CountOneTimeKeys(Context ctx, const std::string& userID,
                                                 const std::string& deviceID) override {
    return count(ctx, nullptr, userID, deviceID);
  }

  Result<api::OneTimeKeysCount> InsertOneTimeKeys(Context ctx, sqlutil::Txn* txn,
                                                  const api::OneTimeKeys& keys) override {
    int64_t now = NowSecs();
    sqlutil::Stmt stmt = TxStmt(txn, upsertKeysStmt_);
    for (const auto& [name, keyJSON] : keys.KeyJSON) {
      // A name without ":" is stored with an empty key ID.
      auto [algorithm, keyID] = keys.Split(name);
      KV_TRY(stmt.Exec(ctx, keys.UserID, keys.DeviceID, keyID, algorithm, now, keyJSON).error());
    }
    // Counting through the same txn lets the result include the rows just written, even before
    // commit.
    return count(ctx, txn, keys.UserID, keys.DeviceID);
  }

  Result<std::map<std::string, std::string>> SelectAndDeleteOneTimeKey(Context ctx, sqlutil::Txn* txn,
                                                                       const std::string& userID,
                                                                       const std::string& deviceID,
                                                                       const std::string& algorithm) override {
    // Each pass picks a candidate and then tries to delete it; the delete decides who owns the
    // key. If two claims both read key K1, one deletes a row and returns K1, while the other
    // deletes none and picks again.
    for (;;) {
      std::string keyID, keyJSON;
      Error err =
          TxStmt(txn, selectKeyByAlgorithmStmt_).QueryRow(ctx, userID, deviceID, algorithm).Scan(keyID, keyJSON);
      // This is also how the loop ends when the keys run out: ErrNoRows goes to the caller
      // unchanged.
      KV_TRY(err);
      KV_ASSIGN_OR_RETURN(sqlutil::ExecResult del,
                          TxStmt(txn, deleteOneTimeKeyStmt_).Exec(ctx, userID, deviceID, algorithm, keyID));
      // Nothing deleted: a concurrent claim (PostgreSQL runs claims side
      // by side) took this key first; it is not ours to hand out again.
      if (del.rows_affected == 0) continue;
      return std::map<std::string, std::string>{{algorithm + ":" + keyID, keyJSON}};
    }
  }

  Result<std::map<std::string, std::string>> SelectOneTimeKeys(
      Context ctx, const std::string& userID, const std::string& deviceID,
      const std::vector<std::string>& keyIDsWithAlgorithms) override {
    std::map<std::string, std::string> out;
    // The two forms of selectKeys differ in arguments and in columns. Here the database filters
    // and returns the joined name; below, all keys of the device are read and filtered in memory.
    if (byName_) {
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows,
                          selectKeysStmt_.Query(ctx, userID, deviceID, sqlutil::TextArray{keyIDsWithAlgorithms}));
      sqlutil::CloseRows close(ctx, rows, "selectKeysStmt");
      while (rows.Next()) {
        std::string name, keyJSON;
        KV_TRY(rows.Scan(name, keyJSON));
        out[name] = std::move(keyJSON);
      }
      KV_TRY(rows.Err());
      return out;
    }
    std::set<std::string> wanted(keyIDsWithAlgorithms.begin(), keyIDsWithAlgorithms.end());
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectKeysStmt_.Query(ctx, userID, deviceID));
    sqlutil::CloseRows close(ctx, rows, "selectKeysStmt");
    while (rows.Next()) {
      std::string keyID, algorithm, keyJSON;
      KV_TRY(rows.Scan(keyID, algorithm, keyJSON));
      std::string name = algorithm + ":" + keyID;
      // Names must match exactly. On this path an empty request gives an empty map, unlike
      // SelectBatchDeviceKeys, where an empty list means everything.
      if (wanted.count(name) != 0) out[name] = std::move(keyJSON);
    }
    KV_TRY(rows.Err());
    return out;
  }

  Error DeleteOneTimeKeys(Context ctx, sqlutil::Txn* txn, const std::string& userID,
                          const std::string& deviceID) override {
    return TxStmt(txn, deleteDeviceOneTimeKeysStmt_).Exec(ctx, userID, deviceID).error();
  }

 private:
  // The grouped query returns no row for an algorithm without keys, so that algorithm is absent
  // from the map, not present with 0.
  Result<api::OneTimeKeysCount> count(Context ctx, sqlutil::Txn* txn, const std::string& userID,
                                      const std::string& deviceID) {
    api::OneTimeKeysCount counts{userID, deviceID, {}};
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, TxStmt(txn, selectKeysCountStmt_).Query(ctx, userID, deviceID));
    sqlutil::CloseRows close(ctx, rows, "selectKeysCountStmt");
    while (rows.Next()) {
      std::string algorithm;
      int64_t n = 0;
      KV_TRY(rows.Scan(algorithm, n));
      counts.KeyCount[algorithm] = n;
    }
    KV_TRY(rows.Err());
    return counts;
  }

  // Must agree with the selectKeys text, since it decides what is bound and how many columns are
  // scanned.
  bool byName_ = false;
  sqlutil::Stmt upsertKeysStmt_, selectKeysStmt_, selectKeysCountStmt_, selectKeyByAlgorithmStmt_,
      deleteOneTimeKeyStmt_, deleteDeviceOneTimeKeysStmt_;
};

class keyChangesStatements final : public KeyChanges {
 public:
  Error Prepare(sqlutil::Database* db, const Texts& t) {
    KV_TRY(ExecSchema(db, t.keyChangesSchema));
    return sqlutil::StatementList{
        {&upsertKeyChangeStmt_, t.upsertKeyChange},
        {&selectKeyChangesStmt_, t.selectKeyChanges},
    }
        .Prepare(db);
  }

  Error InsertKeyChange(Context ctx, int32_t partition, int64_t offset, const std::string& userID) override {
    return upsertKeyChangeStmt_.Exec(ctx, partition, offset, userID).error();
  }

  Result<storage::KeyChanges> SelectKeyChanges(Context ctx, int32_t partition, int64_t fromOffset,
                                               int64_t toOffset) override {
    // -1 stands for no upper limit, so it becomes the largest offset before it is bound.
    if (toOffset == -1) toOffset = INT64_MAX;
    storage::KeyChanges out;
    // Starting at fromOffset keeps the position from moving backwards. From 10, rows at 12 and 11
    // give 12, and no rows give 10.
    out.LatestOffset = fromOffset;
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectKeyChangesStmt_.Query(ctx, partition, fromOffset, toOffset));
    sqlutil::CloseRows close(ctx, rows, "selectKeyChangesStmt");
    while (rows.Next()) {
      std::string userID;
      int64_t offset = 0;
      KV_TRY(rows.Scan(userID, offset));
      // No duplicates are removed here; a user appears once for each row returned.
      out.UserIDs.push_back(std::move(userID));
      if (offset > out.LatestOffset) out.LatestOffset = offset;
    }
    KV_TRY(rows.Err());
    return out;
  }

 private:
  sqlutil::Stmt upsertKeyChangeStmt_, selectKeyChangesStmt_;
};

class staleDeviceListsStatements final : public StaleDeviceLists {
 public:
  Error Prepare(sqlutil::Database* db, const Texts& t) {
    KV_TRY(ExecSchema(db, t.staleDeviceListsSchema));
    return sqlutil::StatementList{
        {&upsertStaleDeviceListStmt_, t.upsertStaleDeviceList},
        {&selectStaleDeviceListsStmt_, t.selectStaleDeviceLists},
        {&selectStaleDeviceListsWithDomainsStmt_, t.selectStaleDeviceListsWithDomains},
    }
        .Prepare(db);
  }

  Error InsertStaleDeviceList(Context ctx, const std::string& userID, bool isStale) override {
    // The server part is stored in its own column so that users can be looked up by domain:
    // "@alice:example.org" is filed under example.org. An ID that can't be split is refused before
    // anything is written.
    KV_ASSIGN_OR_RETURN(hollowmere::SplitIDResult split, hollowmere::SplitID('@', userID));
    return upsertStaleDeviceListStmt_.Exec(ctx, userID, split.server, isStale, NowSecs()).error();
  }

  Result<std::vector<std::string>> SelectUserIDsWithStaleDeviceLists(
      Context ctx, const std::vector<hollowmere::ServerName>& domains) override {
    std::vector<std::string> out;
    // No domains means every stale user, not none.
    if (domains.empty()) {
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectStaleDeviceListsStmt_.Query(ctx, true));
      KV_TRY(rowsToUserIDs(ctx, rows, out));
      return out;
    }
    // One query per domain, with the results appended in the order given; a domain listed twice
    // adds its users twice.
    for (const auto& domain : domains) {
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectStaleDeviceListsWithDomainsStmt_.Query(ctx, true, domain));
      KV_TRY(rowsToUserIDs(ctx, rows, out));
    }
    return out;
  }

 private:
  // Appends to out without clearing it, which lets the caller gather several domains in one list.
  static Error rowsToUserIDs(Context ctx, sqlutil::Rows& rows, std::vector<std::string>& out) {
    sqlutil::CloseRows close(ctx, rows, "closing rowsToUserIDs");
    while (rows.Next()) {
      std::string userID;
      KV_TRY(rows.Scan(userID));
      out.push_back(std::move(userID));
    }
    return rows.Err();
  }

  sqlutil::Stmt upsertStaleDeviceListStmt_, selectStaleDeviceListsStmt_, selectStaleDeviceListsWithDomainsStmt_;
};

// Prepare is not part of the interfaces, so it runs here on the concrete type. If it fails the
// object is destroyed, and no caller gets a table with unprepared statements.
template <class Interface, class Impl>
Result<std::unique_ptr<Interface>> Make(sqlutil::Database* db, const Texts& t) {
  auto s = std::make_unique<Impl>();
  KV_TRY(s->Prepare(db, t));
  return std::unique_ptr<Interface>(std::move(s));
}

}  // namespace

// Sets only the stale list schema and the queries below; the other three schemas, the remaining
// upserts, selectKeys, selectKeyChanges, the stream ID count and the lock stay empty for the
// engine to fill in.
Texts CommonTexts() {
  Texts t;
  t.staleDeviceListsSchema = R"(
CREATE TABLE IF NOT EXISTS keyserver_stale_device_lists (
    user_id TEXT PRIMARY KEY NOT NULL,
    domain TEXT NOT NULL,
    is_stale BOOLEAN NOT NULL,
    ts_added_secs BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS keyserver_stale_device_lists_idx ON keyserver_stale_device_lists (domain, is_stale);
)";
  t.selectDeviceKeys =
      "SELECT key_json, stream_id, display_name FROM keyserver_device_keys WHERE user_id=$1 AND device_id=$2";
  t.selectBatchDeviceKeys =
      "SELECT device_id, key_json, stream_id, display_name FROM keyserver_device_keys WHERE user_id=$1 AND key_json <> "
      "''";
  // Rows with empty key JSON are deliberately not excluded, so the maximum doesn't drop when a
  // device's keys are blanked.
  t.selectMaxStreamForUser = "SELECT MAX(stream_id) FROM keyserver_device_keys WHERE user_id=$1";
  t.deleteAllDeviceKeys = "DELETE FROM keyserver_device_keys WHERE user_id=$1";
  t.selectKeysCount =
      "SELECT algorithm, COUNT(key_id) FROM keyserver_one_time_keys WHERE user_id=$1 AND device_id=$2 GROUP BY "
      "algorithm";
  // Without ORDER BY, which of the matching keys comes back is up to the database.
  t.selectKeyByAlgorithm =
      "SELECT key_id, key_json FROM keyserver_one_time_keys WHERE user_id = $1 AND device_id = $2 AND algorithm = $3 "
      "LIMIT 1";
  // Names the exact key, so the affected row count tells SelectAndDeleteOneTimeKey whether its
  // claim won.
  t.deleteOneTimeKey =
      "DELETE FROM keyserver_one_time_keys WHERE user_id = $1 AND device_id = $2 AND algorithm = $3 AND key_id = $4";
  t.deleteDeviceOneTimeKeys = "DELETE FROM keyserver_one_time_keys WHERE user_id = $1 AND device_id = $2";
  // A conflict leaves domain alone, because it is derived from user_id and so can't differ.
  // Clearing the stale mark updates the row and does not delete it.
  t.upsertStaleDeviceList =
      "INSERT INTO keyserver_stale_device_lists (user_id, domain, is_stale, ts_added_secs) VALUES ($1, $2, $3, $4) ON "
      "CONFLICT (user_id) DO UPDATE SET is_stale = $3, ts_added_secs = $4";
  t.selectStaleDeviceLists = "SELECT user_id FROM keyserver_stale_device_lists WHERE is_stale = $1";
  t.selectStaleDeviceListsWithDomains =
      "SELECT user_id FROM keyserver_stale_device_lists WHERE is_stale = $1 AND domain = $2";
  return t;
}

Result<std::unique_ptr<DeviceKeys>> NewDeviceKeysTable(sqlutil::Database* db, const Texts& t) {
  return Make<DeviceKeys, deviceKeysStatements>(db, t);
}
Result<std::unique_ptr<OneTimeKeys>> NewOneTimeKeysTable(sqlutil::Database* db, const Texts& t) {
  return Make<OneTimeKeys, oneTimeKeysStatements>(db, t);
}
Result<std::unique_ptr<KeyChanges>> NewKeyChangesTable(sqlutil::Database* db, const Texts& t) {
  return Make<KeyChanges, keyChangesStatements>(db, t);
}
Result<std::unique_ptr<StaleDeviceLists>> NewStaleDeviceListsTable(sqlutil::Database* db, const Texts& t) {
  return Make<StaleDeviceLists, staleDeviceListsStatements>(db, t);
}

}  // namespace korvalin::keyserver::storage::tables
