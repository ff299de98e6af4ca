// syncapi_current_room_state (the event in each state slot of every room),
// syncapi_memberships (the latest change of each membership value) and
// syncapi_backward_extremities (where a room's graph is incomplete).

#include "syncapi/storage/tables/helpers.h"
#include "syncapi/storage/tables/prepare.h"

namespace korvalin::syncapi::storage::tables {

namespace {

using sqlutil::Stmt;
using sqlutil::TxStmt;

// SQLite's bound-variable limit in the versions we meet.
constexpr size_t kEventIDBatch = 999;

// On PostgreSQL the filters and ID lists travel as array parameters of prepared statements. On
// SQLite the text of those two queries is built for each call, because the number of placeholders
// depends on the input. The other statements are prepared once and used on both engines.
class currentRoomStateTable final : public CurrentRoomState {
 public:
  // The database is kept as a plain pointer and must outlive the table. The texts for this table
  // are copied. No statement is usable until prepare() has succeeded.
  currentRoomStateTable(sqlutil::Database* db, const Texts& t)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.CurrentRoomState), filtered_(db) {}

  // The schema has to come first, because statements cannot be prepared against a table that does
  // not exist yet.
  Error prepare() {
    KV_TRY(CreateSchema(db_, t_.Schema));
    return PrepareStatements(
        db_, {
                 {&upsertStmt_, t_.UpsertRoomState},
                 {&deleteByEventIDStmt_, "DELETE FROM syncapi_current_room_state WHERE event_id = $1"},
                 {&deleteForRoomStmt_, "DELETE FROM syncapi_current_room_state WHERE room_id = $1"},
                 {&selectJoinedUsersStmt_,
                  "SELECT room_id, state_key FROM syncapi_current_room_state WHERE type = 'm.room.member' AND "
                  "membership = 'join'"},
                 {&selectRoomIDsWithMembershipStmt_,
                  "SELECT DISTINCT room_id FROM syncapi_current_room_state WHERE type = 'm.room.member' AND "
                  "state_key = $1 AND membership = $2"},
                 {&selectStateEventStmt_,
                  "SELECT event_id, headered_event_json FROM syncapi_current_room_state WHERE room_id = $1 AND type = "
                  "$2 AND state_key = $3"},
                 {&selectCurrentStateStmt_, t_.SelectCurrentState},
                 {&selectEventsWithEventIDsStmt_, t_.SelectEventsWithEventIDs},
             });
  }

  // The number of deleted rows is not looked at, so an event ID that is not in the table counts as
  // success.
  Error DeleteRoomStateByEventID(Context ctx, Txn* txn, const std::string& eventID) override {
    return TxStmt(txn, deleteByEventIDStmt_).Exec(ctx, eventID).error();
  }

  Error DeleteRoomStateForRoom(Context ctx, Txn* txn, const std::string& roomID) override {
    return TxStmt(txn, deleteForRoomStmt_).Exec(ctx, roomID).error();
  }

  // Both branches fill the same rows variable, and RowsToEvents then turns it into events. A
  // change to the filter handling has to be made in both, or the engines will give different
  // answers for the same filter.
  Result<std::vector<hollowmere::HeaderedEvent>> SelectCurrentState(
      Context ctx, Txn* txn, const std::string& roomID, const hollowmere::StateFilter& filter,
      const std::vector<std::string>& excludeEventIDs) override {
    sqlutil::Rows rows;
    if (pg_) {
      // The arguments are positional and must stay in the order of the placeholders in
      // t_.SelectCurrentState.
      KV_ASSIGN_OR_RETURN(
          rows, TxStmt(txn, selectCurrentStateStmt_)
                    .Query(ctx, roomID, OptionalTextArray(filter.Senders), OptionalTextArray(filter.NotSenders),
                           TypePatterns(filter.Types), TypePatterns(filter.NotTypes), filter.ContainsURL,
                           sqlutil::TextArray{excludeEventIDs}, Limit(filter.Limit)));
    } else {
      // The room ID is the sole argument of the base text. PrepareWithFilters is given the filters
      // and the excluded IDs and yields the query that filtered_ then runs in the transaction.
      FilteredQuery q = PrepareWithFilters(t_.SelectCurrentStateBase, sqlutil::MakeArgs(roomID), filter.Senders,
                                           filter.NotSenders, filter.Types, filter.NotTypes, excludeEventIDs,
                                           Limit(filter.Limit), Order::None, filter.ContainsURL);
      auto r = filtered_.Query(ctx, txn, q);
      if (!r.ok()) return Errorf("s.prepareWithFilters: {}", r.error());
      rows = std::move(*r);
    }
    return RowsToEvents(ctx, rows, "selectCurrentState");
  }

  // The result is made of the rows found and is not aligned with eventIDs: an ID without a row is
  // simply missing. Callers must match by event ID and not by index.
  Result<std::vector<types::StreamEvent>> SelectEventsWithEventIDs(Context ctx, Txn* txn,
                                                                   const std::vector<std::string>& eventIDs) override {
    if (pg_) {
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, TxStmt(txn, selectEventsWithEventIDsStmt_).Query(ctx, eventIDs));
      return RowsToStreamEvents(ctx, rows, "selectEventsWithEventIDs");
    }
    std::vector<types::StreamEvent> out;
    // Keeps a query within SQLite's limit on bound variables. With 2000 IDs, i takes the values 0,
    // 999 and 1998 and the batches hold 999, 999 and 2 IDs. An empty list runs no query. An ID
    // repeated in two batches is looked up in both and can be returned twice.
    for (size_t i = 0; i < eventIDs.size(); i += kEventIDBatch) {
      std::vector<std::string> batch(
          eventIDs.begin() + static_cast<std::ptrdiff_t>(i),
          eventIDs.begin() + static_cast<std::ptrdiff_t>(std::min(eventIDs.size(), i + kEventIDBatch)));
      // The text is expanded for the actual size of the batch, since the last one is usually
      // shorter and the placeholders must match the arguments in number.
      std::string text = sqlutil::ExpandList(t_.SelectEventsWithEventIDsList, static_cast<int>(batch.size()));
      KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, db_->QueryArgs(ctx, txn, text, sqlutil::ArgsFrom(batch)));
      KV_ASSIGN_OR_RETURN(std::vector<types::StreamEvent> found,
                          RowsToStreamEvents(ctx, rows, "selectEventsWithEventIDs"));
      for (auto& ev : found) out.push_back(std::move(ev));
    }
    return out;
  }

  // Reads every room at once and outside any transaction. A room in which nobody is joined has no
  // entry in the map.
  Result<std::map<std::string, std::vector<std::string>>> SelectJoinedUsers(Context ctx) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectJoinedUsersStmt_.Query(ctx));
    sqlutil::CloseRows close(ctx, rows, "selectJoinedUsers");
    std::map<std::string, std::vector<std::string>> out;
    while (rows.Next()) {
      std::string room, user;
      KV_TRY(rows.Scan(room, user));
      out[room].push_back(std::move(user));
    }
    // Next() returns false at the end of the rows and also when reading fails. Without this check
    // a broken read would pass for a complete but shorter list.
    KV_TRY(rows.Err());
    return out;
  }

  // The user is matched against the state key, which in a member event names the person whose
  // membership it is, not the sender.
  Result<std::vector<std::string>> SelectRoomIDsWithMembership(Context ctx, Txn* txn, const std::string& userID,
                                                               const std::string& membership) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows,
                        TxStmt(txn, selectRoomIDsWithMembershipStmt_).Query(ctx, userID, membership));
    sqlutil::CloseRows close(ctx, rows, "selectRoomIDsWithMembership");
    std::vector<std::string> out;
    while (rows.Next()) {
      std::string room;
      KV_TRY(rows.Scan(room));
      out.push_back(std::move(room));
    }
    KV_TRY(rows.Err());
    return out;
  }

  // An empty state slot is not treated specially: the error from Scan goes to the caller, not an
  // empty event. The event ID comes from its own column and is handed over together with the JSON.
  Result<hollowmere::HeaderedEvent> SelectStateEvent(Context ctx, const std::string& roomID, const std::string& evType,
                                                     const std::string& stateKey) override {
    std::string eventID, js;
    KV_TRY(selectStateEventStmt_.QueryRow(ctx, roomID, evType, stateKey).Scan(eventID, js));
    return hollowmere::HeaderedEvent::UnmarshalJSONWithEventID(js, eventID);
  }

  // The membership is stored in a column of its own, which the queries for joined users and for
  // rooms by membership compare with. A member event passed without it would be missed by both.
  // Whether the content has a URL is likewise worked out here, at the time of writing.
  Error UpsertRoomState(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& event,
                        const std::optional<std::string>& membership, StreamPosition addedAt) override {
    return TxStmt(txn, upsertStmt_)
        .Exec(ctx, event->RoomID(), event->EventID(), event->Type(), event->Sender(), ContainsURL(event),
              event->StateKey().value_or(""), EventJSON(event), membership, addedAt)
        .error();
  }

 private:
  sqlutil::Database* db_;
  bool pg_;
  Texts::CurrentRoomStateTexts t_;
  FilteredStatements filtered_;
  Stmt upsertStmt_, deleteByEventIDStmt_, deleteForRoomStmt_, selectJoinedUsersStmt_, selectRoomIDsWithMembershipStmt_,
      selectStateEventStmt_, selectCurrentStateStmt_, selectEventsWithEventIDsStmt_;
};

// The constraint allows one row per room, user and membership value, not one per user. Someone who
// joined, left and joined again has two rows: the leave, and a join row that can hold just one of
// the two joins.
const char* kMembershipsSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_memberships (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  membership TEXT NOT NULL,
  event_id TEXT NOT NULL,
  stream_pos BIGINT NOT NULL,
  topological_pos BIGINT NOT NULL,
  CONSTRAINT syncapi_memberships_unique UNIQUE (room_id, user_id, membership)
);
)";

class membershipsTable final : public Memberships {
 public:
  explicit membershipsTable(sqlutil::Database* db, const Texts& t)
      : db_(db), pg_(t.engine == sqlutil::Engine::Postgres), t_(t.Memberships) {}

  Error prepare() {
    KV_TRY(CreateSchema(db_, kMembershipsSchema));
    return PrepareStatements(db_, {{&upsertStmt_, t_.UpsertMembership}, {&selectStmt_, t_.SelectMembership}});
  }

  // The membership is read from the event before anything is written, so an event whose membership
  // cannot be read changes no row. The user is taken from the state key: for a ban that is the
  // banned user, while the sender is someone else.
  Error UpsertMembership(Context ctx, Txn* txn, const hollowmere::HeaderedEvent& event, StreamPosition streamPos,
                         StreamPosition topologicalPos) override {
    auto membership = event->Membership();
    if (!membership.ok()) return Errorf("event.Membership: {}", membership.error());
    return TxStmt(txn, upsertStmt_)
        .Exec(ctx, event->RoomID(), event->StateKey().value_or(""), *membership, event->EventID(), streamPos,
              topologicalPos)
        .error();
  }

  // Looks for a change to one of the given membership values and returns its event ID with both
  // positions. If no row matches, the caller gets the error from Scan and not an empty change.
  Result<MembershipChange> SelectMembership(Context ctx, Txn* txn, const std::string& roomID, const std::string& userID,
                                            const std::vector<std::string>& memberships) override {
    MembershipChange c;
    if (pg_) {
      KV_TRY(TxStmt(txn, selectStmt_)
                 .QueryRow(ctx, roomID, userID, memberships)
                 .Scan(c.EventID, c.StreamPos, c.TopologyPos));
      return c;
    }
    // The 2 accounts for the room and the user, which come before the list. For "join" and "leave"
    // there are four arguments: room, user, join, leave. They must be appended in this order to
    // fit the placeholders.
    std::string text = sqlutil::ExpandList(t_.SelectMembershipList, static_cast<int>(memberships.size()), 2);
    sqlutil::Args args = sqlutil::MakeArgs(roomID, userID);
    sqlutil::AppendArgs(args, memberships);
    KV_TRY(db_->QueryRowArgs(ctx, txn, text, args).Scan(c.EventID, c.StreamPos, c.TopologyPos));
    return c;
  }

 private:
  sqlutil::Database* db_;
  bool pg_;
  Texts::MembershipsTexts t_;
  Stmt upsertStmt_, selectStmt_;
};

// A row links an event we have to one of its previous events that we lack. The key spans all three
// columns, so an event can have several missing predecessors and one predecessor can be missing
// for several events.
const char* kBackwardExtremitiesSchema = R"(
CREATE TABLE IF NOT EXISTS syncapi_backward_extremities (
  room_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  prev_event_id TEXT NOT NULL,
  PRIMARY KEY(room_id, event_id, prev_event_id)
);
)";

// The SQL is the same on both engines, so this table needs neither texts nor an engine flag.
class backwardExtremitiesTable final : public BackwardsExtremities {
 public:
  explicit backwardExtremitiesTable(sqlutil::Database* db) : db_(db) {}

  Error prepare() {
    KV_TRY(CreateSchema(db_, kBackwardExtremitiesSchema));
    return sqlutil::StatementList{
        {&insertStmt_,
         "INSERT INTO syncapi_backward_extremities (room_id, event_id, prev_event_id) VALUES ($1, $2, $3) "
         "ON CONFLICT (room_id, event_id, prev_event_id) DO NOTHING"},
        {&selectStmt_, "SELECT event_id, prev_event_id FROM syncapi_backward_extremities WHERE room_id = $1"},
        {&deleteStmt_, "DELETE FROM syncapi_backward_extremities WHERE room_id = $1 AND prev_event_id = $2"},
        {&deleteForRoomStmt_, "DELETE FROM syncapi_backward_extremities WHERE room_id = $1"},
    }
        .Prepare(db_);
  }

  // Repeating the same triple is harmless: the conflict clause skips the insert and the call still
  // succeeds.
  Error InsertsBackwardExtremity(Context ctx, Txn* txn, const std::string& roomID, const std::string& eventID,
                                 const std::string& prevEventID) override {
    return TxStmt(txn, insertStmt_).Exec(ctx, roomID, eventID, prevEventID).error();
  }

  // Groups the rows by event. The rows (A, P), (A, Q) and (B, P) give A with P and Q, and B with
  // P. A room without gaps gives an empty map.
  Result<std::map<std::string, std::vector<std::string>>> SelectBackwardExtremitiesForRoom(
      Context ctx, const std::string& roomID) override {
    KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectStmt_.Query(ctx, roomID));
    sqlutil::CloseRows close(ctx, rows, "selectBackwardExtremitiesForRoom");
    std::map<std::string, std::vector<std::string>> out;
    while (rows.Next()) {
      std::string eventID, prev;
      KV_TRY(rows.Scan(eventID, prev));
      out[eventID].push_back(std::move(prev));
    }
    KV_TRY(rows.Err());
    return out;
  }

  // The known event is matched against prev_event_id, not event_id. With the rows (A, P), (A, Q)
  // and (B, P), learning P removes the first and the third, while A stays an extremity because Q
  // is still missing.
  Error DeleteBackwardExtremity(Context ctx, Txn* txn, const std::string& roomID,
                                const std::string& knownEventID) override {
    return TxStmt(txn, deleteStmt_).Exec(ctx, roomID, knownEventID).error();
  }

  Error DeleteBackwardExtremitiesForRoom(Context ctx, Txn* txn, const std::string& roomID) override {
    return TxStmt(txn, deleteForRoomStmt_).Exec(ctx, roomID).error();
  }

 private:
  sqlutil::Database* db_;
  Stmt insertStmt_, selectStmt_, deleteStmt_, deleteForRoomStmt_;
};

}  // namespace

// The stream ID source is accepted but not used: UpsertRoomState gets its position from the
// caller.
Result<std::unique_ptr<CurrentRoomState>> NewCurrentRoomStateTable(sqlutil::Database* db, const Texts& t, StreamIDs*) {
  return Prepared<CurrentRoomState, currentRoomStateTable>(db, t);
}

Result<std::unique_ptr<Memberships>> NewMembershipsTable(sqlutil::Database* db, const Texts& t) {
  return Prepared<Memberships, membershipsTable>(db, t);
}

// Takes the texts like the other factories but ignores them, since the statements are written out
// in the class.
Result<std::unique_ptr<BackwardsExtremities>> NewBackwardExtremitiesTable(sqlutil::Database* db, const Texts&) {
  return Prepared<BackwardsExtremities, backwardExtremitiesTable>(db);
}

}  // namespace korvalin::syncapi::storage::tables
