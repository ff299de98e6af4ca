#include "roomserver/storage/tables/sqltables.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace korvalin::roomserver::storage::tables {

namespace {

using sqlutil::Blob;
using sqlutil::Database;
using sqlutil::ErrNoRows;
using sqlutil::Row;
using sqlutil::Rows;
using sqlutil::Stmt;

// A table statement on txn, or on the calling thread's write group, or on
// the pool.
Stmt TxStmt(const Database* db, Txn* txn, const Stmt& stmt) { return stmt.Bind(GroupTxn(db, txn)); }

template <class N>
std::vector<int64_t> Ints(const std::vector<N>& v) {
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (N n : v) out.push_back(static_cast<int64_t>(n));
  return out;
}

template <class N>
std::vector<N> FromInts(const std::vector<int64_t>& v) {
  std::vector<N> out;
  out.reserve(v.size());
  for (int64_t n : v) out.push_back(N{n});
  return out;
}

// Runs fn for each chunk of distinct keys of one SQLite list statement:
// within the bound-variable limit (less the reserved values the statement
// binds besides the list), and at most kMaxListValues: SQLite's cost per
// value grows with a statement's list (a 10,000-member state read takes
// about ten times as long in one statement as in chunks of 250).
constexpr int kMaxListValues = 250;
template <class K, class F>
Error ForEachListChunk(Database* db, const std::vector<K>& keys, int reserved, F&& fn) {
  int room = std::min(db->MaxVariables() - reserved, kMaxListValues);
  if (room < 1) room = 1;
  for (const auto& chunk : sqlutil::DistinctChunks(keys, static_cast<size_t>(room))) {
    if (Error e = fn(chunk)) return e;
  }
  return {};
}

// The per-call SQLite list texts of one table, each prepared the first
// time it is met, so that a list of a length met before is not compiled
// again. Only short lists (the common lengths) and a bounded number of
// texts are kept; the rest run unprepared.
class ListStmts {
 public:
  static constexpr size_t kMaxValues = 16;
  static constexpr size_t kMaxTexts = 128;

  // The prepared text, or an invalid statement when it is not kept.
  Stmt Get(Database* db, size_t values, const std::string& text) {
    if (values > kMaxValues) return Stmt();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = stmts_.find(text); it != stmts_.end()) return it->second;
      if (stmts_.size() >= kMaxTexts) return Stmt();
    }
    // Prepared outside the lock: it may wait for a connection.
    auto prepared = db->Prepare(text);
    if (!prepared.ok()) return Stmt();
    std::lock_guard<std::mutex> g(mu_);
    return stmts_.try_emplace(text, *prepared).first->second;
  }

  Result<Rows> Query(const Context& ctx, Database* db, Txn* txn, size_t values, const std::string& text,
                     const sqlutil::Args& args) {
    txn = GroupTxn(db, txn);
    if (Stmt st = Get(db, values, text); st.valid()) return st.Bind(txn).QueryArgs(ctx, args);
    return db->QueryArgs(ctx, txn, text, args);
  }
  Row QueryRow(const Context& ctx, Database* db, Txn* txn, size_t values, const std::string& text,
               const sqlutil::Args& args) {
    txn = GroupTxn(db, txn);
    if (Stmt st = Get(db, values, text); st.valid()) return st.Bind(txn).QueryRowArgs(ctx, args);
    return db->QueryRowArgs(ctx, txn, text, args);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Stmt> stmts_;
};

// Hands each row to onRow, then closes the rows (a failure to close is
// logged under readName).
template <class F>
Error DrainRows(const Context& ctx, Rows& rows, const std::string& readName, F&& onRow) {
  sqlutil::CloseRows close(ctx, rows, readName);
  while (rows.Next()) KV_TRY(onRow(rows.Current()));
  return rows.Err();
}

// Runs a read of a list of keys and hands each row to onRow. PostgreSQL
// binds the list as one array to the prepared statement; SQLite builds the
// text from tmpl for each chunk of distinct keys, so that rows come back
// as one statement over the whole list would give them (callers that need
// an order re-sort).
template <class K>
Error QueryList(const Context& ctx, Database* db, ListStmts& lists, Txn* txn, const Stmt& pg, const std::string& tmpl,
                const std::vector<K>& keys, const std::string& readName,
                const std::function<Error(const Row&)>& onRow) {
  auto drain = [&](Rows& rows) { return DrainRows(ctx, rows, readName, onRow); };
  txn = GroupTxn(db, txn);
  if (db->IsPostgres()) {
    KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db, txn, pg).Query(ctx, keys));
    return drain(rows);
  }
  return ForEachListChunk(db, keys, 0, [&](const std::vector<K>& chunk) -> Error {
    KV_ASSIGN_OR_RETURN(
        Rows rows, lists.Query(ctx, db, txn, chunk.size(), sqlutil::ExpandList(tmpl, static_cast<int>(chunk.size())),
                               sqlutil::ArgsFrom(chunk)));
    return drain(rows);
  });
}

// A NID list as a column value.
sqlutil::Value ListValue(Database* db, const std::vector<int64_t>& nids) {
  if (db->IsPostgres()) return sqlutil::Int64Array{nids};
  return NIDListJSON(nids);
}

// Reads a stored NID list from the cell scanned as text (SQLite) or array.
struct ListCell {
  std::vector<int64_t> array;
  std::string text;
  Result<std::vector<int64_t>> Get(Database* db) const {
    if (db->IsPostgres()) return array;
    return ParseNIDListJSON(text);
  }
};

// Scans a row whose column listCol is a NID list; the other columns go to
// rest, in order.
template <class... T>
Error ScanWithList(Database* db, const Row& row, size_t listCol, ListCell& list, T&... rest) {
  // Build the target pack with the list in its place.
  auto scan = [&](auto& cell) -> Error {
    if constexpr (sizeof...(T) == 0) {
      return row.Scan(cell);
    } else {
      std::tuple<T&...> others(rest...);
      if (listCol == 0) {
        return std::apply([&](auto&... o) { return row.Scan(cell, o...); }, others);
      }
      if constexpr (sizeof...(T) >= 1) {
        if (listCol == sizeof...(T)) {
          return std::apply([&](auto&... o) { return row.Scan(o..., cell); }, others);
        }
      }
      return NewError("ScanWithList: unsupported column position");
    }
  };
  if (db->IsPostgres()) return scan(list.array);
  return scan(list.text);
}

// The engines a table statement is prepared on.
enum StmtEngines { kBothEngines, kPostgresOnly, kSQLiteOnly };

struct TableStmt {
  Stmt* slot;
  const std::string& sql;
  StmtEngines on = kBothEngines;
};

// Prepares, in order, each statement the engine of db uses; stops at the
// first failure.
Error PrepareStatements(Database* db, std::initializer_list<TableStmt> stmts) {
  for (const TableStmt& s : stmts) {
    if (s.on == kPostgresOnly && !db->IsPostgres()) continue;
    if (s.on == kSQLiteOnly && db->IsPostgres()) continue;
    KV_ASSIGN_OR_RETURN(*s.slot, db->Prepare(s.sql));
  }
  return {};
}

// ---------------------------------------------------------------------------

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

  Result<types::EventTypeNID> InsertEventTypeNID(const Context& ctx, Txn* txn, const std::string& eventType) override {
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
  Result<types::EventTypeNID> SelectEventTypeNID(const Context& ctx, Txn* txn, const std::string& eventType) override {
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, select_).QueryRow(ctx, eventType).Scan(nid));
    return types::EventTypeNID{nid};
  }
  Result<std::map<std::string, types::EventTypeNID>> BulkSelectEventTypeNID(
      const Context& ctx, const std::vector<std::string>& eventTypes) override {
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
  Error BulkInsertEventStateKeyNID(const Context& ctx, Txn* txn, const std::vector<std::string>& stateKeys) override {
    if (stateKeys.empty()) return {};
    if (db_->IsPostgres()) return TxStmt(db_, txn, bulkInsert_).Exec(ctx, sqlutil::TextArray{stateKeys}).error();
    boost::json::array list;
    for (const auto& k : stateKeys) list.emplace_back(k);
    return TxStmt(db_, txn, bulkInsert_).Exec(ctx, boost::json::serialize(list)).error();
  }
  Result<types::EventStateKeyNID> InsertEventStateKeyNID(const Context& ctx, Txn* txn,
                                                         const std::string& stateKey) override {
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
  Result<types::EventStateKeyNID> SelectEventStateKeyNID(const Context& ctx, Txn* txn,
                                                         const std::string& stateKey) override {
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, select_).QueryRow(ctx, stateKey).Scan(nid));
    return types::EventStateKeyNID{nid};
  }
  Result<std::map<std::string, types::EventStateKeyNID>> BulkSelectEventStateKeyNID(
      const Context& ctx, const std::vector<std::string>& stateKeys) override {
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
      const Context& ctx, const std::vector<types::EventStateKeyNID>& nids) override {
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

bool TupleLess(const types::StateKeyTuple& a, const types::StateKeyTuple& b) { return a.LessThan(b); }

// Appends the state entry of a row of event type NID, state key NID, event NID.
Error AppendStateEntry(const Row& row, std::vector<types::StateEntry>& out) {
  int64_t type = 0, key = 0, nid = 0;
  KV_TRY(row.Scan(type, key, nid));
  types::StateEntry e;
  e.EventTypeNID = types::EventTypeNID{type};
  e.EventStateKeyNID = types::EventStateKeyNID{key};
  e.EventNID = types::EventNID{nid};
  out.push_back(e);
  return {};
}

class EventsTable final : public Events {
 public:
  EventsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    // SQLite prepares its list texts with their single placeholder so that a
    // bad text fails the opening; the reads build their own per call.
    return PrepareStatements(db_, {
                                      {&insertEvent_, t_.insertEvent},
                                      {&selectEvent_, t_.selectEvent},
                                      {&bulkSelectStateEventByID_, t_.bulkSelectStateEventByID},
                                      {&bulkSelectStateEventByNID_, t_.bulkSelectStateEventByNID, kPostgresOnly},
                                      {&bulkSelectStateAtEventByID_, t_.bulkSelectStateAtEventByID},
                                      {&updateEventState_, t_.updateEventState},
                                      {&updateEventSentToOutput_, t_.updateEventSentToOutput},
                                      {&selectEventSentToOutput_, t_.selectEventSentToOutput},
                                      {&selectEventID_, t_.selectEventID},
                                      {&bulkSelectStateAtEventAndReference_, t_.bulkSelectStateAtEventAndReference},
                                      {&bulkSelectEventReference_, t_.bulkSelectEventReference},
                                      {&bulkSelectEventID_, t_.bulkSelectEventID},
                                      {&bulkSelectEventNID_, t_.bulkSelectEventNID},
                                      {&selectMaxEventDepth_, t_.selectMaxEventDepth, kPostgresOnly},
                                      {&selectRoomNIDsForEventNIDs_, t_.selectRoomNIDsForEventNIDs, kPostgresOnly},
                                  });
  }

  Result<InsertedEvent> InsertEvent(const Context& ctx, Txn* txn, types::RoomNID roomNID,
                                    types::EventTypeNID eventTypeNID, types::EventStateKeyNID eventStateKeyNID,
                                    const std::string& eventID, const std::string& referenceSHA256,
                                    const std::vector<types::EventNID>& authEventNIDs, int64_t depth,
                                    bool isRejected) override {
    InsertedEvent out;
    auto args = sqlutil::MakeArgs(static_cast<int64_t>(roomNID), static_cast<int64_t>(eventTypeNID),
                                  static_cast<int64_t>(eventStateKeyNID), eventID, Blob(referenceSHA256),
                                  ListValue(db_, Ints(authEventNIDs)), depth, isRejected);
    if (db_->IsPostgres()) {
      int64_t nid = 0, snap = 0;
      KV_TRY(TxStmt(db_, txn, insertEvent_).QueryRowArgs(ctx, args).Scan(nid, snap));
      out.EventNID = types::EventNID{nid};
      out.StateSnapshotNID = types::StateSnapshotNID{snap};
      return out;
    }
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(db_, txn, insertEvent_).ExecArgs(ctx, args));
    if (r.rows_affected == 0) return ErrNoRows;
    out.EventNID = types::EventNID{r.last_insert_id};
    return out;
  }

  Result<InsertedEvent> SelectEvent(const Context& ctx, Txn* txn, const std::string& eventID) override {
    int64_t nid = 0, snap = 0;
    KV_TRY(TxStmt(db_, txn, selectEvent_).QueryRow(ctx, eventID).Scan(nid, snap));
    return InsertedEvent{types::EventNID{nid}, types::StateSnapshotNID{snap}};
  }

  Result<std::vector<types::StateEntry>> BulkSelectStateEventByID(const Context& ctx,
                                                                  const std::vector<std::string>& eventIDs) override {
    std::vector<types::StateEntry> out;
    out.reserve(eventIDs.size());
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulkSelectStateEventByID_, t_.bulkSelectStateEventByID,
                                  eventIDs, "bulkSelectStateEventByID",
                                  [&](const Row& row) { return AppendStateEntry(row, out); }));
    std::stable_sort(out.begin(), out.end(), TupleLess);
    if (out.size() != eventIDs.size()) {
      return MakeError<types::MissingEventError>(
          fmt::format("storage: state event IDs missing from the database ({} != {})", out.size(), eventIDs.size()));
    }
    return out;
  }

  Result<std::vector<types::StateEntry>> BulkSelectStateEventByNID(
      const Context& ctx, const std::vector<types::EventNID>& eventNIDs,
      std::vector<types::StateKeyTuple>& stateKeyTuples) override {
    std::sort(stateKeyTuples.begin(), stateKeyTuples.end(), TupleLess);
    std::vector<int64_t> typeNIDs, keyNIDs;
    for (const auto& t : stateKeyTuples) {
      typeNIDs.push_back(static_cast<int64_t>(t.EventTypeNID));
      keyNIDs.push_back(static_cast<int64_t>(t.EventStateKeyNID));
    }
    for (auto* v : {&typeNIDs, &keyNIDs}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    std::vector<types::StateEntry> out;
    auto onRow = [&](const Row& row) { return AppendStateEntry(row, out); };
    auto drain = [&](Rows& rows) { return DrainRows(ctx, rows, "bulkSelectStateEventByNID", onRow); };
    if (db_->IsPostgres()) {
      KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, nullptr, bulkSelectStateEventByNID_)
                                         .Query(ctx, sqlutil::Int64Array{Ints(eventNIDs)},
                                                sqlutil::Int64Array{typeNIDs}, sqlutil::Int64Array{keyNIDs}));
      KV_TRY(drain(rows));
      return out;
    }
    int reserved = static_cast<int>(typeNIDs.size() + keyNIDs.size());
    KV_TRY(ForEachListChunk(db_, Ints(eventNIDs), reserved, [&](const std::vector<int64_t>& chunk) -> Error {
      int n = static_cast<int>(chunk.size());
      std::string sql = sqlutil::ExpandList(t_.bulkSelectStateEventByNID, n);
      sqlutil::Args args = sqlutil::ArgsFrom(chunk);
      if (!typeNIDs.empty()) {
        sql += " AND event_type_nid IN " + sqlutil::QueryVariadicOffset(static_cast<int>(typeNIDs.size()), n);
        sqlutil::AppendArgs(args, typeNIDs);
      }
      if (!keyNIDs.empty()) {
        sql += " AND event_state_key_nid IN " +
               sqlutil::QueryVariadicOffset(static_cast<int>(keyNIDs.size()), n + static_cast<int>(typeNIDs.size()));
        sqlutil::AppendArgs(args, keyNIDs);
      }
      sql += " ORDER BY event_type_nid, event_state_key_nid ASC";
      auto rows = lists_.Query(ctx, db_, nullptr, args.size(), sql, args);
      if (!rows.ok()) return Errorf("selectStmt.QueryContext: {}", rows.error());
      return drain(*rows);
    }));
    std::stable_sort(out.begin(), out.end(), TupleLess);
    return out;
  }

  Result<std::vector<types::StateAtEvent>> BulkSelectStateAtEventByID(
      const Context& ctx, const std::vector<std::string>& eventIDs) override {
    std::vector<types::StateAtEvent> out;
    out.reserve(eventIDs.size());
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulkSelectStateAtEventByID_, t_.bulkSelectStateAtEventByID,
                                  eventIDs, "bulkSelectStateAtEventByID", [&](const Row& row) -> Error {
                                    int64_t type = 0, key = 0, nid = 0, snap = 0;
                                    bool rejected = false;
                                    KV_TRY(row.Scan(type, key, nid, snap, rejected));
                                    if (snap == 0) {
                                      return MakeError<types::MissingEventError>(
                                          fmt::format("storage: missing state for event NID {}", nid));
                                    }
                                    types::StateAtEvent s;
                                    s.EventTypeNID = types::EventTypeNID{type};
                                    s.EventStateKeyNID = types::EventStateKeyNID{key};
                                    s.EventNID = types::EventNID{nid};
                                    s.BeforeStateSnapshotNID = types::StateSnapshotNID{snap};
                                    s.IsRejected = rejected;
                                    out.push_back(s);
                                    return {};
                                  }));
    if (out.size() != eventIDs.size()) {
      return MakeError<types::MissingEventError>(
          fmt::format("storage: event IDs missing from the database ({} != {})", out.size(), eventIDs.size()));
    }
    return out;
  }

  Error UpdateEventState(const Context& ctx, Txn* txn, types::EventNID eventNID,
                         types::StateSnapshotNID stateNID) override {
    auto nid = static_cast<int64_t>(eventNID);
    auto snap = static_cast<int64_t>(stateNID);
    if (db_->IsPostgres()) return TxStmt(db_, txn, updateEventState_).Exec(ctx, nid, snap).error();
    return TxStmt(db_, txn, updateEventState_).Exec(ctx, snap, nid).error();
  }
  Result<bool> SelectEventSentToOutput(const Context& ctx, Txn* txn, types::EventNID eventNID) override {
    bool sent = false;
    KV_TRY(TxStmt(db_, txn, selectEventSentToOutput_).QueryRow(ctx, static_cast<int64_t>(eventNID)).Scan(sent));
    return sent;
  }
  Error UpdateEventSentToOutput(const Context& ctx, Txn* txn, types::EventNID eventNID) override {
    return TxStmt(db_, txn, updateEventSentToOutput_).Exec(ctx, static_cast<int64_t>(eventNID)).error();
  }
  Result<std::string> SelectEventID(const Context& ctx, Txn* txn, types::EventNID eventNID) override {
    std::string id;
    KV_TRY(TxStmt(db_, txn, selectEventID_).QueryRow(ctx, static_cast<int64_t>(eventNID)).Scan(id));
    return id;
  }

  Result<std::vector<types::StateAtEventAndReference>> BulkSelectStateAtEventAndReference(
      const Context& ctx, Txn* txn, const std::vector<types::EventNID>& eventNIDs) override {
    std::vector<types::StateAtEventAndReference> out;
    out.reserve(eventNIDs.size());
    Error err = QueryList<int64_t>(ctx, db_, lists_, txn, bulkSelectStateAtEventAndReference_,
                                   t_.bulkSelectStateAtEventAndReference, Ints(eventNIDs),
                                   "bulkSelectStateAtEventAndReference", [&](const Row& row) -> Error {
                                     int64_t type = 0, key = 0, nid = 0, snap = 0;
                                     std::string id, hash;
                                     KV_TRY(row.Scan(type, key, nid, snap, id, hash));
                                     types::StateAtEventAndReference s;
                                     s.EventTypeNID = types::EventTypeNID{type};
                                     s.EventStateKeyNID = types::EventStateKeyNID{key};
                                     s.EventNID = types::EventNID{nid};
                                     s.BeforeStateSnapshotNID = types::StateSnapshotNID{snap};
                                     s.EventID = id;
                                     s.EventSHA256 = hash;
                                     out.push_back(std::move(s));
                                     return {};
                                   });
    if (err) return db_->IsSQLite() ? Errorf("sqlutil.TxStmt.QueryContext: {}", err) : err;
    if (out.size() != eventNIDs.size()) {
      return Errorf("storage: event NIDs missing from the database ({} != {})", out.size(), eventNIDs.size());
    }
    return out;
  }

  Result<std::vector<hollowmere::EventReference>> BulkSelectEventReference(
      const Context& ctx, Txn* txn, const std::vector<types::EventNID>& eventNIDs) override {
    std::vector<hollowmere::EventReference> out;
    out.reserve(eventNIDs.size());
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, txn, bulkSelectEventReference_, t_.bulkSelectEventReference,
                              Ints(eventNIDs), "bulkSelectEventReference", [&](const Row& row) -> Error {
                                hollowmere::EventReference ref;
                                KV_TRY(row.Scan(ref.EventID, ref.EventSHA256));
                                out.push_back(std::move(ref));
                                return {};
                              }));
    if (out.size() != eventNIDs.size()) {
      return Errorf("storage: event NIDs missing from the database ({} != {})", out.size(), eventNIDs.size());
    }
    return out;
  }

  Result<std::map<types::EventNID, std::string>> BulkSelectEventID(
      const Context& ctx, const std::vector<types::EventNID>& eventNIDs) override {
    std::map<types::EventNID, std::string> out;
    size_t rows = 0;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulkSelectEventID_, t_.bulkSelectEventID, Ints(eventNIDs),
                              "bulkSelectEventID", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                std::string id;
                                KV_TRY(row.Scan(nid, id));
                                out[types::EventNID{nid}] = id;
                                ++rows;
                                return {};
                              }));
    if (rows != eventNIDs.size()) {
      return Errorf("storage: event NIDs missing from the database ({} != {})", rows, eventNIDs.size());
    }
    return out;
  }

  Result<std::map<std::string, types::EventNID>> BulkSelectEventNID(const Context& ctx,
                                                                    const std::vector<std::string>& eventIDs) override {
    std::map<std::string, types::EventNID> out;
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulkSelectEventNID_, t_.bulkSelectEventNID, eventIDs,
                                  "bulkSelectEventNID", [&](const Row& row) -> Error {
                                    std::string id;
                                    int64_t nid = 0;
                                    KV_TRY(row.Scan(id, nid));
                                    out[id] = types::EventNID{nid};
                                    return {};
                                  }));
    return out;
  }

  Result<int64_t> SelectMaxEventDepth(const Context& ctx, Txn* txn,
                                      const std::vector<types::EventNID>& eventNIDs) override {
    int64_t depth = 0;
    if (db_->IsPostgres()) {
      KV_TRY(TxStmt(db_, txn, selectMaxEventDepth_).QueryRow(ctx, sqlutil::Int64Array{Ints(eventNIDs)}).Scan(depth));
      return depth;
    }
    // The greatest of the chunks' answers is the answer over the whole list.
    KV_TRY(ForEachListChunk(db_, Ints(eventNIDs), 0, [&](const std::vector<int64_t>& chunk) -> Error {
      int64_t d = 0;
      Error e = lists_
                    .QueryRow(ctx, db_, txn, chunk.size(),
                              sqlutil::ExpandList(t_.selectMaxEventDepth, static_cast<int>(chunk.size())),
                              sqlutil::ArgsFrom(chunk))
                    .Scan(d);
      if (e) return Errorf("sqlutil.TxStmt.QueryRowContext: {}", e);
      depth = std::max(depth, d);
      return {};
    }));
    return depth;
  }

  Result<std::map<types::EventNID, types::RoomNID>> SelectRoomNIDsForEventNIDs(
      const Context& ctx, const std::vector<types::EventNID>& eventNIDs) override {
    std::map<types::EventNID, types::RoomNID> out;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, selectRoomNIDsForEventNIDs_, t_.selectRoomNIDsForEventNIDs,
                              Ints(eventNIDs), "selectRoomNIDsForEventNIDsStmt", [&](const Row& row) -> Error {
                                int64_t nid = 0, room = 0;
                                KV_TRY(row.Scan(nid, room));
                                out[types::EventNID{nid}] = types::RoomNID{room};
                                return {};
                              }));
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insertEvent_, selectEvent_, bulkSelectStateEventByID_, bulkSelectStateEventByNID_, bulkSelectStateAtEventByID_,
      updateEventState_, updateEventSentToOutput_, selectEventSentToOutput_, selectEventID_,
      bulkSelectStateAtEventAndReference_, bulkSelectEventReference_, bulkSelectEventID_, bulkSelectEventNID_,
      selectMaxEventDepth_, selectRoomNIDsForEventNIDs_;
};

class EventJSONTable final : public EventJSON {
 public:
  EventJSONTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, t_.insertEventJSON}, {&bulk_, t_.bulkSelectEventJSON}}.Prepare(db_);
  }
  Error InsertEventJSON(const Context& ctx, Txn* txn, types::EventNID eventNID, const std::string& json) override {
    return TxStmt(db_, txn, insert_).Exec(ctx, static_cast<int64_t>(eventNID), Blob(json)).error();
  }
  Result<std::vector<EventJSONPair>> BulkSelectEventJSON(const Context& ctx,
                                                         const std::vector<types::EventNID>& eventNIDs) override {
    std::vector<EventJSONPair> out;
    out.reserve(eventNIDs.size());
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulk_, t_.bulkSelectEventJSON, Ints(eventNIDs),
                              "bulkSelectEventJSON", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                EventJSONPair p;
                                KV_TRY(row.Scan(nid, p.EventJSON));
                                p.EventNID = types::EventNID{nid};
                                out.push_back(std::move(p));
                                return {};
                              }));
    std::sort(out.begin(), out.end(),
              [](const EventJSONPair& a, const EventJSONPair& b) { return a.EventNID < b.EventNID; });
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, bulk_;
};

class TransactionsTable final : public Transactions {
 public:
  TransactionsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, t_.insertTransaction}, {&select_, t_.selectTransactionEventID}}.Prepare(
        db_);
  }
  Error InsertTransaction(const Context& ctx, Txn* txn, const std::string& transactionID, int64_t sessionID,
                          const std::string& userID, const std::string& eventID) override {
    return TxStmt(db_, txn, insert_).Exec(ctx, transactionID, sessionID, userID, eventID).error();
  }
  Result<std::string> SelectTransactionEventID(const Context& ctx, const std::string& transactionID, int64_t sessionID,
                                               const std::string& userID) override {
    std::string id;
    KV_TRY(TxStmt(db_, nullptr, select_).QueryRow(ctx, transactionID, sessionID, userID).Scan(id));
    return id;
  }

 private:
  Database* db_;
  const Texts& t_;
  Stmt insert_, select_;
};

class RoomsTable final : public Rooms {
 public:
  RoomsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_,
                             {
                                 {&insertRoomNID_, t_.insertRoomNID},
                                 {&selectRoomNID_, t_.selectRoomNID},
                                 {&selectLatestEventNIDs_, t_.selectLatestEventNIDs},
                                 {&selectLatestEventNIDsForUpdate_, t_.selectLatestEventNIDsForUpdate},
                                 {&updateLatestEventNIDs_, t_.updateLatestEventNIDs},
                                 {&selectRoomVersionsForRoomNIDs_, t_.selectRoomVersionsForRoomNIDs, kPostgresOnly},
                                 {&selectRoomInfo_, t_.selectRoomInfo},
                                 {&selectRoomIDs_, t_.selectRoomIDs},
                                 {&bulkSelectRoomIDs_, t_.bulkSelectRoomIDs, kPostgresOnly},
                                 {&bulkSelectRoomNIDs_, t_.bulkSelectRoomNIDs, kPostgresOnly},
                             });
  }

  Result<types::RoomNID> InsertRoomNID(const Context& ctx, Txn* txn, const std::string& roomID,
                                       const hollowmere::RoomVersion& roomVersion) override {
    if (db_->IsPostgres()) {
      int64_t nid = 0;
      KV_TRY(TxStmt(db_, txn, insertRoomNID_).QueryRow(ctx, roomID, roomVersion.str()).Scan(nid));
      return types::RoomNID{nid};
    }
    auto r = TxStmt(db_, txn, insertRoomNID_).Exec(ctx, roomID, roomVersion.str());
    if (!r.ok()) return Errorf("insertStmt.ExecContext: {}", r.error());
    auto nid = SelectRoomNID(ctx, txn, roomID);
    if (!nid.ok()) return Errorf("s.SelectRoomNID: {}", nid.error());
    return *nid;
  }
  Result<types::RoomNID> SelectRoomNID(const Context& ctx, Txn* txn, const std::string& roomID) override {
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, selectRoomNID_).QueryRow(ctx, roomID).Scan(nid));
    return types::RoomNID{nid};
  }
  Result<LatestEventNIDs> SelectLatestEventNIDs(const Context& ctx, Txn* txn, types::RoomNID roomNID) override {
    ListCell list;
    int64_t snap = 0;
    Row row = TxStmt(db_, txn, selectLatestEventNIDs_).QueryRow(ctx, static_cast<int64_t>(roomNID));
    KV_TRY(ScanWithList(db_, row, 0, list, snap));
    KV_ASSIGN_OR_RETURN(std::vector<int64_t> nids, list.Get(db_));
    LatestEventNIDs out;
    out.EventNIDs = FromInts<types::EventNID>(nids);
    out.StateSnapshotNID = types::StateSnapshotNID{snap};
    return out;
  }
  Result<LatestEventNIDs> SelectLatestEventsNIDsForUpdate(const Context& ctx, Txn* txn,
                                                          types::RoomNID roomNID) override {
    ListCell list;
    int64_t last = 0, snap = 0;
    Row row = TxStmt(db_, txn, selectLatestEventNIDsForUpdate_).QueryRow(ctx, static_cast<int64_t>(roomNID));
    KV_TRY(ScanWithList(db_, row, 0, list, last, snap));
    KV_ASSIGN_OR_RETURN(std::vector<int64_t> nids, list.Get(db_));
    LatestEventNIDs out;
    out.EventNIDs = FromInts<types::EventNID>(nids);
    out.LastEventSentNID = types::EventNID{last};
    out.StateSnapshotNID = types::StateSnapshotNID{snap};
    return out;
  }
  Error UpdateLatestEventNIDs(const Context& ctx, Txn* txn, types::RoomNID roomNID,
                              const std::vector<types::EventNID>& eventNIDs, types::EventNID lastEventSentNID,
                              types::StateSnapshotNID stateSnapshotNID) override {
    auto room = static_cast<int64_t>(roomNID);
    auto last = static_cast<int64_t>(lastEventSentNID);
    auto snap = static_cast<int64_t>(stateSnapshotNID);
    if (db_->IsPostgres()) {
      return TxStmt(db_, txn, updateLatestEventNIDs_)
          .Exec(ctx, room, sqlutil::Int64Array{Ints(eventNIDs)}, last, snap)
          .error();
    }
    return TxStmt(db_, txn, updateLatestEventNIDs_).Exec(ctx, NIDListJSON(Ints(eventNIDs)), last, snap, room).error();
  }
  Result<std::map<types::RoomNID, hollowmere::RoomVersion>> SelectRoomVersionsForRoomNIDs(
      const Context& ctx, const std::vector<types::RoomNID>& roomNIDs) override {
    std::map<types::RoomNID, hollowmere::RoomVersion> out;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, selectRoomVersionsForRoomNIDs_,
                              t_.selectRoomVersionsForRoomNIDs, Ints(roomNIDs), "selectRoomVersionsForRoomNIDsStmt",
                              [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                std::string version;
                                KV_TRY(row.Scan(nid, version));
                                out[types::RoomNID{nid}] = hollowmere::RoomVersion(version);
                                return {};
                              }));
    return out;
  }
  Result<std::optional<types::RoomInfo>> SelectRoomInfo(const Context& ctx, const std::string& roomID) override {
    std::string version;
    int64_t nid = 0, snap = 0;
    ListCell list;
    Row row = TxStmt(db_, nullptr, selectRoomInfo_).QueryRow(ctx, roomID);
    Error err = ScanWithList(db_, row, 3, list, version, nid, snap);
    if (Is(err, ErrNoRows)) return std::optional<types::RoomInfo>();
    KV_TRY(err);
    KV_ASSIGN_OR_RETURN(std::vector<int64_t> latest, list.Get(db_));
    types::RoomInfo info;
    info.RoomNID = types::RoomNID{nid};
    info.RoomVersion = hollowmere::RoomVersion(version);
    info.StateSnapshotNID = types::StateSnapshotNID{snap};
    info.IsStub = latest.empty();
    return std::optional<types::RoomInfo>(info);
  }
  Result<std::vector<std::string>> SelectRoomIDs(const Context& ctx) override {
    KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, nullptr, selectRoomIDs_).Query(ctx));
    sqlutil::CloseRows close(ctx, rows, "selectRoomIDsStmt");
    std::vector<std::string> out;
    while (rows.Next()) {
      std::string id;
      KV_TRY(rows.Scan(id));
      out.push_back(std::move(id));
    }
    KV_TRY(rows.Err());
    return out;
  }
  Result<std::vector<std::string>> BulkSelectRoomIDs(const Context& ctx,
                                                     const std::vector<types::RoomNID>& roomNIDs) override {
    std::vector<std::string> out;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulkSelectRoomIDs_, t_.bulkSelectRoomIDs, Ints(roomNIDs),
                              "bulkSelectRoomIDsStmt", [&](const Row& row) -> Error {
                                std::string id;
                                KV_TRY(row.Scan(id));
                                out.push_back(std::move(id));
                                return {};
                              }));
    return out;
  }
  Result<std::vector<types::RoomNID>> BulkSelectRoomNIDs(const Context& ctx,
                                                         const std::vector<std::string>& roomIDs) override {
    std::vector<types::RoomNID> out;
    KV_TRY(QueryList<std::string>(ctx, db_, lists_, nullptr, bulkSelectRoomNIDs_, t_.bulkSelectRoomNIDs, roomIDs,
                                  "bulkSelectRoomNIDsStmt", [&](const Row& row) -> Error {
                                    int64_t nid = 0;
                                    KV_TRY(row.Scan(nid));
                                    out.push_back(types::RoomNID{nid});
                                    return {};
                                  }));
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insertRoomNID_, selectRoomNID_, selectLatestEventNIDs_, selectLatestEventNIDsForUpdate_, updateLatestEventNIDs_,
      selectRoomVersionsForRoomNIDs_, selectRoomInfo_, selectRoomIDs_, bulkSelectRoomIDs_, bulkSelectRoomNIDs_;
};

class StateBlockTable final : public StateBlock {
 public:
  StateBlockTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_, {
                                      {&insert_, t_.insertStateData},
                                      {&bulk_, t_.bulkSelectStateBlockEntries, kPostgresOnly},
                                  });
  }
  Result<types::StateBlockNID> BulkInsertStateData(const Context& ctx, Txn* txn,
                                                   const types::StateEntries& entries) override {
    types::StateEntries sorted = entries;
    sorted.Sort();
    types::EventNIDs nids;
    for (const auto& e : sorted) {
      if (nids.empty() || nids.back() != e.EventNID) nids.push_back(e.EventNID);
    }
    std::vector<int64_t> ints = Ints(static_cast<const std::vector<types::EventNID>&>(nids));
    sqlutil::Value list =
        db_->IsPostgres() ? sqlutil::Value(sqlutil::Int64Array{ints}) : sqlutil::Value(Blob(NIDListJSON(ints)));
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, insert_).QueryRow(ctx, Blob(nids.Hash()), list).Scan(nid));
    return types::StateBlockNID{nid};
  }
  Result<std::vector<types::EventNIDs>> BulkSelectStateBlockEntries(
      const Context& ctx, const types::StateBlockNIDs& stateBlockNIDs) override {
    std::vector<std::pair<int64_t, types::EventNIDs>> found;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulk_, t_.bulkSelectStateBlockEntries,
                              Ints(static_cast<const std::vector<types::StateBlockNID>&>(stateBlockNIDs)),
                              "bulkSelectStateBlockEntries", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                ListCell list;
                                KV_TRY(ScanWithList(db_, row, 1, list, nid));
                                auto nids = list.Get(db_);
                                if (!nids.ok()) return Errorf("json.Unmarshal: {}", nids.error());
                                types::EventNIDs events;
                                for (int64_t n : *nids) events.push_back(types::EventNID{n});
                                found.emplace_back(nid, std::move(events));
                                return {};
                              }));
    if (found.size() != stateBlockNIDs.size()) {
      return Errorf("storage: state data NIDs missing from the database ({} != {})", found.size(),
                    stateBlockNIDs.size());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<types::EventNIDs> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, bulk_;
};

class StateSnapshotTable final : public StateSnapshot {
 public:
  StateSnapshotTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_, {{&insert_, t_.insertState}, {&bulk_, t_.bulkSelectStateBlockNIDs, kPostgresOnly}});
  }
  Result<types::StateSnapshotNID> InsertState(const Context& ctx, Txn* txn, types::RoomNID roomNID,
                                              const types::StateBlockNIDs& stateBlockNIDs) override {
    types::StateBlockNIDs sorted = stateBlockNIDs;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<int64_t> ints = Ints(static_cast<const std::vector<types::StateBlockNID>&>(sorted));
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, insert_)
               .QueryRow(ctx, Blob(sorted.Hash()), static_cast<int64_t>(roomNID), ListValue(db_, ints))
               .Scan(nid));
    return types::StateSnapshotNID{nid};
  }
  Result<std::vector<types::StateBlockNIDList>> BulkSelectStateBlockNIDs(
      const Context& ctx, const std::vector<types::StateSnapshotNID>& stateNIDs) override {
    std::vector<types::StateBlockNIDList> out;
    out.reserve(stateNIDs.size());
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, bulk_, t_.bulkSelectStateBlockNIDs, Ints(stateNIDs),
                              "bulkSelectStateBlockNIDs", [&](const Row& row) -> Error {
                                int64_t nid = 0;
                                ListCell list;
                                KV_TRY(ScanWithList(db_, row, 1, list, nid));
                                KV_ASSIGN_OR_RETURN(std::vector<int64_t> blocks, list.Get(db_));
                                types::StateBlockNIDList l;
                                l.StateSnapshotNID = types::StateSnapshotNID{nid};
                                for (int64_t b : blocks) l.StateBlockNIDs.push_back(types::StateBlockNID{b});
                                out.push_back(std::move(l));
                                return {};
                              }));
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.StateSnapshotNID < b.StateSnapshotNID; });
    if (out.size() != stateNIDs.size()) {
      return Errorf("storage: state NIDs missing from the database ({} != {})", out.size(), stateNIDs.size());
    }
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, bulk_;
};

class PreviousEventsTable final : public PreviousEvents {
 public:
  PreviousEventsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_, {
                                      {&insert_, t_.insertPreviousEvent},
                                      {&selectNIDs_, t_.selectPreviousEventNIDs, kSQLiteOnly},
                                      {&exists_, t_.selectPreviousEventExists},
                                  });
  }
  // The hash is bound as a blob even when empty, never as NULL: a NULL
  // would never match the lookups and would defeat the unique key.
  Error InsertPreviousEvent(const Context& ctx, Txn* txn, const std::string& previousEventID,
                            const std::string& previousEventReferenceSHA256, types::EventNID eventNID) override {
    auto nid = static_cast<int64_t>(eventNID);
    if (db_->IsPostgres()) {
      return TxStmt(db_, txn, insert_).Exec(ctx, previousEventID, Blob(previousEventReferenceSHA256), nid).error();
    }
    std::string self = fmt::format("{}", nid);
    std::string list;
    Error e =
        TxStmt(db_, txn, selectNIDs_).QueryRow(ctx, previousEventID, Blob(previousEventReferenceSHA256)).Scan(list);
    if (e && !Is(e, ErrNoRows)) return Errorf("selectStmt.QueryRowContext.Scan: {}", e);
    if (!e && !list.empty()) {
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (list.compare(start, comma - start, self) == 0 && comma - start == self.size()) return {};
        start = comma + 1;
      }
      list += "," + self;
    } else {
      list = self;
    }
    return TxStmt(db_, txn, insert_).Exec(ctx, previousEventID, Blob(previousEventReferenceSHA256), list).error();
  }
  Error SelectPreviousEventExists(const Context& ctx, Txn* txn, const std::string& eventID,
                                  const std::string& eventReferenceSHA256) override {
    int64_t one = 0;
    return TxStmt(db_, txn, exists_).QueryRow(ctx, eventID, Blob(eventReferenceSHA256)).Scan(one);
  }

 private:
  Database* db_;
  const Texts& t_;
  Stmt insert_, selectNIDs_, exists_;
};

class RedactionsTable final : public Redactions {
 public:
  RedactionsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, t_.insertRedaction},
                                  {&byRedaction_, t_.selectRedactionInfoByRedactionEventID},
                                  {&byRedacted_, t_.selectRedactionInfoByEventBeingRedacted},
                                  {&mark_, t_.markRedactionValidated}}
        .Prepare(db_);
  }
  Error InsertRedaction(const Context& ctx, Txn* txn, const RedactionInfo& info) override {
    return TxStmt(db_, txn, insert_).Exec(ctx, info.RedactionEventID, info.RedactsEventID, info.Validated).error();
  }
  Result<std::optional<RedactionInfo>> SelectRedactionInfoByRedactionEventID(const Context& ctx, Txn* txn,
                                                                             const std::string& id) override {
    return One(TxStmt(db_, txn, byRedaction_).QueryRow(ctx, id));
  }
  Result<std::optional<RedactionInfo>> SelectRedactionInfoByEventBeingRedacted(const Context& ctx, Txn* txn,
                                                                               const std::string& id) override {
    return One(TxStmt(db_, txn, byRedacted_).QueryRow(ctx, id));
  }
  Error MarkRedactionValidated(const Context& ctx, Txn* txn, const std::string& redactionID, bool validated) override {
    return TxStmt(db_, txn, mark_).Exec(ctx, redactionID, validated).error();
  }

 private:
  static Result<std::optional<RedactionInfo>> One(const Row& row) {
    RedactionInfo info;
    Error e = row.Scan(info.RedactionEventID, info.RedactsEventID, info.Validated);
    if (Is(e, ErrNoRows)) return std::optional<RedactionInfo>();
    KV_TRY(e);
    return std::optional<RedactionInfo>(std::move(info));
  }
  Database* db_;
  const Texts& t_;
  Stmt insert_, byRedaction_, byRedacted_, mark_;
};

class InvitesTable final : public Invites {
 public:
  InvitesTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_, {
                                      {&insert_, t_.insertInviteEvent},
                                      {&selectActive_, t_.selectInviteActiveForUserInRoom},
                                      {&retire_, t_.updateInviteRetired},
                                      {&aboutToRetire_, t_.selectInvitesAboutToRetire, kSQLiteOnly},
                                  });
  }
  Result<bool> InsertInviteEvent(const Context& ctx, Txn* txn, const std::string& inviteEventID, types::RoomNID roomNID,
                                 types::EventStateKeyNID targetUserNID, types::EventStateKeyNID senderUserNID,
                                 const std::string& inviteEventJSON) override {
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(db_, txn, insert_)
                                                   .Exec(ctx, inviteEventID, static_cast<int64_t>(roomNID),
                                                         static_cast<int64_t>(targetUserNID),
                                                         static_cast<int64_t>(senderUserNID), Blob(inviteEventJSON)));
    return r.rows_affected != 0;
  }
  Result<std::vector<std::string>> UpdateInviteRetired(const Context& ctx, Txn* txn, types::RoomNID roomNID,
                                                       types::EventStateKeyNID targetUserNID) override {
    auto room = static_cast<int64_t>(roomNID);
    auto target = static_cast<int64_t>(targetUserNID);
    std::vector<std::string> ids;
    auto collect = [&](Rows& rows, const char* name) -> Error {
      sqlutil::CloseRows close(ctx, rows, name);
      while (rows.Next()) {
        std::string id;
        KV_TRY(rows.Scan(id));
        ids.push_back(std::move(id));
      }
      return rows.Err();
    };
    if (db_->IsPostgres()) {
      KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, txn, retire_).Query(ctx, room, target));
      KV_TRY(collect(rows, "updateInviteRetired"));
      return ids;
    }
    KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, txn, aboutToRetire_).Query(ctx, room, target));
    KV_TRY(collect(rows, "UpdateInviteRetired"));
    KV_TRY(TxStmt(db_, txn, retire_).Exec(ctx, room, target).error());
    return ids;
  }
  Result<ActiveInvites> SelectInviteActiveForUserInRoom(const Context& ctx, types::EventStateKeyNID targetUserNID,
                                                        types::RoomNID roomNID) override {
    KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, nullptr, selectActive_)
                                       .Query(ctx, static_cast<int64_t>(targetUserNID), static_cast<int64_t>(roomNID)));
    sqlutil::CloseRows close(ctx, rows, "selectInviteActiveForUserInRoom");
    ActiveInvites out;
    while (rows.Next()) {
      std::string id;
      int64_t sender = 0;
      KV_TRY(rows.Scan(id, sender));
      out.SenderNIDs.push_back(types::EventStateKeyNID{sender});
      out.EventIDs.push_back(std::move(id));
    }
    KV_TRY(rows.Err());
    return out;
  }

 private:
  Database* db_;
  const Texts& t_;
  Stmt insert_, selectActive_, retire_, aboutToRetire_;
};

template <class T, class N>
Result<std::vector<T>> ReadColumn(const Context& ctx, const Database* db, const Stmt& stmt, const sqlutil::Args& args,
                                  const char* name) {
  KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db, nullptr, stmt).QueryArgs(ctx, args));
  sqlutil::CloseRows close(ctx, rows, name);
  std::vector<T> out;
  while (rows.Next()) {
    N v{};
    KV_TRY(rows.Scan(v));
    out.push_back(T(v));
  }
  KV_TRY(rows.Err());
  return out;
}

class MembershipTable final : public Membership {
 public:
  MembershipTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return PrepareStatements(db_, {
                                      {&insert_, t_.insertMembership},
                                      {&forUpdate_, t_.selectMembershipForUpdate},
                                      {&fromRoomAndTarget_, t_.selectMembershipFromRoomAndTarget},
                                      {&fromRoomAndMembership_, t_.selectMembershipsFromRoomAndMembership},
                                      {&localFromRoomAndMembership_, t_.selectLocalMembershipsFromRoomAndMembership},
                                      {&fromRoom_, t_.selectMembershipsFromRoom},
                                      {&localFromRoom_, t_.selectLocalMembershipsFromRoom},
                                      {&update_, t_.updateMembership},
                                      {&roomsWith_, t_.selectRoomsWithMembership},
                                      {&joinedUsers_, t_.selectJoinedUsersSetForRooms, kPostgresOnly},
                                      {&knownUsers_, t_.selectKnownUsers},
                                      {&forget_, t_.updateMembershipForgetRoom},
                                      {&localServer_, t_.selectLocalServerInRoom},
                                  });
  }
  Error InsertMembership(const Context& ctx, Txn* txn, types::RoomNID roomNID, types::EventStateKeyNID target,
                         bool localTarget) override {
    return TxStmt(db_, txn, insert_)
        .Exec(ctx, static_cast<int64_t>(roomNID), static_cast<int64_t>(target), localTarget)
        .error();
  }
  Result<MembershipState> SelectMembershipForUpdate(const Context& ctx, Txn* txn, types::RoomNID roomNID,
                                                    types::EventStateKeyNID target) override {
    int64_t m = 0;
    KV_TRY(TxStmt(db_, txn, forUpdate_)
               .QueryRow(ctx, static_cast<int64_t>(roomNID), static_cast<int64_t>(target))
               .Scan(m));
    return static_cast<MembershipState>(m);
  }
  Result<MembershipRow> SelectMembershipFromRoomAndTarget(const Context& ctx, types::RoomNID roomNID,
                                                          types::EventStateKeyNID target) override {
    int64_t m = 0, ev = 0;
    bool forgotten = false;
    KV_TRY(TxStmt(db_, nullptr, fromRoomAndTarget_)
               .QueryRow(ctx, static_cast<int64_t>(roomNID), static_cast<int64_t>(target))
               .Scan(m, ev, forgotten));
    return MembershipRow{types::EventNID{ev}, static_cast<MembershipState>(m), forgotten};
  }
  Result<std::vector<types::EventNID>> SelectMembershipsFromRoom(const Context& ctx, types::RoomNID roomNID,
                                                                 bool localOnly) override {
    const Stmt& s = localOnly ? localFromRoom_ : fromRoom_;
    return ReadColumn<types::EventNID, int64_t>(ctx, db_, s, sqlutil::MakeArgs(static_cast<int64_t>(roomNID)),
                                                "selectMembershipsFromRoom");
  }
  Result<std::vector<types::EventNID>> SelectMembershipsFromRoomAndMembership(const Context& ctx,
                                                                              types::RoomNID roomNID,
                                                                              MembershipState membership,
                                                                              bool localOnly) override {
    const Stmt& s = localOnly ? localFromRoomAndMembership_ : fromRoomAndMembership_;
    return ReadColumn<types::EventNID, int64_t>(
        ctx, db_, s, sqlutil::MakeArgs(static_cast<int64_t>(roomNID), static_cast<int64_t>(membership)),
        "selectMembershipsFromRoomAndMembership");
  }
  Error UpdateMembership(const Context& ctx, Txn* txn, types::RoomNID roomNID, types::EventStateKeyNID target,
                         types::EventStateKeyNID sender, MembershipState membership, types::EventNID eventNID,
                         bool forgotten) override {
    auto room = static_cast<int64_t>(roomNID);
    auto tgt = static_cast<int64_t>(target);
    auto snd = static_cast<int64_t>(sender);
    auto m = static_cast<int64_t>(membership);
    auto ev = static_cast<int64_t>(eventNID);
    if (db_->IsPostgres()) return TxStmt(db_, txn, update_).Exec(ctx, room, tgt, snd, m, ev, forgotten).error();
    return TxStmt(db_, txn, update_).Exec(ctx, snd, m, ev, forgotten, room, tgt).error();
  }
  Result<std::vector<types::RoomNID>> SelectRoomsWithMembership(const Context& ctx, types::EventStateKeyNID userID,
                                                                MembershipState membership) override {
    return ReadColumn<types::RoomNID, int64_t>(
        ctx, db_, roomsWith_, sqlutil::MakeArgs(static_cast<int64_t>(membership), static_cast<int64_t>(userID)),
        "SelectRoomsWithMembership");
  }
  Result<std::map<types::EventStateKeyNID, int64_t>> SelectJoinedUsersSetForRooms(
      const Context& ctx, const std::vector<types::RoomNID>& roomNIDs) override {
    std::map<types::EventStateKeyNID, int64_t> out;
    KV_TRY(QueryList<int64_t>(ctx, db_, lists_, nullptr, joinedUsers_, t_.selectJoinedUsersSetForRooms, Ints(roomNIDs),
                              "selectJoinedUsersSetForRooms", [&](const Row& row) -> Error {
                                int64_t user = 0, count = 0;
                                KV_TRY(row.Scan(user, count));
                                // Chunks count their own rooms; the sums are the counts over the list.
                                out[types::EventStateKeyNID{user}] += count;
                                return {};
                              }));
    return out;
  }
  Result<std::vector<std::string>> SelectKnownUsers(const Context& ctx, types::EventStateKeyNID userID,
                                                    const std::string& searchString, int64_t limit) override {
    // The search string is matched literally: its wildcards are escaped.
    std::string pattern = "%";
    for (char c : searchString) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += "%";
    return ReadColumn<std::string, std::string>(
        ctx, db_, knownUsers_, sqlutil::MakeArgs(static_cast<int64_t>(userID), pattern, limit), "SelectKnownUsers");
  }
  Error UpdateForgetMembership(const Context& ctx, Txn* txn, types::RoomNID roomNID, types::EventStateKeyNID target,
                               bool forget) override {
    auto room = static_cast<int64_t>(roomNID);
    auto tgt = static_cast<int64_t>(target);
    if (db_->IsPostgres()) return TxStmt(db_, txn, forget_).Exec(ctx, room, tgt, forget).error();
    return TxStmt(db_, txn, forget_).Exec(ctx, forget, room, tgt).error();
  }
  Result<bool> SelectLocalServerInRoom(const Context& ctx, types::RoomNID roomNID) override {
    int64_t nid = 0;
    Error e = TxStmt(db_, nullptr, localServer_)
                  .QueryRow(ctx, static_cast<int64_t>(MembershipStateJoin), static_cast<int64_t>(roomNID))
                  .Scan(nid);
    if (Is(e, ErrNoRows)) return false;
    KV_TRY(e);
    return nid > 0;
  }

 private:
  Database* db_;
  const Texts& t_;
  ListStmts lists_;
  Stmt insert_, forUpdate_, fromRoomAndTarget_, fromRoomAndMembership_, localFromRoomAndMembership_, fromRoom_,
      localFromRoom_, update_, roomsWith_, joinedUsers_, knownUsers_, forget_, localServer_;
};

class RoomAliasesTable final : public RoomAliases {
 public:
  RoomAliasesTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{{&insert_, t_.insertRoomAlias},
                                  {&roomID_, t_.selectRoomIDFromAlias},
                                  {&aliases_, t_.selectAliasesFromRoomID},
                                  {&creator_, t_.selectCreatorIDFromAlias},
                                  {&delete_, t_.deleteRoomAlias}}
        .Prepare(db_);
  }
  Error InsertRoomAlias(const Context& ctx, Txn* txn, const std::string& alias, const std::string& roomID,
                        const std::string& creatorUserID) override {
    return TxStmt(db_, txn, insert_).Exec(ctx, alias, roomID, creatorUserID).error();
  }
  Result<std::string> SelectRoomIDFromAlias(const Context& ctx, const std::string& alias) override {
    return One(TxStmt(db_, nullptr, roomID_).QueryRow(ctx, alias));
  }
  // An empty list, never none, on both engines: it becomes the "aliases"
  // content that peers and clients read.
  Result<std::vector<std::string>> SelectAliasesFromRoomID(const Context& ctx, const std::string& roomID) override {
    return ReadColumn<std::string, std::string>(ctx, db_, aliases_, sqlutil::MakeArgs(roomID),
                                                "selectAliasesFromRoomID");
  }
  Result<std::string> SelectCreatorIDFromAlias(const Context& ctx, const std::string& alias) override {
    return One(TxStmt(db_, nullptr, creator_).QueryRow(ctx, alias));
  }
  Error DeleteRoomAlias(const Context& ctx, Txn* txn, const std::string& alias) override {
    return TxStmt(db_, txn, delete_).Exec(ctx, alias).error();
  }

 private:
  static Result<std::string> One(const Row& row) {
    std::string v;
    Error e = row.Scan(v);
    if (Is(e, ErrNoRows)) return std::string();
    KV_TRY(e);
    return v;
  }
  Database* db_;
  const Texts& t_;
  Stmt insert_, roomID_, aliases_, creator_, delete_;
};

class PublishedTable final : public Published {
 public:
  PublishedTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{
        {&upsert_, t_.upsertPublished}, {&all_, t_.selectAllPublished}, {&one_, t_.selectPublished}}
        .Prepare(db_);
  }
  Error UpsertRoomPublished(const Context& ctx, Txn* txn, const std::string& roomID, bool published) override {
    return TxStmt(db_, txn, upsert_).Exec(ctx, roomID, published).error();
  }
  Result<bool> SelectPublishedFromRoomID(const Context& ctx, const std::string& roomID) override {
    bool published = false;
    Error e = TxStmt(db_, nullptr, one_).QueryRow(ctx, roomID).Scan(published);
    if (Is(e, ErrNoRows)) return false;
    KV_TRY(e);
    return published;
  }
  Result<std::vector<std::string>> SelectAllPublishedRooms(const Context& ctx, bool published) override {
    return ReadColumn<std::string, std::string>(ctx, db_, all_, sqlutil::MakeArgs(published), "selectAllPublishedStmt");
  }

 private:
  Database* db_;
  const Texts& t_;
  Stmt upsert_, all_, one_;
};

template <class T>
Result<std::unique_ptr<T>> Make(Database* db, const Texts& t) {
  auto table = std::make_unique<T>(db, t);
  KV_TRY(table->Prepare());
  return table;
}

}  // namespace

std::string NIDListJSON(const std::vector<int64_t>& nids) {
  std::string out = "[";
  for (size_t i = 0; i < nids.size(); ++i) {
    if (i) out += ",";
    out += fmt::format("{}", nids[i]);
  }
  out += "]";
  return out;
}

Result<std::vector<int64_t>> ParseNIDListJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Errorf("{}", ec.message());
  std::vector<int64_t> out;
  if (v.is_null()) return out;
  const auto* arr = v.if_array();
  if (!arr) return NewError("json: cannot unmarshal into a list of numbers");
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    if (e.is_int64()) {
      out.push_back(e.as_int64());
    } else if (e.is_uint64() && e.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      out.push_back(static_cast<int64_t>(e.as_uint64()));
    } else {
      return NewError("json: cannot unmarshal a non-integer into a numeric ID");
    }
  }
  return out;
}

WriteGroup*& CurrentWriteGroup() {
  thread_local WriteGroup* group = nullptr;
  return group;
}

Txn* GroupTxn(const sqlutil::Database* db, Txn* txn) {
  if (txn) return txn;
  const WriteGroup* g = CurrentWriteGroup();
  return g && g->db == db ? g->txn : nullptr;
}

Error CreateTables(const Context& ctx, sqlutil::Database* db, const Texts& t) {
  for (const std::string* schema :
       {&t.eventStateKeysSchema, &t.eventTypesSchema, &t.eventJSONSchema, &t.eventsSchema, &t.roomsSchema,
        &t.transactionsSchema, &t.stateBlockSchema, &t.stateSnapshotSchema, &t.previousEventsSchema,
        &t.roomAliasesSchema, &t.invitesSchema, &t.membershipSchema, &t.publishedSchema, &t.redactionsSchema}) {
    KV_TRY(db->Exec(ctx, *schema).error());
  }
  return {};
}

Result<TableSet> PrepareTables(sqlutil::Database* db, const Texts& t) {
  TableSet s;
  KV_ASSIGN_OR_RETURN(s.EventStateKeysTable, Make<EventStateKeysTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.EventTypesTable, Make<EventTypesTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.EventJSONTable, Make<EventJSONTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.EventsTable, Make<EventsTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.RoomsTable, Make<RoomsTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.TransactionsTable, Make<TransactionsTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.StateBlockTable, Make<StateBlockTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.StateSnapshotTable, Make<StateSnapshotTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.PrevEventsTable, Make<PreviousEventsTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.RoomAliasesTable, Make<RoomAliasesTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.InvitesTable, Make<InvitesTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.MembershipTable, Make<MembershipTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.PublishedTable, Make<PublishedTable>(db, t));
  KV_ASSIGN_OR_RETURN(s.RedactionsTable, Make<RedactionsTable>(db, t));
  return s;
}

}  // namespace korvalin::roomserver::storage::tables
