/*
 * Implements the store's table interfaces for both engines, and NewTables builds the whole set.
 * Each class gets its SQL as texts: Prepare creates the schema and compiles the statements, and
 * the other methods can run only after that. They bind their arguments to a prepared statement, in
 * the caller's transaction where one is passed. Lists are where the engines part: PostgreSQL binds
 * a list as one array, while SQLite needs a placeholder for each value, so its text is built per
 * call or a single-value statement is repeated.
 */
#include "federationsender/storage/tables/sqltables.h"

#include <cstdio>
#include <functional>

#include "internal/log.h"

namespace korvalin::federationsender::storage::tables {

namespace {

using sqlutil::Database;
using sqlutil::ErrNoRows;
using sqlutil::Row;
using sqlutil::Rows;
using sqlutil::Stmt;
using sqlutil::TxStmt;

// The SQLite templates with a first parameter mark their list "($2)";
// ExpandList looks for "($1)".
std::string ReplaceMarker(const std::string& tmpl, int offset) {
  // The marker follows the values already bound: offset 1 looks for "($2)" and turns "IN ($2)"
  // into "IN ($1)". Only the first match is replaced, and a template without the marker comes back
  // unchanged.
  std::string marker = "($" + std::to_string(offset + 1) + ")";
  std::string out = tmpl;
  if (size_t at = out.find(marker); at != std::string::npos) out.replace(at, marker.size(), "($1)");
  return out;
}

// Hands each row to onRow, then closes the rows (a failure to close is
// logged under readName).
Error DrainRows(Context ctx, Rows& rows, const std::string& readName, const std::function<Error(const Row&)>& onRow) {
  sqlutil::CloseRows close(ctx, rows, readName);
  while (rows.Next()) KV_TRY(onRow(rows.Current()));
  // Next also returns false when reading breaks off, so the error has to be asked for after the
  // loop; otherwise a cut-off result would look complete.
  return rows.Err();
}

// Takes the query's result as it comes, so callers can pass the query expression straight in, and
// a failed query is returned as its own error. The values keep the order of the rows; no rows give
// an empty vector.
template <class T>
Result<std::vector<T>> ScanColumnList(Context ctx, Result<Rows> rows, const std::string& readName) {
  if (!rows.ok()) return rows.error();
  std::vector<T> out;
  KV_TRY(DrainRows(ctx, *rows, readName, [&](const Row& row) -> Error {
    T v{};
    KV_TRY(row.Scan(v));
    out.push_back(std::move(v));
    return {};
  }));
  return out;
}

// Serves counts as well as inserts that return the new row's ID. A missing row or a failed query
// comes out as the error of Scan.
Result<int64_t> ScanCount(Row row) {
  int64_t n = 0;
  KV_TRY(row.Scan(n));
  return n;
}

// One list statement: PostgreSQL runs the prepared statement with the list
// as one array; SQLite builds the text for the list's length (its marker
// numbered after the `before` values) and runs it on the transaction, or
// on the pool without one.
template <class K>
Result<Rows> QueryList(Context ctx, Database* db, Txn* txn, const Stmt& pg, const std::string& tmpl,
                       sqlutil::Args before, const std::vector<K>& list) {
  if (db->IsPostgres()) {
    before.emplace_back(list);
    return TxStmt(txn, pg).QueryArgs(ctx, before);
  }
  const int offset = static_cast<int>(before.size());
  // With one value in before and three in the list, the list takes $2 to $4, and AppendArgs puts
  // its values behind the first in the same order. Numbers and arguments have to stay in step.
  std::string text =
      sqlutil::ExpandList(offset == 0 ? tmpl : ReplaceMarker(tmpl, offset), static_cast<int>(list.size()), offset);
  sqlutil::AppendArgs(before, list);
  return db->QueryArgs(ctx, txn, text, before);
}

// The writing counterpart of QueryList, with the same split between the engines. The prefix in
// what is added to SQLite errors only; PostgreSQL errors come back unchanged.
template <class K>
Error ExecList(Context ctx, Database* db, Txn* txn, const Stmt& pg, const std::string& tmpl, sqlutil::Args before,
               const std::vector<K>& list, const char* what) {
  if (db->IsPostgres()) {
    before.emplace_back(list);
    return TxStmt(txn, pg).ExecArgs(ctx, before).error();
  }
  const int offset = static_cast<int>(before.size());
  std::string text =
      sqlutil::ExpandList(offset == 0 ? tmpl : ReplaceMarker(tmpl, offset), static_cast<int>(list.size()), offset);
  sqlutil::AppendArgs(before, list);
  auto res = db->ExecArgs(ctx, txn, text, before);
  if (!res.ok()) return Errorf("{} s.db.Prepare: {}", what, res.error());
  return {};
}

// ---------------------------------------------------------------------------
// Queue rows of one kind.

class queueStatements final : public FederationSenderQueue {
 public:
  // One class serves events and EDUs; the schema and texts passed here decide which queue an
  // instance works on. The schema has to run first, since a statement cannot be prepared while its
  // table does not exist.
  Error Prepare(Database* db, const std::string& schema, const Texts::Queue& t) {
    db_ = db;
    deleteTmpl_ = t.deleteRows;
    KV_TRY(db->Exec(Context::Background(), schema).error());
    KV_ASSIGN_OR_RETURN(insert_, db->Prepare(t.insert));
    // On SQLite delete_ stays unprepared, because its text depends on the number of IDs;
    // DeleteQueue expands deleteTmpl_ instead.
    if (db->IsPostgres()) {
      KV_ASSIGN_OR_RETURN(delete_, db->Prepare(t.deleteRows));
    }
    KV_ASSIGN_OR_RETURN(select_, db->Prepare(t.select));
    KV_ASSIGN_OR_RETURN(referenceCount_, db->Prepare(t.referenceCount));
    KV_ASSIGN_OR_RETURN(count_, db->Prepare(t.count));
    KV_ASSIGN_OR_RETURN(serverNames_, db->Prepare(t.serverNames));
    return {};
  }
  Error InsertQueue(Context ctx, Txn* txn, const std::string& first, const ServerName& serverName,
                    int64_t nid) override {
    return TxStmt(txn, insert_).Exec(ctx, first, serverName, nid).error();
  }
  Error DeleteQueue(Context ctx, Txn* txn, const ServerName& serverName, const std::vector<int64_t>& nids) override {
    return ExecList(ctx, db_, txn, delete_, deleteTmpl_, sqlutil::MakeArgs(serverName), nids, "s.deleteQueueJSON");
  }
  Result<std::vector<int64_t>> SelectQueue(Context ctx, Txn* txn, const ServerName& serverName, int limit) override {
    return ScanColumnList<int64_t>(ctx, TxStmt(txn, select_).Query(ctx, serverName, limit), "queueFromStmt");
  }
  // A blob may go only when no row of its queue names it, so a clean-up has to read this after
  // deleting its rows, in the same transaction.
  Result<int64_t> SelectQueueReferenceJSONCount(Context ctx, Txn* txn, int64_t nid) override {
    return ScanCount(TxStmt(txn, referenceCount_).QueryRow(ctx, nid));
  }
  Result<int64_t> SelectQueueCount(Context ctx, Txn* txn, const ServerName& serverName) override {
    return ScanCount(TxStmt(txn, count_).QueryRow(ctx, serverName));
  }
  Result<std::vector<ServerName>> SelectQueueServerNames(Context ctx, Txn* txn) override {
    return ScanColumnList<std::string>(ctx, TxStmt(txn, serverNames_).Query(ctx), "queueFromStmt");
  }

 private:
  Database* db_ = nullptr;
  std::string deleteTmpl_;
  Stmt insert_, delete_, select_, referenceCount_, count_, serverNames_;
};

// ---------------------------------------------------------------------------
// Queue blobs.

class queueJSONStatements final : public FederationSenderQueueJSON {
 public:
  Error Prepare(Database* db, const Texts& t) {
    db_ = db;
    t_ = &t;
    KV_TRY(db->Exec(Context::Background(), t.queueJSONSchema).error());
    KV_ASSIGN_OR_RETURN(insert_, db->Prepare(t.insertQueueJSON));
    if (db->IsPostgres()) {
      KV_ASSIGN_OR_RETURN(delete_, db->Prepare(t.deleteQueueJSON));
      KV_ASSIGN_OR_RETURN(select_, db->Prepare(t.selectQueueJSON));
    }
    KV_ASSIGN_OR_RETURN(deleteUnreferenced_, db->Prepare(t.deleteUnreferencedQueueJSON));
    return {};
  }
  Result<int64_t> InsertQueueJSON(Context ctx, Txn* txn, const std::string& json) override {
    // The engines report the new ID differently: the PostgreSQL insert returns it as a row, while
    // SQLite gives it with the result of Exec.
    if (db_->IsPostgres()) return ScanCount(TxStmt(txn, insert_).QueryRow(ctx, json));
    auto res = TxStmt(txn, insert_).Exec(ctx, json);
    if (!res.ok()) return Errorf("stmt.QueryContext: {}", res.error());
    return res->last_insert_id;
  }
  Error DeleteQueueJSON(Context ctx, Txn* txn, const std::vector<int64_t>& nids) override {
    return ExecList(ctx, db_, txn, delete_, t_->deleteQueueJSON, {}, nids, "s.deleteQueueJSON");
  }
  // An ID without a blob is left out of the map without an error, so a caller that needs them all
  // has to compare the result with its list.
  Result<std::map<int64_t, std::string>> SelectQueueJSON(Context ctx, Txn* txn,
                                                         const std::vector<int64_t>& nids) override {
    auto rows = QueryList(ctx, db_, txn, select_, t_->selectQueueJSON, {}, nids);
    if (!rows.ok()) {
      if (db_->IsPostgres()) return rows.error();
      return Errorf("s.selectQueueJSON stmt.QueryContext: {}", rows.error());
    }
    std::map<int64_t, std::string> out;
    KV_TRY(DrainRows(ctx, *rows, "selectJSON", [&](const Row& row) -> Error {
      int64_t nid = 0;
      std::string body;
      if (Error err = row.Scan(nid, body)) {
        return db_->IsPostgres() ? err : Errorf("s.selectQueueJSON rows.Scan: {}", err);
      }
      out[nid] = std::move(body);
      return {};
    }));
    return out;
  }
  // A blob between StoreJSON and its first association looks just like an abandoned one, so this
  // must not run while events are being queued.
  Error DeleteUnreferencedQueueJSON(Context ctx, Txn* txn) override {
    return TxStmt(txn, deleteUnreferenced_).Exec(ctx).error();
  }

 private:
  Database* db_ = nullptr;
  const Texts* t_ = nullptr;
  Stmt insert_, delete_, select_, deleteUnreferenced_;
};

// ---------------------------------------------------------------------------
// Joined hosts.

Result<std::vector<JoinedHost>> ScanJoinedHosts(Context ctx, Result<Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<JoinedHost> out;
  KV_TRY(DrainRows(ctx, *rows, "joinedHostsFromStmt", [&](const Row& row) -> Error {
    JoinedHost h;
    // The select has to give the event ID before the server name. Both are strings, so swapped
    // columns would be read without an error.
    KV_TRY(row.Scan(h.MemberEventID, h.ServerName));
    out.push_back(std::move(h));
    return {};
  }));
  return out;
}

class joinedHostsStatements final : public FederationSenderJoinedHosts {
 public:
  Error Prepare(Database* db, const Texts& t) {
    db_ = db;
    t_ = &t;
    KV_TRY(db->Exec(Context::Background(), t.joinedHostsSchema).error());
    KV_ASSIGN_OR_RETURN(insert_, db->Prepare(t.insertJoinedHosts));
    KV_ASSIGN_OR_RETURN(delete_, db->Prepare(t.deleteJoinedHosts));
    KV_ASSIGN_OR_RETURN(deleteForRoom_, db->Prepare(t.deleteJoinedHostsForRoom));
    KV_ASSIGN_OR_RETURN(select_, db->Prepare(t.selectJoinedHosts));
    KV_ASSIGN_OR_RETURN(selectAll_, db->Prepare(t.selectAllJoinedHosts));
    // On SQLite the text with one value: a new event's room, asked for at
    // every event, is not compiled anew each time.
    KV_ASSIGN_OR_RETURN(selectForRooms_,
                        db->Prepare(db->IsPostgres() ? t.selectJoinedHostsForRooms
                                                     : sqlutil::ExpandList(t.selectJoinedHostsForRooms, 1)));
    return {};
  }
  Error InsertJoinedHosts(Context ctx, Txn* txn, const std::string& roomID, const std::string& eventID,
                          const ServerName& serverName) override {
    return TxStmt(txn, insert_).Exec(ctx, roomID, eventID, serverName).error();
  }
  // SQLite runs a single-ID delete for each event and stops at the first failure; what it has
  // deleted by then is undone only if the caller's transaction rolls back.
  Error DeleteJoinedHosts(Context ctx, Txn* txn, const std::vector<std::string>& eventIDs) override {
    if (db_->IsPostgres()) return TxStmt(txn, delete_).Exec(ctx, eventIDs).error();
    for (const std::string& id : eventIDs) KV_TRY(TxStmt(txn, delete_).Exec(ctx, id).error());
    return {};
  }
  Error DeleteJoinedHostsForRoom(Context ctx, Txn* txn, const std::string& roomID) override {
    return TxStmt(txn, deleteForRoom_).Exec(ctx, roomID).error();
  }
  // An update that reports the hosts as they were before has to call this ahead of its own inserts
  // and deletes, because a read in the transaction sees them.
  Result<std::vector<JoinedHost>> SelectJoinedHostsWithTx(Context ctx, Txn* txn, const std::string& roomID) override {
    return ScanJoinedHosts(ctx, TxStmt(txn, select_).Query(ctx, roomID));
  }
  Result<std::vector<JoinedHost>> SelectJoinedHosts(Context ctx, const std::string& roomID) override {
    return ScanJoinedHosts(ctx, select_.Query(ctx, roomID));
  }
  Result<std::vector<ServerName>> SelectAllJoinedHosts(Context ctx) override {
    return ScanColumnList<std::string>(ctx, selectAll_.Query(ctx), "selectAllJoinedHosts");
  }
  Result<std::vector<ServerName>> SelectJoinedHostsForRooms(Context ctx,
                                                            const std::vector<std::string>& roomIDs) override {
    // On SQLite the prepared statement has one placeholder, so it fits a single room only. An
    // empty list or several rooms go through QueryList, which expands the template to the actual
    // length.
    if (db_->IsSQLite() && roomIDs.size() == 1) {
      return ScanColumnList<std::string>(ctx, selectForRooms_.Query(ctx, roomIDs[0]), "selectJoinedHostsForRoomsStmt");
    }
    return ScanColumnList<std::string>(
        ctx, QueryList(ctx, db_, nullptr, selectForRooms_, t_->selectJoinedHostsForRooms, {}, roomIDs),
        "selectJoinedHostsForRoomsStmt");
  }

 private:
  Database* db_ = nullptr;
  const Texts* t_ = nullptr;
  Stmt insert_, delete_, deleteForRoom_, select_, selectAll_, selectForRooms_;
};

// ---------------------------------------------------------------------------
// Blacklist.

class blacklistStatements final : public FederationSenderBlacklist {
 public:
  Error Prepare(Database* db, const Texts& t) {
    KV_TRY(db->Exec(Context::Background(), t.blacklistSchema).error());
    return sqlutil::StatementList{
        {&insert_, t.insertBlacklist},
        {&select_, t.selectBlacklist},
        {&delete_, t.deleteBlacklist},
        {&deleteAll_, t.deleteAllBlacklist},
    }
        .Prepare(db);
  }
  Error InsertBlacklist(Context ctx, Txn* txn, const ServerName& serverName) override {
    return TxStmt(txn, insert_).Exec(ctx, serverName).error();
  }
  // The name is scanned only to learn whether there is a row. No row means not listed, while other
  // errors are passed on, so a failed read is not taken for a server that may be contacted.
  Result<bool> SelectBlacklist(Context ctx, Txn* txn, const ServerName& serverName) override {
    std::string name;
    Error err = TxStmt(txn, select_).QueryRow(ctx, serverName).Scan(name);
    if (Is(err, ErrNoRows)) return false;
    if (err) return err;
    return true;
  }
  Error DeleteBlacklist(Context ctx, Txn* txn, const ServerName& serverName) override {
    return TxStmt(txn, delete_).Exec(ctx, serverName).error();
  }
  Error DeleteAllBlacklist(Context ctx, Txn* txn) override { return TxStmt(txn, deleteAll_).Exec(ctx).error(); }

 private:
  Stmt insert_, select_, delete_, deleteAll_;
};

// ---------------------------------------------------------------------------
// Peeks.

Error ScanPeek(const Row& row, Peek& p) {
  // The selectOne and selectAll texts both have to list their columns in this order. The three
  // strings, or the three numbers, could change places among themselves without a scan error.
  return row.Scan(p.RoomID, p.ServerName, p.PeekID, p.CreationTimestamp, p.RenewedTimestamp, p.RenewalInterval);
}

class peeksStatements final : public FederationSenderPeeks {
 public:
  Error Prepare(Database* db, const Texts::Peeks& t, std::string listReadName, std::shared_ptr<clocks::Clock> clock) {
    listReadName_ = std::move(listReadName);
    clock_ = std::move(clock);
    KV_TRY(db->Exec(Context::Background(), t.schema).error());
    return sqlutil::StatementList{
        {&insert_, t.insert}, {&selectOne_, t.selectOne}, {&selectAll_, t.selectAll},
        {&renew_, t.renew},   {&deleteOne_, t.deleteOne}, {&deleteAll_, t.deleteAll},
    }
        .Prepare(db);
  }
  Error InsertPeek(Context ctx, Txn* txn, const ServerName& serverName, const std::string& roomID,
                   const std::string& peekID, int64_t renewalInterval) override {
    // The clock is read once, so a new peek starts with equal creation and renewal times. Note
    // that the method takes the server before the room but binds the room first; both are strings,
    // so the compiler would not notice a swap.
    const int64_t now = clock_->NowMillis();
    return TxStmt(txn, insert_).Exec(ctx, roomID, serverName, peekID, now, now, renewalInterval).error();
  }
  Error RenewPeek(Context ctx, Txn* txn, const ServerName& serverName, const std::string& roomID,
                  const std::string& peekID, int64_t renewalInterval) override {
    // Here the new values are bound first and the three parts of the key after them. The creation
    // time is not passed, and renewing an absent peek changes nothing and gives no error.
    return TxStmt(txn, renew_).Exec(ctx, clock_->NowMillis(), renewalInterval, roomID, serverName, peekID).error();
  }
  Result<Peek> SelectPeek(Context ctx, Txn* txn, const ServerName& serverName, const std::string& roomID,
                          const std::string& peekID) override {
    Peek p;
    KV_TRY(ScanPeek(TxStmt(txn, selectOne_).QueryRow(ctx, roomID, serverName, peekID), p));
    return p;
  }
  Result<std::vector<Peek>> SelectPeeks(Context ctx, Txn* txn, const std::string& roomID) override {
    KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(txn, selectAll_).Query(ctx, roomID));
    std::vector<Peek> out;
    KV_TRY(DrainRows(ctx, rows, listReadName_, [&](const Row& row) -> Error {
      Peek p;
      KV_TRY(ScanPeek(row, p));
      out.push_back(std::move(p));
      return {};
    }));
    return out;
  }
  Error DeletePeek(Context ctx, Txn* txn, const ServerName& serverName, const std::string& roomID,
                   const std::string& peekID) override {
    return TxStmt(txn, deleteOne_).Exec(ctx, roomID, serverName, peekID).error();
  }
  Error DeletePeeks(Context ctx, Txn* txn, const std::string& roomID) override {
    return TxStmt(txn, deleteAll_).Exec(ctx, roomID).error();
  }

 private:
  std::string listReadName_;
  std::shared_ptr<clocks::Clock> clock_;
  Stmt insert_, selectOne_, selectAll_, renew_, deleteOne_, deleteAll_;
};

// ---------------------------------------------------------------------------
// Notary keys.

class notaryServerKeysStatements final : public FederationSenderNotaryServerKeysJSON {
 public:
  Error Prepare(Database* db, const Texts& t) {
    KV_TRY(db->Exec(Context::Background(), t.notaryJSONSchema).error());
    KV_ASSIGN_OR_RETURN(insert_, db->Prepare(t.insertServerKeysJSON));
    return {};
  }
  // validUntil is handed in apart from the document because the store caps it: a document valid
  // for 30 days is recorded with 7. The insert text has to return the new ID as a row on both
  // engines.
  Result<NotaryID> InsertJSONResponse(Context ctx, Txn* txn, const hollowmere::ServerKeys& keys,
                                      const ServerName& serverName, hollowmere::Timestamp validUntil) override {
    return ScanCount(TxStmt(txn, insert_).QueryRow(ctx, keys.ToJSON(), serverName, validUntil));
  }

 private:
  Stmt insert_;
};

// Records which stored document answers for each key ID of a server. Several keys can share a
// document, and one that no key refers to any more is what DeleteOldJSONResponses removes.
class notaryServerKeysMetadataStatements final : public FederationSenderNotaryServerKeysMetadata {
 public:
  Error Prepare(Database* db, const Texts& t) {
    db_ = db;
    t_ = &t;
    KV_TRY(db->Exec(Context::Background(), t.notaryMetadataSchema).error());
    KV_ASSIGN_OR_RETURN(upsert_, db->Prepare(t.upsertServerKeys));
    KV_ASSIGN_OR_RETURN(selectResponses_, db->Prepare(t.selectNotaryKeyResponses));
    if (db->IsPostgres()) {
      KV_ASSIGN_OR_RETURN(selectWithKeyIDs_, db->Prepare(t.selectNotaryKeyResponsesWithKeyIDs));
    }
    KV_ASSIGN_OR_RETURN(selectMetadata_, db->Prepare(t.selectNotaryKeyMetadata));
    KV_ASSIGN_OR_RETURN(deleteUnused_, db->Prepare(t.deleteUnusedServerKeysJSON));
    return {};
  }
  // Returns the ID of the document the key ends up with. If the one on record is valid for two
  // more days, a document valid for one day changes nothing and the old ID comes back, while one
  // also valid for two days takes over. The check and the write are two statements, so they belong
  // in one transaction.
  Result<NotaryID> UpsertKey(Context ctx, Txn* txn, const ServerName& serverName, const hollowmere::KeyID& keyID,
                             NotaryID newNotaryID, hollowmere::Timestamp newValidUntil) override {
    NotaryID existingID = 0;
    int64_t existingValidUntil = 0;
    Error err = TxStmt(txn, selectMetadata_).QueryRow(ctx, serverName, keyID).Scan(existingID, existingValidUntil);
    // No row means that the key is new. existingValidUntil then holds nothing read from the table,
    // which is why the comparison below requires !err first.
    if (err && !Is(err, ErrNoRows)) return err;
    if (!err && existingValidUntil > static_cast<int64_t>(newValidUntil)) return existingID;
    KV_TRY(TxStmt(txn, upsert_).Exec(ctx, newNotaryID, serverName, keyID).error());
    return newNotaryID;
  }
  Result<std::vector<hollowmere::ServerKeys>> SelectKeys(Context ctx, Txn* txn, const ServerName& serverName,
                                                         const std::vector<hollowmere::KeyID>& keyIDs) override {
    Result<Rows> rows = NewError("unreachable");
    if (keyIDs.empty()) {
      rows = TxStmt(txn, selectResponses_).Query(ctx, serverName);
    } else if (db_->IsPostgres()) {
      rows = TxStmt(txn, selectWithKeyIDs_).Query(ctx, serverName, keyIDs);
    } else {
      // The SQLite read runs outside the transaction and shows what it runs.
      std::string text = sqlutil::ExpandList(ReplaceMarker(t_->selectNotaryKeyResponsesWithKeyIDs, 1),
                                             static_cast<int>(keyIDs.size()), 1);
      std::string args = serverName;
      for (const auto& id : keyIDs) args += " " + id;
      std::printf("%s\n%s\n", text.c_str(), args.c_str());
      std::fflush(stdout);
      // The server is $1 and the key IDs follow from $2 in list order, matching the numbering of
      // the text: two IDs make three arguments.
      sqlutil::Args bound = sqlutil::MakeArgs(serverName);
      sqlutil::AppendArgs(bound, keyIDs);
      rows = db_->QueryArgs(ctx, nullptr, text, bound);
    }
    if (!rows.ok()) return rows.error();
    std::vector<hollowmere::ServerKeys> out;
    KV_TRY(DrainRows(ctx, *rows, "selectNotaryKeyResponsesStmt", [&](const Row& row) -> Error {
      std::string body;
      KV_TRY(row.Scan(body));
      KV_ASSIGN_OR_RETURN(hollowmere::ServerKeys keys, hollowmere::ServerKeys::FromJSON(body));
      out.push_back(std::move(keys));
      return {};
    }));
    return out;
  }
  // Has to follow the UpsertKey calls for a new document, since before them no key refers to it
  // and it would be removed along with the outdated ones.
  Error DeleteOldJSONResponses(Context ctx, Txn* txn) override { return TxStmt(txn, deleteUnused_).Exec(ctx).error(); }

 private:
  Database* db_ = nullptr;
  const Texts* t_ = nullptr;
  Stmt upsert_, selectResponses_, selectWithKeyIDs_, selectMetadata_, deleteUnused_;
};

// Hands out an object only once its Prepare has succeeded, so a table that is not ready cannot get
// into the set.
template <class T, class... A>
Result<std::unique_ptr<T>> Make(A&&... prepareArgs) {
  auto t = std::make_unique<T>();
  KV_TRY(t->Prepare(std::forward<A>(prepareArgs)...));
  return t;
}

}  // namespace

// Stops at the first error; tables already created in the database by then stay there. Some
// objects keep plain pointers to db and texts, so both must outlive the set.
Result<TableSet> NewTables(Database* db, const Texts& texts, std::shared_ptr<clocks::Clock> clock) {
  TableSet set;
  KV_ASSIGN_OR_RETURN(set.JoinedHosts, Make<joinedHostsStatements>(db, texts));
  KV_ASSIGN_OR_RETURN(set.QueuePDUs, Make<queueStatements>(db, texts.queuePDUsSchema, texts.queuePDUs));
  KV_ASSIGN_OR_RETURN(set.QueueEDUs, Make<queueStatements>(db, texts.queueEDUsSchema, texts.queueEDUs));
  KV_ASSIGN_OR_RETURN(set.QueueJSON, Make<queueJSONStatements>(db, texts));
  KV_ASSIGN_OR_RETURN(set.Blacklist, Make<blacklistStatements>(db, texts));
  // KV_ASSIGN_OR_RETURN returns from the function around it, so each step is a lambda with an
  // Error result of its own, which KV_TRY passes on. That lets the texts choose the order without
  // the steps being written twice.
  auto outbound = [&]() -> Error {
    KV_ASSIGN_OR_RETURN(set.OutboundPeeks,
                        Make<peeksStatements>(db, texts.outboundPeeks, "SelectOutboundPeeks", clock));
    return {};
  };
  auto inbound = [&]() -> Error {
    KV_ASSIGN_OR_RETURN(set.InboundPeeks, Make<peeksStatements>(db, texts.inboundPeeks, "SelectInboundPeeks", clock));
    return {};
  };
  if (texts.inboundPeeksFirst) {
    KV_TRY(inbound());
    KV_TRY(outbound());
  } else {
    KV_TRY(outbound());
    KV_TRY(inbound());
  }
  auto json = Make<notaryServerKeysStatements>(db, texts);
  // Checked by hand rather than with the macro, because PostgreSQL errors get a prefix naming the
  // table and SQLite errors do not.
  if (!json.ok()) {
    return db->IsPostgres() ? Errorf("NewPostgresNotaryServerKeysTable: {}", json.error()) : json.error();
  }
  set.NotaryServerKeysJSON = std::move(*json);
  auto metadata = Make<notaryServerKeysMetadataStatements>(db, texts);
  if (!metadata.ok()) {
    return db->IsPostgres() ? Errorf("NewPostgresNotaryServerKeysMetadataTable: {}", metadata.error())
                            : metadata.error();
  }
  set.NotaryServerKeysMetadata = std::move(*metadata);
  return set;
}

}  // namespace korvalin::federationsender::storage::tables
