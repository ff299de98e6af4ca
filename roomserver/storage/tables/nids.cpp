// The numeric IDs of event types and state keys.

#include "roomserver/storage/tables/helpers.h"

namespace korvalin::roomserver::storage::tables {

namespace {

using namespace sqlhelpers;  // NOLINT(google-build-using-namespace)

// A table that gives each name a numeric ID of type N, once: the event
// types and the state keys are both one.
template <class N>
class NIDTable {
 public:
  // The members are references to strings the caller owns. Copying the struct copies the
  // references, not the texts, so the strings must outlive the table.
  struct Statements {
    const std::string& insert;  // PostgreSQL: RETURNING the NID; nothing when present
    const std::string& select;
    const std::string& bulkSelect;  // rows of name, NID
    const char* bulkSelectName;
  };
  NIDTable(Database* db, const Statements& s) : db_(db), s_(s) {}

  // Must succeed before the other methods run, since the constructor only stores its arguments.
  // The bulk text is prepared here and is also handed to QueryList as text, which is why s_ is
  // kept after this call.
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, s_.insert}, {&select_, s_.select}, {&bulk_, s_.bulkSelect}}.Prepare(db_);
  }

  // ErrNoRows when the name is present already.
  Result<N> Insert(Context ctx, Txn* txn, const std::string& name) {
    int64_t nid = 0;
    if (db_->IsPostgres()) {
      // The insert runs as a query because the NID comes back as a result row. For a name already
      // present there is no row, so Scan's error is what reaches the caller as ErrNoRows.
      KV_TRY(TxStmt(db_, txn, insert_).QueryRow(ctx, name).Scan(nid));
      return N{nid};
    }
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(db_, txn, insert_).Exec(ctx, name));
    // Nothing inserted: the last row ID would be some earlier row's. The
    // insert's own report is read rather than last_insert_rowid() in a
    // second statement, which could run on another connection.
    if (r.rows_affected == 0) return ErrNoRows;
    // Holds only while the NID column is the table's integer row ID, since that is the value
    // SQLite reports for an insert.
    return N{r.last_insert_id};
  }
  // A name with no row is returned as ErrNoRows, not as NID 0. A caller that got ErrNoRows from
  // Insert can call this with the same txn to find the NID given earlier.
  Result<N> Select(Context ctx, Txn* txn, const std::string& name) {
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, select_).QueryRow(ctx, name).Scan(nid));
    return N{nid};
  }
  // Names without a row are left out, with no error, so a caller must look for the gaps. Asking
  // for "a", "b", "a" when only "a" is stored, as 7, gives a map with the one entry a=7. No
  // transaction is passed on.
  Result<std::map<std::string, N>> BulkSelect(Context ctx, const std::vector<std::string>& names) {
    std::map<std::string, N> out;
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulk_, s_.bulkSelect, names, s_.bulkSelectName,
                                  [&](const Row& row) -> Error {
                                    std::string name;
                                    int64_t nid = 0;
                                    KV_TRY(row.Scan(name, nid));
                                    out[name] = N{nid};
                                    return {};
                                  }));
    return out;
  }

  // Lent with lists() to EventStateKeysTable, so that its own statements use the same database and
  // the same ListStmts as the bulk select here.
  Database* db() const { return db_; }
  ListStmts& lists() { return lists_; }

 private:
  Database* db_;
  Statements s_;
  ListStmts lists_;
  Stmt insert_, select_, bulk_;
};

class EventTypesTable final : public EventTypes {
 public:
  EventTypesTable(Database* db, const Texts& t)
      : nids_(db, {t.insertEventTypeNID, t.selectEventTypeNID, t.bulkSelectEventTypeNID, "bulkSelectEventTypeNID"}) {}
  Error Prepare() { return nids_.Prepare(); }

  Result<types::EventTypeNID> InsertEventTypeNID(Context ctx, Txn* txn, const std::string& eventType) override {
    return nids_.Insert(ctx, txn, eventType);
  }
  Result<types::EventTypeNID> SelectEventTypeNID(Context ctx, Txn* txn, const std::string& eventType) override {
    return nids_.Select(ctx, txn, eventType);
  }
  Result<std::map<std::string, types::EventTypeNID>> BulkSelectEventTypeNID(
      Context ctx, const std::vector<std::string>& eventTypes) override {
    return nids_.BulkSelect(ctx, eventTypes);
  }

 private:
  NIDTable<types::EventTypeNID> nids_;
};

class EventStateKeysTable final : public EventStateKeys {
 public:
  EventStateKeysTable(Database* db, const Texts& t)
      : t_(t),
        nids_(db, {t.insertEventStateKeyNID, t.selectEventStateKeyNID, t.bulkSelectEventStateKeyNID,
                   "bulkSelectEventStateKeyNID"}) {}
  // Prepares the three statements held by nids_ first, then the two that only state keys have. A
  // failure in the first group returns before the second is tried.
  Error Prepare() {
    KV_TRY(nids_.Prepare());
    return sqlutil::StatementList{{&bulkKey_, t_.bulkSelectEventStateKey},
                                  {&bulkInsert_, t_.bulkInsertEventStateKeyNID}}
        .Prepare(nids_.db());
  }
  // Reports no NIDs: a caller that needs them follows with BulkSelectEventStateKeyNID. An empty
  // list succeeds without touching the database.
  Error BulkInsertEventStateKeyNID(Context ctx, Txn* txn, const std::vector<std::string>& stateKeys) override {
    if (stateKeys.empty()) return {};
    Database* db = nids_.db();
    if (db->IsPostgres()) return TxStmt(db, txn, bulkInsert_).Exec(ctx, sqlutil::TextArray{stateKeys}).error();
    // The whole list is bound as one JSON text, so its length does not count against SQLite's
    // bound-variable limit. Keys x and y become ["x","y"], and the serializer escapes quotes and
    // backslashes inside a key.
    boost::json::array list;
    for (const auto& k : stateKeys) list.emplace_back(k);
    return TxStmt(db, txn, bulkInsert_).Exec(ctx, boost::json::serialize(list)).error();
  }
  Result<types::EventStateKeyNID> InsertEventStateKeyNID(Context ctx, Txn* txn, const std::string& stateKey) override {
    return nids_.Insert(ctx, txn, stateKey);
  }
  Result<types::EventStateKeyNID> SelectEventStateKeyNID(Context ctx, Txn* txn, const std::string& stateKey) override {
    return nids_.Select(ctx, txn, stateKey);
  }
  Result<std::map<std::string, types::EventStateKeyNID>> BulkSelectEventStateKeyNID(
      Context ctx, const std::vector<std::string>& stateKeys) override {
    return nids_.BulkSelect(ctx, stateKeys);
  }
  // The reverse lookup of BulkSelectEventStateKeyNID, with the same rule: a NID without a row is
  // missing from the map. The columns still arrive as key, then NID, although the map is keyed by
  // NID.
  Result<std::map<types::EventStateKeyNID, std::string>> BulkSelectEventStateKey(
      Context ctx, const std::vector<types::EventStateKeyNID>& nids) override {
    std::map<types::EventStateKeyNID, std::string> out;
    KV_TRY(QueryList<int64_t>(ctx, nids_.db(), nids_.lists(), nullptr, bulkKey_, t_.bulkSelectEventStateKey, Ints(nids),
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
  // Read again on each BulkSelectEventStateKey call, so t must live as long as the table, not just
  // until Prepare returns.
  const Texts& t_;
  NIDTable<types::EventStateKeyNID> nids_;
  Stmt bulkKey_, bulkInsert_;
};

}  // namespace

// The returned table keeps db and references into t; both must outlive it.
Result<std::unique_ptr<EventTypes>> NewEventTypesTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<EventTypesTable, EventTypes>(db, t);
}

Result<std::unique_ptr<EventStateKeys>> NewEventStateKeysTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<EventStateKeysTable, EventStateKeys>(db, t);
}

}  // namespace korvalin::roomserver::storage::tables
