// syncapi_invite_events (invites of local users, live or retired) and
// syncapi_peeks (which devices peek into which rooms).

#include <chrono>

#include "syncapi/storage/tables/helpers.h"
#include "syncapi/storage/tables/prepare.h"

namespace korvalin::syncapi::storage::tables {

namespace {

using sqlutil::Stmt;
using sqlutil::TxStmt;

// prepare() hands CreateSchema the engine's type for the $ID_TYPE mark. Nothing here makes
// event_id unique, which is why InsertInviteEvent looks for an existing row on SQLite. The index
// on (target_user_id, id) fits the range selection, which fixes the user and walks the ids.
const char* kInvitesSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_invite_events (
  id $ID_TYPE,
  event_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  target_user_id TEXT NOT NULL,
  headered_event_json TEXT NOT NULL,
  deleted BOOL NOT NULL
);
CREATE INDEX IF NOT EXISTS syncapi_invites_target_user_id_idx ON syncapi_invite_events (target_user_id, id);
CREATE INDEX IF NOT EXISTS syncapi_invites_event_id_idx ON syncapi_invite_events (event_id);
)";

// Each invite is a row whose id is its place in the invite stream. Retiring one marks the row
// under a new id rather than removing it, so a reader who already saw the invite meets the change
// in a later range. PostgreSQL's statements return the id; on SQLite it is drawn from ids_ first
// and passed in as the leading parameter.
class invitesTable final : public Invites {
 public:
  invitesTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.Invites), ids_(ids) {}

  // Must succeed before any other method is called. The schema comes first because the statements
  // name its table.
  Error prepare() {
    KV_TRY(CreateSchema(db_, kInvitesSchema, t_.IDType));
    return sqlutil::StatementList{
        {&insertStmt_, t_.InsertInviteEvent},
        {&selectByEventIDStmt_, "SELECT id FROM syncapi_invite_events WHERE event_id = $1 ORDER BY id DESC LIMIT 1"},
        {&deleteStmt_, t_.DeleteInviteEvent},
        {&selectInRangeStmt_,
         "SELECT room_id, event_id, headered_event_json, deleted FROM syncapi_invite_events "
         "WHERE target_user_id = $1 AND id > $2 AND id <= $3 ORDER BY id DESC"},
        {&selectMaxStmt_, "SELECT MAX(id) FROM syncapi_invite_events"},
    }
        .Prepare(db_);
  }

  Result<StreamPosition> DeleteInviteEvent(Context ctx, Txn* txn, const std::string& inviteEventID) override {
    if (pg_) {
      StreamPosition id = 0;
      // An invite that is not stored returns no row, so Scan reports ErrNoRows here without a
      // separate check.
      KV_TRY(TxStmt(txn, deleteStmt_).QueryRow(ctx, inviteEventID).Scan(id));
      return id;
    }
    // The statement takes the new position as a parameter, so it has to be drawn before it is
    // known whether a row will match.
    KV_ASSIGN_OR_RETURN(StreamPosition id, ids_->nextInviteID(ctx, txn));
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(txn, deleteStmt_).Exec(ctx, id, inviteEventID));
    // As on PostgreSQL: an invite never stored is no row.
    if (r.rows_affected == 0) return sqlutil::ErrNoRows;
    return id;
  }

  Result<StreamPosition> InsertInviteEvent(Context ctx, Txn* txn,
                                           const hollowmere::HeaderedEvent& inviteEvent) override {
    std::string js = EventJSON(inviteEvent);
    // The state key of an invite names the invited user. The column is NOT NULL, so an event
    // without a state key is stored under the empty string.
    const std::string target = inviteEvent->StateKey().value_or("");
    if (pg_) {
      StreamPosition id = 0;
      KV_TRY(
          TxStmt(txn, insertStmt_).QueryRow(ctx, inviteEvent->RoomID(), inviteEvent->EventID(), target, js).Scan(id));
      return id;
    }
    // A second row of the same invite would make its retirement give both
    // rows one key: the invite is stored once.
    StreamPosition existing = 0;
    Error err = TxStmt(txn, selectByEventIDStmt_).QueryRow(ctx, inviteEvent->EventID()).Scan(existing);
    // An unset error means a row was found: its position is returned and no new one is drawn.
    // ErrNoRows is the one failure that leads on to the insert.
    if (!err) return existing;
    if (!Is(err, sqlutil::ErrNoRows)) return err;
    KV_ASSIGN_OR_RETURN(StreamPosition id, ids_->nextInviteID(ctx, txn));
    KV_TRY(TxStmt(txn, insertStmt_).Exec(ctx, id, inviteEvent->RoomID(), inviteEvent->EventID(), target, js).error());
    return id;
  }

  // The range leaves out its low end and includes its high end. Each room lands in at most one of
  // the two maps: with an invite at 7 and a retirement of another invite to the same room at 9, a
  // range of 5 to 10 gives only the retirement.
  Result<InvitesInRange> SelectInviteEventsInRange(Context ctx, Txn* txn, const std::string& targetUserID,
                                                   const Range& r) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows,
                        TxStmt(txn, selectInRangeStmt_).Query(ctx, targetUserID, r.Low(), r.High()));
    sqlutil::CloseRows close(ctx, rows, "selectInviteEventsInRange");
    InvitesInRange out;
    while (rows.Next()) {
      std::string roomID, eventID, js;
      bool deleted = false;
      KV_TRY(rows.Scan(roomID, eventID, js, deleted));
      // Newest first: only the latest change of a room counts.
      if (out.Invites.contains(roomID) || out.Retired.contains(roomID)) continue;
      // Parsing waits until the row is known to count, so unreadable JSON in a superseded row does
      // not fail the call.
      KV_ASSIGN_OR_RETURN(hollowmere::HeaderedEvent ev,
                          hollowmere::HeaderedEvent::UnmarshalJSONWithEventID(js, eventID));
      (deleted ? out.Retired : out.Invites).emplace(roomID, std::move(ev));
    }
    KV_TRY(rows.Err());
    return out;
  }

  Result<StreamPosition> SelectMaxInviteID(Context ctx, Txn* txn) override {
    return ScanMax(TxStmt(txn, selectMaxStmt_).QueryRow(ctx));
  }

 private:
  sqlutil::Database* db_;
  // Set once from the engine; decides whether ids come back from the statement or are drawn from
  // ids_.
  bool pg_;
  Texts::InvitesTexts t_;
  // Borrowed like db_, so both must outlive the table.
  StreamIDs* ids_;
  Stmt insertStmt_, selectByEventIDStmt_, deleteStmt_, selectInRangeStmt_, selectMaxStmt_;
};

// BIGINT has integer affinity on SQLite.
const char* kPeeksSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_peeks (
  id $ID_TYPE,
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  deleted BOOL NOT NULL DEFAULT false,
  creation_ts BIGINT NOT NULL,
  UNIQUE(room_id, user_id, device_id)
);
CREATE INDEX IF NOT EXISTS syncapi_peeks_room_id_idx ON syncapi_peeks(room_id);
CREATE INDEX IF NOT EXISTS syncapi_peeks_user_id_device_id_idx ON syncapi_peeks(user_id, device_id);
)";

// Wall-clock time since the Unix epoch. It only fills creation_ts; the order of peeks goes by id.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps one row for each room, user and device, with a deleted mark so that an ended peek can
// still be reported. On SQLite its positions come from nextPDUID, the counter room events draw
// from too, not from the invites' counter.
class peeksTable final : public Peeks {
 public:
  peeksTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.Peeks), ids_(ids) {}

  // The range statement returns live peeks from before the range plus all rows changed within it,
  // deleted ones included. For a range of 10 to 20, a live peek at 4 is returned, a deleted one at
  // 4 is not, and a deleted one at 15 is.
  Error prepare() {
    KV_TRY(CreateSchema(db_, kPeeksSchema, t_.IDType));
    return sqlutil::StatementList{
        {&insertStmt_, t_.InsertPeek},
        {&deletePeekStmt_, t_.DeletePeek},
        {&deletePeeksStmt_, t_.DeletePeeks},
        {&selectInRangeStmt_,
         "SELECT id, room_id, deleted FROM syncapi_peeks WHERE user_id = $1 AND device_id = $2 AND "
         "((id <= $3 AND NOT deleted) OR (id > $3 AND id <= $4))"},
        {&selectPeekingDevicesStmt_, "SELECT room_id, user_id, device_id FROM syncapi_peeks WHERE deleted=false"},
        {&selectMaxStmt_, "SELECT MAX(id) FROM syncapi_peeks"},
    }
        .Prepare(db_);
  }

  Result<StreamPosition> DeletePeek(Context ctx, Txn* txn, const std::string& roomID, const std::string& userID,
                                    const std::string& deviceID) override {
    // Here a peek that does not exist comes back as ErrNoRows, through firstID.
    if (pg_) return firstID(ctx, txn, deletePeekStmt_, sqlutil::MakeArgs(roomID, userID, deviceID));
    // The drawn position, whether or not a peek changed.
    KV_ASSIGN_OR_RETURN(StreamPosition id, ids_->nextPDUID(ctx, txn));
    KV_TRY(TxStmt(txn, deletePeekStmt_).Exec(ctx, id, roomID, userID, deviceID).error());
    return id;
  }

  // Ends the user's peeks in the room on all devices at once. On SQLite a single drawn position is
  // passed for however many rows match.
  Result<StreamPosition> DeletePeeks(Context ctx, Txn* txn, const std::string& roomID,
                                     const std::string& userID) override {
    if (pg_) return firstID(ctx, txn, deletePeeksStmt_, sqlutil::MakeArgs(roomID, userID));
    KV_ASSIGN_OR_RETURN(StreamPosition id, ids_->nextPDUID(ctx, txn));
    KV_ASSIGN_OR_RETURN(sqlutil::ExecResult r, TxStmt(txn, deletePeeksStmt_).Exec(ctx, id, roomID, userID));
    // Unlike DeletePeek on SQLite, a call that changed nothing is reported, which matches what
    // firstID gives on PostgreSQL.
    if (r.rows_affected == 0) return sqlutil::ErrNoRows;
    return id;
  }

  Result<StreamPosition> InsertPeek(Context ctx, Txn* txn, const std::string& roomID, const std::string& userID,
                                    const std::string& deviceID) override {
    if (pg_) {
      StreamPosition id = 0;
      KV_TRY(TxStmt(txn, insertStmt_).QueryRow(ctx, roomID, userID, deviceID, nowMillis()).Scan(id));
      return id;
    }
    KV_ASSIGN_OR_RETURN(StreamPosition id, ids_->nextPDUID(ctx, txn));
    // The drawn id leads the parameters here, while PostgreSQL's form has no such parameter and
    // reads the id back.
    KV_TRY(TxStmt(txn, insertStmt_).Exec(ctx, id, roomID, userID, deviceID, nowMillis()).error());
    return id;
  }

  Result<StreamPosition> SelectMaxPeekID(Context ctx, Txn* txn) override {
    return ScanMax(TxStmt(txn, selectMaxStmt_).QueryRow(ctx));
  }

  // Takes no transaction, so the statement runs outside any the caller has open. The selection has
  // no ORDER BY: the devices within a room come in no promised order.
  Result<std::map<std::string, std::vector<types::PeekingDevice>>> SelectPeekingDevices(Context ctx) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectPeekingDevicesStmt_.Query(ctx));
    sqlutil::CloseRows close(ctx, rows, "SelectPeekingDevices");
    std::map<std::string, std::vector<types::PeekingDevice>> out;
    while (rows.Next()) {
      std::string room;
      types::PeekingDevice d;
      KV_TRY(rows.Scan(room, d.UserID, d.DeviceID));
      out[room].push_back(std::move(d));
    }
    KV_TRY(rows.Err());
    return out;
  }

  Result<std::vector<types::Peek>> SelectPeeksInRange(Context ctx, Txn* txn, const std::string& userID,
                                                      const std::string& deviceID, const Range& r) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows,
                        TxStmt(txn, selectInRangeStmt_).Query(ctx, userID, deviceID, r.Low(), r.High()));
    sqlutil::CloseRows close(ctx, rows, "SelectPeeksInRange");
    std::vector<types::Peek> out;
    while (rows.Next()) {
      int64_t id = 0;
      types::Peek p;
      KV_TRY(rows.Scan(id, p.RoomID, p.Deleted));
      // Rows at or below the low end are peeks the reader already had. For a range of 10 to 20, a
      // live peek at 15 is new, while a live one at 4 and a deleted one at 15 are not.
      p.New = id > r.Low() && id <= r.High() && !p.Deleted;
      out.push_back(std::move(p));
    }
    KV_TRY(rows.Err());
    return out;
  }

 private:
  // The first id an UPDATE … RETURNING gives; ErrNoRows when it matched
  // nothing.
  Result<StreamPosition> firstID(Context ctx, Txn* txn, const Stmt& stmt, const sqlutil::Args& args) {
    StreamPosition id = 0;
    KV_TRY(TxStmt(txn, stmt).QueryRowArgs(ctx, args).Scan(id));
    return id;
  }

  sqlutil::Database* db_;
  bool pg_;
  Texts::PeeksTexts t_;
  StreamIDs* ids_;
  Stmt insertStmt_, deletePeekStmt_, deletePeeksStmt_, selectInRangeStmt_, selectPeekingDevicesStmt_, selectMaxStmt_;
};

}  // namespace

// The table keeps db and ids as plain pointers, so both must outlive the returned object.
Result<std::unique_ptr<Invites>> NewInvitesTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids) {
  return Prepared<Invites, invitesTable>(db, t, ids);
}

Result<std::unique_ptr<Peeks>> NewPeeksTable(sqlutil::Database* db, const Texts& t, StreamIDs* ids) {
  return Prepared<Peeks, peeksTable>(db, t, ids);
}

}  // namespace korvalin::syncapi::storage::tables
