#pragma once
// The baseline of the room server benchmarks: the rows that storing a
// message event leaves, written by hand, one transaction per event with
// the event row, its JSON, its previous-event reference and the room's
// extremity. The rows go through a writer of their own, as any store's
// (one writer task on SQLite, one transaction per Do), not the room
// server's group-commit writer, so that the baseline stays what its
// earlier figures measured.

#include <memory>
#include <string>
#include <utility>

#include "hollowmere/event.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "roomserver/storage/shared/shared.h"

namespace korvalin::bench {

class RawInserts {
 public:
  // Adds the one room the rows go into (room NID 1) to a fresh store.
  static Result<std::unique_ptr<RawInserts>> Prepare(roomserver::storage::shared::Database& d) {
    const Context ctx = Context::Background();
    sqlutil::Database* db = d.DB.get();
    const bool pg = db->IsPostgres();
    auto r = std::unique_ptr<RawInserts>(new RawInserts(d, sqlutil::NewWriterFor(db)));
    KV_TRY(db->Exec(ctx, "INSERT INTO roomserver_rooms (room_id, room_version) VALUES ('!room:bench', '6')").error());
    KV_ASSIGN_OR_RETURN(
        r->event_,
        db->Prepare(pg ? "INSERT INTO roomserver_events (room_nid, event_type_nid, event_state_key_nid, event_id, "
                         "reference_sha256, auth_event_nids, depth, is_rejected) VALUES (1, 8, 0, $1, $2, '{}', $3, "
                         "false) RETURNING event_nid"
                       : "INSERT INTO roomserver_events (room_nid, event_type_nid, event_state_key_nid, event_id, "
                         "reference_sha256, auth_event_nids, depth, is_rejected) VALUES (1, 8, 0, $1, $2, '[]', $3, "
                         "0) RETURNING event_nid"));
    KV_ASSIGN_OR_RETURN(r->json_,
                        db->Prepare("INSERT INTO roomserver_event_json (event_nid, event_json) VALUES ($1, $2)"));
    KV_ASSIGN_OR_RETURN(
        r->prev_,
        db->Prepare(pg ? "INSERT INTO roomserver_previous_events (previous_event_id, previous_reference_sha256, "
                         "event_nids) VALUES ($1, $2, ARRAY[$3::bigint])"
                       : "INSERT INTO roomserver_previous_events (previous_event_id, previous_reference_sha256, "
                         "event_nids) VALUES ($1, $2, $3)"));
    KV_ASSIGN_OR_RETURN(
        r->room_,
        db->Prepare(pg ? "UPDATE roomserver_rooms SET latest_event_nids = ARRAY[$1::bigint], last_event_sent_nid = $1 "
                         "WHERE room_nid = 1"
                       : "UPDATE roomserver_rooms SET latest_event_nids = $2, last_event_sent_nid = $1 WHERE "
                         "room_nid = 1"));
    return r;
  }

  // The rows of one event with one previous event, in one transaction.
  Error Insert(const hollowmere::Event& ev) {
    const Context ctx = Context::Background();
    sqlutil::Database* db = d_.DB.get();
    const bool pg = db->IsPostgres();
    return writer_->Do(db, nullptr, [&](sqlutil::Txn* txn) -> Error {
      int64_t nid = 0;
      KV_TRY(sqlutil::TxStmt(txn, event_)
                 .QueryRow(ctx, ev.EventID(), sqlutil::Blob(ev.EventReference().EventSHA256), ev.Depth())
                 .Scan(nid));
      KV_TRY(sqlutil::TxStmt(txn, json_).Exec(ctx, nid, sqlutil::Blob(ev.JSON())).error());
      auto p = ev.PrevEvents().at(0);
      if (pg) {
        KV_TRY(sqlutil::TxStmt(txn, prev_).Exec(ctx, p.EventID, sqlutil::Blob(p.EventSHA256), nid).error());
        return sqlutil::TxStmt(txn, room_).Exec(ctx, nid).error();
      }
      KV_TRY(
          sqlutil::TxStmt(txn, prev_).Exec(ctx, p.EventID, sqlutil::Blob(p.EventSHA256), std::to_string(nid)).error());
      return sqlutil::TxStmt(txn, room_).Exec(ctx, nid, "[" + std::to_string(nid) + "]").error();
    });
  }

 private:
  RawInserts(roomserver::storage::shared::Database& d, std::shared_ptr<sqlutil::Writer> writer)
      : d_(d), writer_(std::move(writer)) {}
  roomserver::storage::shared::Database& d_;
  std::shared_ptr<sqlutil::Writer> writer_;
  sqlutil::Stmt event_, json_, prev_, room_;
};

}  // namespace korvalin::bench
