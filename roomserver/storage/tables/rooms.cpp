// Rooms, their aliases and the room directory.

#include "roomserver/storage/tables/helpers.h"

namespace korvalin::roomserver::storage::tables {

namespace {

using namespace sqlhelpers;  // NOLINT(google-build-using-namespace)

// The numeric ID, version, latest events and current state snapshot of each room. Methods with a
// txn parameter pass it to their statement; the others pass null, so a caller cannot hand them its
// own transaction to read through.
class RoomsTable final : public Rooms {
 public:
  RoomsTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    // The three statements marked kPostgresOnly are the ones run through QueryList, which also
    // receives their text and lists_. SQLite binds one placeholder per value, so there the
    // statement depends on the length of the list and one fixed prepared form would not fit.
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

  // Unlike NIDTable::Insert, the SQLite path does not look at the affected row count. It reads the
  // NID back by room ID, so once the insert has succeeded the result is that room's NID whether or
  // not a row was added.
  Result<types::RoomNID> InsertRoomNID(Context ctx, Txn* txn, const std::string& roomID,
                                       const hollowmere::RoomVersion& roomVersion) override {
    if (db_->IsPostgres()) {
      int64_t nid = 0;
      KV_TRY(TxStmt(db_, txn, insertRoomNID_).QueryRow(ctx, roomID, roomVersion.str()).Scan(nid));
      return types::RoomNID{nid};
    }
    auto r = TxStmt(db_, txn, insertRoomNID_).Exec(ctx, roomID, roomVersion.str());
    if (!r.ok()) return Errorf("insertStmt.ExecContext: {}", r.error());
    // Must use the same txn as the insert: a new row is not visible to other connections until the
    // transaction commits.
    auto nid = SelectRoomNID(ctx, txn, roomID);
    if (!nid.ok()) return Errorf("s.SelectRoomNID: {}", nid.error());
    return *nid;
  }
  // An unknown room is returned as ErrNoRows, not as NID 0. The SQLite path of InsertRoomNID
  // relies on this method too.
  Result<types::RoomNID> SelectRoomNID(Context ctx, Txn* txn, const std::string& roomID) override {
    int64_t nid = 0;
    KV_TRY(TxStmt(db_, txn, selectRoomNID_).QueryRow(ctx, roomID).Scan(nid));
    return types::RoomNID{nid};
  }
  // LastEventSentNID is not read here and keeps its default in the result. Callers that need it
  // use SelectLatestEventsNIDsForUpdate.
  Result<LatestEventNIDs> SelectLatestEventNIDs(Context ctx, Txn* txn, types::RoomNID roomNID) override {
    ListCell list;
    int64_t snap = 0;
    Row row = TxStmt(db_, txn, selectLatestEventNIDs_).QueryRow(ctx, static_cast<int64_t>(roomNID));
    // The 0 is the position of the list column; the remaining targets take the other columns in
    // order. The list goes through ListCell because the engines store it differently, and list.Get
    // turns either form into integers.
    KV_TRY(ScanWithList(db_, row, 0, list, snap));
    KV_ASSIGN_OR_RETURN(std::vector<int64_t> nids, list.Get(db_));
    LatestEventNIDs out;
    out.EventNIDs = FromInts<types::EventNID>(nids);
    out.StateSnapshotNID = types::StateSnapshotNID{snap};
    return out;
  }
  // Reads the three values that UpdateLatestEventNIDs writes. A caller that computes new values
  // from these should pass the same txn to both calls, so that the read and the write belong to
  // one transaction.
  Result<LatestEventNIDs> SelectLatestEventsNIDsForUpdate(Context ctx, Txn* txn, types::RoomNID roomNID) override {
    ListCell list;
    int64_t last = 0, snap = 0;
    Row row = TxStmt(db_, txn, selectLatestEventNIDsForUpdate_).QueryRow(ctx, static_cast<int64_t>(roomNID));
    // last and snap are both plain int64_t, so swapping them would still compile and would put
    // each NID in the wrong field. Their order has to follow the columns of the query.
    KV_TRY(ScanWithList(db_, row, 0, list, last, snap));
    KV_ASSIGN_OR_RETURN(std::vector<int64_t> nids, list.Get(db_));
    LatestEventNIDs out;
    out.EventNIDs = FromInts<types::EventNID>(nids);
    out.LastEventSentNID = types::EventNID{last};
    out.StateSnapshotNID = types::StateSnapshotNID{snap};
    return out;
  }
  Error UpdateLatestEventNIDs(Context ctx, Txn* txn, types::RoomNID roomNID,
                              const std::vector<types::EventNID>& eventNIDs, types::EventNID lastEventSentNID,
                              types::StateSnapshotNID stateSnapshotNID) override {
    auto room = static_cast<int64_t>(roomNID);
    auto last = static_cast<int64_t>(lastEventSentNID);
    auto snap = static_cast<int64_t>(stateSnapshotNID);
    // The engines take the room at opposite ends of the argument list. Room 3 with events 2 and 5,
    // last sent 5 and snapshot 9 is bound as 3, {2,5}, 5, 9 on PostgreSQL and as "[2,5]", 5, 9, 3
    // on SQLite. The scalars share one type, so the compiler will not catch a wrong order; change
    // it only together with the text.
    if (db_->IsPostgres()) {
      return TxStmt(db_, txn, updateLatestEventNIDs_)
          .Exec(ctx, room, sqlutil::Int64Array{Ints(eventNIDs)}, last, snap)
          .error();
    }
    return TxStmt(db_, txn, updateLatestEventNIDs_).Exec(ctx, NIDListJSON(Ints(eventNIDs)), last, snap, room).error();
  }
  // Rooms without a row are missing from the map and raise no error, and a NID given twice yields
  // one entry.
  Result<std::map<types::RoomNID, hollowmere::RoomVersion>> SelectRoomVersionsForRoomNIDs(
      Context ctx, const std::vector<types::RoomNID>& roomNIDs) override {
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
  // Combines one row into a RoomInfo. A failed scan is returned as an error and never as an empty
  // info.
  Result<types::RoomInfo> SelectRoomInfo(Context ctx, const std::string& roomID) override {
    std::string version;
    int64_t nid = 0, snap = 0;
    ListCell list;
    Row row = TxStmt(db_, nullptr, selectRoomInfo_).QueryRow(ctx, roomID);
    // The list is column 3 here, after version, NID and snapshot in columns 0 to 2. The index must
    // move with the column if the query changes.
    KV_TRY(ScanWithList(db_, row, 3, list, version, nid, snap));
    KV_ASSIGN_OR_RETURN(std::vector<int64_t> latest, list.Get(db_));
    types::RoomInfo info;
    info.RoomNID = types::RoomNID{nid};
    info.RoomVersion = hollowmere::RoomVersion(version);
    info.StateSnapshotNID = types::StateSnapshotNID{snap};
    // A room is a stub when its row exists but lists no latest events: a stored [] gives true,
    // [2,5] gives false. Only the emptiness of the list is used; the NIDs themselves are dropped.
    info.IsStub = latest.empty();
    return info;
  }
  Result<std::vector<std::string>> SelectRoomIDs(Context ctx) override {
    KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, nullptr, selectRoomIDs_).Query(ctx));
    // Closes the rows when the function is left by any path, including the early return when a
    // Scan fails. It needs a name: an unnamed temporary would close them at once, before the loop.
    sqlutil::CloseRows close(ctx, rows, "selectRoomIDsStmt");
    std::vector<std::string> out;
    while (rows.Next()) {
      std::string id;
      KV_TRY(rows.Scan(id));
      out.push_back(std::move(id));
    }
    // Next() returns false both at the end of the rows and when reading fails. Without this check
    // a list cut short by an error would look complete.
    KV_TRY(rows.Err());
    return out;
  }
  // Unknown NIDs are skipped, so the result can be shorter than the input and its positions do not
  // match. For NIDs 1, 2, 3 with no row for 2, two IDs come back, with nothing to tell which was
  // missing. Do not pair it with the input by index.
  Result<std::vector<std::string>> BulkSelectRoomIDs(Context ctx,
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
  // As with BulkSelectRoomIDs, unknown rooms are skipped and the NIDs come in the order the query
  // yields them, not tied to the order of roomIDs.
  Result<std::vector<types::RoomNID>> BulkSelectRoomNIDs(Context ctx,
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
  // Shared by the three bulk selects of this table; each call passes its own statement and text
  // along with it.
  ListStmts lists_;
  Stmt insertRoomNID_, selectRoomNID_, selectLatestEventNIDs_, selectLatestEventNIDsForUpdate_, updateLatestEventNIDs_,
      selectRoomVersionsForRoomNIDs_, selectRoomInfo_, selectRoomIDs_, bulkSelectRoomIDs_, bulkSelectRoomNIDs_;
};

// Maps aliases to rooms and remembers who created each one. The two single-value lookups go
// through One, so an unknown alias is an empty string with success, and callers must test for
// empty as well as for an error.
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
  Error InsertRoomAlias(Context ctx, Txn* txn, const std::string& alias, const std::string& roomID,
                        const std::string& creatorUserID) override {
    return TxStmt(db_, txn, insert_).Exec(ctx, alias, roomID, creatorUserID).error();
  }
  Result<std::string> SelectRoomIDFromAlias(Context ctx, const std::string& alias) override {
    return One(TxStmt(db_, nullptr, roomID_).QueryRow(ctx, alias));
  }
  // An empty list, never none, on both engines: it becomes the "aliases"
  // content that peers and clients read.
  Result<std::vector<std::string>> SelectAliasesFromRoomID(Context ctx, const std::string& roomID) override {
    return ReadColumn<std::string, std::string>(ctx, db_, aliases_, sqlutil::MakeArgs(roomID),
                                                "selectAliasesFromRoomID");
  }
  Result<std::string> SelectCreatorIDFromAlias(Context ctx, const std::string& alias) override {
    return One(TxStmt(db_, nullptr, creator_).QueryRow(ctx, alias));
  }
  // Deleting an alias that has no row also succeeds: only the statement's own error is returned,
  // not how many rows it removed.
  Error DeleteRoomAlias(Context ctx, Txn* txn, const std::string& alias) override {
    return TxStmt(db_, txn, delete_).Exec(ctx, alias).error();
  }

 private:
  // Turns "no such row" into an empty string and keeps every other failure an error, so a broken
  // connection is not mistaken for a free alias. The ErrNoRows test has to come before KV_TRY,
  // which would otherwise return it to the caller.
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

// Whether each room is listed in the public directory. A room that has no row counts as not
// published.
class PublishedTable final : public Published {
 public:
  PublishedTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  Error Prepare() {
    return sqlutil::StatementList{
        {&upsert_, t_.upsertPublished}, {&all_, t_.selectAllPublished}, {&one_, t_.selectPublished}}
        .Prepare(db_);
  }
  Error UpsertRoomPublished(Context ctx, Txn* txn, const std::string& roomID, bool published) override {
    return TxStmt(db_, txn, upsert_).Exec(ctx, roomID, published).error();
  }
  Result<bool> SelectPublishedFromRoomID(Context ctx, const std::string& roomID) override {
    bool published = false;
    Error e = TxStmt(db_, nullptr, one_).QueryRow(ctx, roomID).Scan(published);
    // A room whose flag was never set has no row, and that is the answer false rather than an
    // error. Other failures still go to the caller, so false is never returned for a query that
    // could not run.
    if (Is(e, ErrNoRows)) return false;
    KV_TRY(e);
    return published;
  }
  // The flag is bound as the query's argument, so the same statement serves both values. No
  // matching room gives an empty list.
  Result<std::vector<std::string>> SelectAllPublishedRooms(Context ctx, bool published) override {
    return ReadColumn<std::string, std::string>(ctx, db_, all_, sqlutil::MakeArgs(published), "selectAllPublishedStmt");
  }

 private:
  Database* db_;
  const Texts& t_;
  Stmt upsert_, all_, one_;
};

}  // namespace

// The table keeps db and a reference to t for its later bulk selects, so both must outlive the
// returned pointer.
Result<std::unique_ptr<Rooms>> NewRoomsTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<RoomsTable, Rooms>(db, t);
}

Result<std::unique_ptr<RoomAliases>> NewRoomAliasesTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<RoomAliasesTable, RoomAliases>(db, t);
}

Result<std::unique_ptr<Published>> NewPublishedTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<PublishedTable, Published>(db, t);
}

}  // namespace korvalin::roomserver::storage::tables
