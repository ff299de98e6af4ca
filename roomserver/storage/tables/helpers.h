#pragma once
// What the table files of both engines share (tables/*.cpp): how a
// statement finds its transaction, how lists of values are bound and read,
// and how a table's statements are prepared; and the constructor of each
// table, which PrepareTables calls.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "roomserver/storage/tables/sqltables.h"

namespace korvalin::roomserver::storage::tables {

Result<std::unique_ptr<EventTypes>> NewEventTypesTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<EventStateKeys>> NewEventStateKeysTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<Events>> NewEventsTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<EventJSON>> NewEventJSONTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<Transactions>> NewTransactionsTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<PreviousEvents>> NewPreviousEventsTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<Redactions>> NewRedactionsTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<Rooms>> NewRoomsTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<RoomAliases>> NewRoomAliasesTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<Published>> NewPublishedTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<StateBlock>> NewStateBlockTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<StateSnapshot>> NewStateSnapshotTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<Invites>> NewInvitesTable(sqlutil::Database* db, const Texts& t);
Result<std::unique_ptr<Membership>> NewMembershipTable(sqlutil::Database* db, const Texts& t);

namespace sqlhelpers {

using sqlutil::Blob;
using sqlutil::Database;
using sqlutil::ErrNoRows;
using sqlutil::Row;
using sqlutil::Rows;
using sqlutil::Stmt;

// A table statement on txn, or on the calling thread's write group, or on
// the pool.
inline Stmt TxStmt(const Database* db, Txn* txn, const Stmt& stmt) { return stmt.Bind(GroupTxn(db, txn)); }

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

// The list lengths SQLite list texts are made for: a list is padded up to
// the next of them (or to the chunk size, past the last), repeating its
// last value, which an IN list does not see. So each statement has a few
// texts, prepared once, rather than one per length met.
inline size_t PaddedListLength(size_t n, size_t room) {
  for (size_t s = 1; s <= 128; s *= 2) {
    if (n <= s) return std::min(s, std::max(room, n));
  }
  return std::max(room, n);
}
template <class K>
void PadList(std::vector<K>& list, size_t room) {
  if (list.empty()) return;
  const K last = list.back();
  list.resize(PaddedListLength(list.size(), room), last);
}

// Runs fn for each chunk of distinct keys, each padded (PadList): only for
// statements that read their list as an IN list.
template <class K, class F>
Error ForEachListChunk(Database* db, const std::vector<K>& keys, int reserved, F&& fn) {
  int room = std::min(db->MaxVariables() - reserved, kMaxListValues);
  if (room < 1) room = 1;
  for (auto& chunk : sqlutil::DistinctChunks(keys, static_cast<size_t>(room))) {
    PadList(chunk, static_cast<size_t>(room));
    if (Error e = fn(chunk)) return e;
  }
  return {};
}

// The per-call SQLite list texts of one table, each prepared the first
// time it is met, so that a list of a length met before is not compiled
// again: the padded lengths (PadList) of every statement fit. A bounded
// number of texts is kept; the rest run unprepared.
class ListStmts {
 public:
  static constexpr size_t kMaxValues = 1000;
  static constexpr size_t kMaxTexts = 256;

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

  Result<Rows> Query(Context ctx, Database* db, Txn* txn, size_t values, const std::string& text,
                     const sqlutil::Args& args) {
    txn = GroupTxn(db, txn);
    if (Stmt st = Get(db, values, text); st.valid()) return st.Bind(txn).QueryArgs(ctx, args);
    return db->QueryArgs(ctx, txn, text, args);
  }
  Row QueryRow(Context ctx, Database* db, Txn* txn, size_t values, const std::string& text, const sqlutil::Args& args) {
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
Error DrainRows(Context ctx, Rows& rows, const std::string& readName, F&& onRow) {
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
Error QueryList(Context ctx, Database* db, ListStmts& lists, Txn* txn, const Stmt& pg, const std::string& tmpl,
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
inline sqlutil::Value ListValue(Database* db, const std::vector<int64_t>& nids) {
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
inline Error PrepareStatements(Database* db, std::initializer_list<TableStmt> stmts) {
  for (const TableStmt& s : stmts) {
    if (s.on == kPostgresOnly && !db->IsPostgres()) continue;
    if (s.on == kSQLiteOnly && db->IsPostgres()) continue;
    KV_ASSIGN_OR_RETURN(*s.slot, db->Prepare(s.sql));
  }
  return {};
}

inline bool TupleLess(const types::StateKeyTuple& a, const types::StateKeyTuple& b) { return a.LessThan(b); }

// Appends the state entry of a row of event type NID, state key NID, event NID.
inline Error AppendStateEntry(const Row& row, std::vector<types::StateEntry>& out) {
  int64_t type = 0, key = 0, nid = 0;
  KV_TRY(row.Scan(type, key, nid));
  types::StateEntry e;
  e.EventTypeNID = types::EventTypeNID{type};
  e.EventStateKeyNID = types::EventStateKeyNID{key};
  e.EventNID = types::EventNID{nid};
  out.push_back(e);
  return {};
}

// The single column of a statement's rows, each N read and made a T.
template <class T, class N>
Result<std::vector<T>> ReadColumn(Context ctx, const Database* db, const Stmt& stmt, const sqlutil::Args& args,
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

template <class T, class Interface>
Result<std::unique_ptr<Interface>> Make(Database* db, const Texts& t) {
  auto table = std::make_unique<T>(db, t);
  KV_TRY(table->Prepare());
  return std::unique_ptr<Interface>(std::move(table));
}

}  // namespace sqlhelpers
}  // namespace korvalin::roomserver::storage::tables
