// The numeric IDs of event types and state keys.

#include "roomserver/storage/tables/helpers.h"

namespace korvalin::roomserver::storage::tables {

namespace {

using namespace sqlhelpers;  // NOLINT(google-build-using-namespace)

class EventTypesTable final : public EventTypes {
 public:
  EventTypesTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_, {
                                      {&insert_, t_.insertEventTypeNID},
                                      {&insertResult_, t_.insertEventTypeNIDResult, kSQLiteOnly},
                                      {&select_, t_.selectEventTypeNID},
                                      {&bulk_, t_.bulkSelectEventTypeNID},
                                  });
  }

  Result<types::EventTypeNID> InsertEventTypeNID(Context ctx, Txn* txn, const std::string& eventType) override {
    int64_t nid = 0;
    if (db_->IsPostgres()) {
      KV_TRY(TxStmt(db_, txn, insert_).QueryRow(ctx, eventType).Scan(nid));
      return types::EventTypeNID{nid};
    }
    auto r = TxStmt(db_, txn, insert_).Exec(ctx, eventType);
    if (!r.ok()) return Errorf("insertStmt.ExecContext: {}", r.error());
    // Without a transaction the read could run on another connection than
    // the insert; the insert's own report of its row is the same number.
    if (!txn) {
      if (r->rows_affected == 0) return ErrNoRows;
      return types::EventTypeNID{r->last_insert_id};
    }
    if (Error e = TxStmt(db_, txn, insertResult_).QueryRow(ctx).Scan(nid)) {
      return Errorf("resultStmt.QueryRowContext.Scan: {}", e);
    }
    return types::EventTypeNID{nid};
  }
  Result<types::EventTypeNID> SelectEventTypeNID(Context ctx, Txn* txn, const std::string& eventType) override {
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, select_).QueryRow(ctx, eventType).Scan(nid));
    return types::EventTypeNID{nid};
  }
  Result<std::map<std::string, types::EventTypeNID>> BulkSelectEventTypeNID(
      Context ctx, const std::vector<std::string>& eventTypes) override {
    std::map<std::string, types::EventTypeNID> out;
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulk_, t_.bulkSelectEventTypeNID, eventTypes,
                                  "bulkSelectEventTypeNID", [&](const Row& row) -> Error {
                                    std::string type;
                                    int64_t nid = 0;
                                    KV_TRY(row.Scan(type, nid));
                                    out[type] = types::EventTypeNID{nid};
                                    return {};
                                  }));
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, insertResult_, select_, bulk_;
};

class EventStateKeysTable final : public EventStateKeys {
 public:
  EventStateKeysTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, t_.insertEventStateKeyNID},
                                  {&select_, t_.selectEventStateKeyNID},
                                  {&bulkNID_, t_.bulkSelectEventStateKeyNID},
                                  {&bulkKey_, t_.bulkSelectEventStateKey},
                                  {&bulkInsert_, t_.bulkInsertEventStateKeyNID}}
        .Prepare(db_);
  }
  Error BulkInsertEventStateKeyNID(Context ctx, Txn* txn, const std::vector<std::string>& stateKeys) override {
    if (stateKeys.empty()) return {};
    if (db_->IsPostgres()) return TxStmt(db_, txn, bulkInsert_).Exec(ctx, sqlutil::TextArray{stateKeys}).error();
    boost::json::array list;
    for (const auto& k : stateKeys) list.emplace_back(k);
    return TxStmt(db_, txn, bulkInsert_).Exec(ctx, boost::json::serialize(list)).error();
  }
  Result<types::EventStateKeyNID> InsertEventStateKeyNID(Context ctx, Txn* txn, const std::string& stateKey) override {
    int64_t nid = 0;
    if (db_->IsPostgres()) {
      KV_TRY(TxStmt(db_, txn, insert_).QueryRow(ctx, stateKey).Scan(nid));
      return types::EventStateKeyNID{nid};
    }
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(db_, txn, insert_).Exec(ctx, stateKey));
    // Nothing inserted: the last row ID would be some earlier row's.
    if (r.rows_affected == 0) return ErrNoRows;
    return types::EventStateKeyNID{r.last_insert_id};
  }
  Result<types::EventStateKeyNID> SelectEventStateKeyNID(Context ctx, Txn* txn, const std::string& stateKey) override {
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, select_).QueryRow(ctx, stateKey).Scan(nid));
    return types::EventStateKeyNID{nid};
  }
  Result<std::map<std::string, types::EventStateKeyNID>> BulkSelectEventStateKeyNID(
      Context ctx, const std::vector<std::string>& stateKeys) override {
    std::map<std::string, types::EventStateKeyNID> out;
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulkNID_, t_.bulkSelectEventStateKeyNID, stateKeys,
                                  "bulkSelectEventStateKeyNID", [&](const Row& row) -> Error {
                                    std::string key;
                                    int64_t nid = 0;
                                    KV_TRY(row.Scan(key, nid));
                                    out[key] = types::EventStateKeyNID{nid};
                                    return {};
                                  }));
    return out;
  }
  Result<std::map<types::EventStateKeyNID, std::string>> BulkSelectEventStateKey(
      Context ctx, const std::vector<types::EventStateKeyNID>& nids) override {
    std::map<types::EventStateKeyNID, std::string> out;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulkKey_, t_.bulkSelectEventStateKey, Ints(nids),
                              "bulkSelectEventStateKey", [&](const Row& row) -> Error {
                                std::string key;
                                int64_t nid = 0;
                                KV_TRY(row.Scan(key, nid));
                                out[types::EventStateKeyNID{nid}] = key;
                                return {};
                              }));
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, select_, bulkNID_, bulkKey_, bulkInsert_;
};

}  // namespace

Result<std::unique_ptr<EventTypes>> NewEventTypesTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<EventTypesTable, EventTypes>(db, t);
}

Result<std::unique_ptr<EventStateKeys>> NewEventStateKeysTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<EventStateKeysTable, EventStateKeys>(db, t);
}

}  // namespace korvalin::roomserver::storage::tables
