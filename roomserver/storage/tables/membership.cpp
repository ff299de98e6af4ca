// Invites and memberships.

#include "roomserver/storage/tables/helpers.h"

namespace korvalin::roomserver::storage::tables {

namespace {

using namespace sqlhelpers;  // NOLINT(google-build-using-namespace)

// Records invites and reads or retires a user's open ones in a room, through statements that
// Prepare fills in once. The engines differ only in retiring: PostgreSQL does it in a single
// statement, SQLite in a read followed by an update.
class InvitesTable final : public Invites {
 public:
  InvitesTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  // Must succeed before any other method runs, since those bind the slots filled here. On
  // PostgreSQL aboutToRetire_ stays unprepared, so only the SQLite path may use it.
  Error Prepare() {
    return PrepareStatements(db_, {
                                      {&insert_, t_.insertInviteEvent},
                                      {&selectActive_, t_.selectInviteActiveForUserInRoom},
                                      {&retire_, t_.updateInviteRetired},
                                      {&aboutToRetire_, t_.selectInvitesAboutToRetire, kSQLiteOnly},
                                  });
  }
  // The result tells whether the statement wrote a row: zero affected rows comes back as false,
  // not as an error.
  Result<bool> InsertInviteEvent(Context ctx, Txn* txn, const std::string& inviteEventID, types::RoomNID roomNID,
                                 types::EventStateKeyNID targetUserNID, types::EventStateKeyNID senderUserNID,
                                 const std::string& inviteEventJSON) override {
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(db_, txn, insert_)
                                                   .Exec(ctx, inviteEventID, static_cast<int64_t>(roomNID),
                                                         static_cast<int64_t>(targetUserNID),
                                                         static_cast<int64_t>(senderUserNID), Blob(inviteEventJSON)));
    return r.rows_affected != 0;
  }
  // Returns the ids of the invites it retires; when no row comes back the list is empty and the
  // call still succeeds.
  Result<std::vector<std::string>> UpdateInviteRetired(Context ctx, Txn* txn, types::RoomNID roomNID,
                                                       types::EventStateKeyNID targetUserNID) override {
    auto room = static_cast<int64_t>(roomNID);
    auto target = static_cast<int64_t>(targetUserNID);
    std::vector<std::string> ids;
    // Each call appends to ids. The rows are closed when the lambda returns, so on SQLite the read
    // is finished before the update starts on the same transaction.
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
      // Here the retiring statement itself yields the ids, so running it as a query does both
      // jobs.
      KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, txn, retire_).Query(ctx, room, target));
      KV_TRY(collect(rows, "updateInviteRetired"));
      return ids;
    }
    // The ids are read first because the update below hands back nothing but an error. Both
    // statements take the same room and target and the same txn, so that the ids listed match the
    // rows retired; a caller that needs the pair to be atomic must supply a transaction or be
    // inside a write group.
    KV_ASSIGN_OR_RETURN(Rows rows, TxStmt(db_, txn, aboutToRetire_).Query(ctx, room, target));
    KV_TRY(collect(rows, "UpdateInviteRetired"));
    KV_TRY(TxStmt(db_, txn, retire_).Exec(ctx, room, target).error());
    return ids;
  }
  // Fills two parallel lists: SenderNIDs[i] sent the invite EventIDs[i], so both must grow
  // together for each row. The target is bound before the room, the reverse of
  // UpdateInviteRetired.
  Result<ActiveInvites> SelectInviteActiveForUserInRoom(Context ctx, types::EventStateKeyNID targetUserNID,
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
  // Held by reference, so the texts must outlive the table.
  const Texts& t_;
  Stmt insert_, selectActive_, retire_, aboutToRetire_;
};

// Keeps each user's membership of a room. Writes take the caller's transaction; the plain reads
// pass none and so run on the thread's write group if there is one, else on the pool. Parameters
// are bound by position, and most are int64_t, so a swapped pair would compile and bind without
// complaint.
class MembershipTable final : public Membership {
 public:
  MembershipTable(Database* db, const Texts& t) : db_(db), t_(t) {}
  // joinedUsers_ is prepared on PostgreSQL alone: SQLite needs a text per list length, which
  // QueryList builds and lists_ keeps.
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
  Error InsertMembership(Context ctx, Txn* txn, types::RoomNID roomNID, types::EventStateKeyNID target,
                         bool localTarget) override {
    return TxStmt(db_, txn, insert_)
        .Exec(ctx, static_cast<int64_t>(roomNID), static_cast<int64_t>(target), localTarget)
        .error();
  }
  // A missing row is returned as the ErrNoRows error, not as a default state, so callers must tell
  // it apart from a real failure.
  Result<MembershipState> SelectMembershipForUpdate(Context ctx, Txn* txn, types::RoomNID roomNID,
                                                    types::EventStateKeyNID target) override {
    int64_t m = 0;
    KV_TRY(TxStmt(db_, txn, forUpdate_)
               .QueryRow(ctx, static_cast<int64_t>(roomNID), static_cast<int64_t>(target))
               .Scan(m));
    return static_cast<MembershipState>(m);
  }
  Result<MembershipRow> SelectMembershipFromRoomAndTarget(Context ctx, types::RoomNID roomNID,
                                                          types::EventStateKeyNID target) override {
    int64_t m = 0, ev = 0;
    bool forgotten = false;
    KV_TRY(TxStmt(db_, nullptr, fromRoomAndTarget_)
               .QueryRow(ctx, static_cast<int64_t>(roomNID), static_cast<int64_t>(target))
               .Scan(m, ev, forgotten));
    // The row is scanned as membership, event, forgotten, but the struct takes the event first.
    return MembershipRow{types::EventNID{ev}, static_cast<MembershipState>(m), forgotten};
  }
  Result<std::vector<types::EventNID>> SelectMembershipsFromRoom(Context ctx, types::RoomNID roomNID,
                                                                 bool localOnly) override {
    const Stmt& s = localOnly ? localFromRoom_ : fromRoom_;
    return ReadColumn<types::EventNID, int64_t>(ctx, db_, s, sqlutil::MakeArgs(static_cast<int64_t>(roomNID)),
                                                "selectMembershipsFromRoom");
  }
  Result<std::vector<types::EventNID>> SelectMembershipsFromRoomAndMembership(Context ctx, types::RoomNID roomNID,
                                                                              MembershipState membership,
                                                                              bool localOnly) override {
    const Stmt& s = localOnly ? localFromRoomAndMembership_ : fromRoomAndMembership_;
    return ReadColumn<types::EventNID, int64_t>(
        ctx, db_, s, sqlutil::MakeArgs(static_cast<int64_t>(roomNID), static_cast<int64_t>(membership)),
        "selectMembershipsFromRoomAndMembership");
  }
  // The two engines' texts take the same six values in different orders. For room 7, target 3 and
  // sender 5, PostgreSQL is bound 7, 3, 5, then membership, event and forgotten; SQLite is bound
  // 5, membership, event, forgotten, and the key 7, 3 last. A change to either text must be
  // matched in its own branch.
  Error UpdateMembership(Context ctx, Txn* txn, types::RoomNID roomNID, types::EventStateKeyNID target,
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
  Result<std::vector<types::RoomNID>> SelectRoomsWithMembership(Context ctx, types::EventStateKeyNID userID,
                                                                MembershipState membership) override {
    return ReadColumn<types::RoomNID, int64_t>(
        ctx, db_, roomsWith_, sqlutil::MakeArgs(static_cast<int64_t>(membership), static_cast<int64_t>(userID)),
        "SelectRoomsWithMembership");
  }
  // Maps each user to the number of listed rooms counted for them. On SQLite a long list is split:
  // 300 distinct rooms at 250 per chunk run as two statements, and a user with 4 rooms in the
  // first and 2 in the second arrives as two rows that add up to 6. Assigning instead of adding
  // would keep just the 2.
  Result<std::map<types::EventStateKeyNID, int64_t>> SelectJoinedUsersSetForRooms(
      Context ctx, const std::vector<types::RoomNID>& roomNIDs) override {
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
  // Matches the search string anywhere in the value: "a_b" becomes "%a\_b%", and an empty string
  // becomes "%%", which matches any text. The statement has to treat backslash as its escape
  // character for this to work.
  Result<std::vector<std::string>> SelectKnownUsers(Context ctx, types::EventStateKeyNID userID,
                                                    const std::string& searchString, int64_t limit) override {
    // The search string is matched literally: its wildcards are escaped.
    std::string pattern = "%";
    for (char c : searchString) {
      // Backslash is escaped too, or one typed by the user would change the meaning of the
      // character after it. Going byte by byte is fine for UTF-8, whose multi-byte sequences never
      // contain these ASCII values.
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += "%";
    return ReadColumn<std::string, std::string>(
        ctx, db_, knownUsers_, sqlutil::MakeArgs(static_cast<int64_t>(userID), pattern, limit), "SelectKnownUsers");
  }
  Error UpdateForgetMembership(Context ctx, Txn* txn, types::RoomNID roomNID, types::EventStateKeyNID target,
                               bool forget) override {
    auto room = static_cast<int64_t>(roomNID);
    auto tgt = static_cast<int64_t>(target);
    // As in UpdateMembership, PostgreSQL takes the key first and SQLite takes it last.
    if (db_->IsPostgres()) return TxStmt(db_, txn, forget_).Exec(ctx, room, tgt, forget).error();
    return TxStmt(db_, txn, forget_).Exec(ctx, forget, room, tgt).error();
  }
  // Asks for a joined member of the local server and needs just one row to answer.
  Result<bool> SelectLocalServerInRoom(Context ctx, types::RoomNID roomNID) override {
    int64_t nid = 0;
    Error e = TxStmt(db_, nullptr, localServer_)
                  .QueryRow(ctx, static_cast<int64_t>(MembershipStateJoin), static_cast<int64_t>(roomNID))
                  .Scan(nid);
    // No row is the ordinary "nobody joined" answer, so it has to be caught before KV_TRY would
    // pass it on as a failure; other errors still reach the caller.
    if (Is(e, ErrNoRows)) return false;
    KV_TRY(e);
    return nid > 0;
  }

 private:
  Database* db_;
  const Texts& t_;
  // Used by SelectJoinedUsersSetForRooms on SQLite; it locks itself, so concurrent reads can share
  // it.
  ListStmts lists_;
  Stmt insert_, forUpdate_, fromRoomAndTarget_, fromRoomAndMembership_, localFromRoomAndMembership_, fromRoom_,
      localFromRoom_, update_, roomsWith_, joinedUsers_, knownUsers_, forget_, localServer_;
};

}  // namespace

// The class is local to this file, so this is how other code obtains one. If a statement fails to
// prepare, the error is returned and the half-prepared table is destroyed.
Result<std::unique_ptr<Invites>> NewInvitesTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<InvitesTable, Invites>(db, t);
}

Result<std::unique_ptr<Membership>> NewMembershipTable(sqlutil::Database* db, const Texts& t) {
  return sqlhelpers::Make<MembershipTable, Membership>(db, t);
}

}  // namespace korvalin::roomserver::storage::tables
