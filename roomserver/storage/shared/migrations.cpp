/*
 * Registers two named schema migrations and supplies the shared pieces of the state storage
 * conversion. The engine's SQL and its conversion function come in through MigrationSteps;
 * statements run on the transaction handed in, and a failed one comes back as an Error with
 * context added. RepointSnapshot has to have moved every old reference before
 * FinishStateBlocksRefactor runs, since that one looks for leftovers and then drops the old
 * tables.
 */
#include "roomserver/storage/shared/migrations.h"

#include "internal/log.h"

namespace korvalin::roomserver::storage::shared {

namespace {

// $3 limits the update to old numbers: with bound 100, moving 7 to 105 changes the rows that hold
// 7, while a call with 120 as the old number matches nothing.
const char* kUpdateEvents =
    "UPDATE roomserver_events SET state_snapshot_nid=$1 WHERE state_snapshot_nid=$2 AND state_snapshot_nid<$3";
const char* kUpdateRooms =
    "UPDATE roomserver_rooms SET state_snapshot_nid=$1 WHERE state_snapshot_nid=$2 AND state_snapshot_nid<$3";

// Rows holding 0 are left out of both counts, so they don't stop the upgrade; with boundary 100, a
// row holding 99 does and one holding 100 doesn't.
Error CheckStateSnapshotsConverted(Context ctx, sqlutil::Txn* tx, int64_t boundary) {
  int64_t count = 0;
  if (Error e =
          tx->QueryRowArgs(
                ctx, "SELECT COUNT(*) FROM roomserver_events WHERE state_snapshot_nid < $1 AND state_snapshot_nid != 0",
                sqlutil::MakeArgs(boundary))
              .Scan(count)) {
    return Errorf("assertion query failed: {}", e.Message());
  }
  if (count > 0) {
    return Errorf(
        "{} events exist in roomserver_events which have not been converted to a new state_snapshot_nid; "
        "this is a bug, please report",
        count);
  }
  if (Error e =
          tx->QueryRowArgs(
                ctx, "SELECT COUNT(*) FROM roomserver_rooms WHERE state_snapshot_nid < $1 AND state_snapshot_nid != 0",
                sqlutil::MakeArgs(boundary))
              .Scan(count)) {
    return Errorf("assertion query failed: {}", e.Message());
  }
  if (count > 0) {
    return Errorf(
        "{} rooms exist in roomserver_rooms which have not been converted to a new state_snapshot_nid; "
        "this is a bug, please report",
        count);
  }
  return {};
}

}  // namespace

void LoadMigrations(sqlutil::Migrations& m, const MigrationSteps& steps) {
  // Each lambda captures its own copy of the SQL, so it doesn't depend on steps outliving this
  // call.
  m.AddNamedMigration(
      "20201028212440_add_forgotten_column",
      [up = steps.addForgottenUp](sqlutil::Txn* tx) -> Error {
        auto r = tx->Exec(Context::Background(), up);
        if (!r.ok()) return Errorf("failed to execute upgrade: {}", r.error());
        return {};
      },
      [down = steps.addForgottenDown](sqlutil::Txn* tx) -> Error {
        auto r = tx->Exec(Context::Background(), down);
        if (!r.ok()) return Errorf("failed to execute downgrade: {}", r.error());
        return {};
      });
  m.AddNamedMigration("2021041615092700_state_blocks_refactor", steps.stateBlocksRefactorUp,
                      [](sqlutil::Txn*) -> Error {
                        Log().Panic("Downgrading state storage is not supported");
                        return {};
                      });
}

Error RepointSnapshot(Context ctx, sqlutil::Txn* tx, int64_t newSnapshot, int64_t oldSnapshot, int64_t bound) {
  // Matching no row is not an error. If the rooms update fails, the events update is still pending
  // on tx, so the caller must not commit after an error.
  if (auto r = tx->Exec(ctx, kUpdateEvents, newSnapshot, oldSnapshot, bound); !r.ok()) {
    return Errorf("tx.Exec (update events): {}", r.error());
  }
  if (auto r = tx->Exec(ctx, kUpdateRooms, newSnapshot, oldSnapshot, bound); !r.ok()) {
    return Errorf("tx.Exec (update rooms): {}", r.error());
  }
  return {};
}

Error FinishStateBlocksRefactor(Context ctx, sqlutil::Txn* tx, int64_t boundary, const MigrationSteps& steps) {
  // This must come before the drops: once the old tables are gone, a leftover reference could no
  // longer be converted.
  KV_TRY(CheckStateSnapshotsConverted(ctx, tx, boundary));
  if (auto r = tx->Exec(ctx, steps.dropOldSnapshots); !r.ok()) {
    return Errorf("tx.Exec (delete old snapshot table): {}", r.error());
  }
  if (auto r = tx->Exec(ctx, steps.dropOldBlocks); !r.ok()) {
    return Errorf("tx.Exec (delete old block table): {}", r.error());
  }
  Log().Warn("State storage upgrade complete");
  return {};
}

}  // namespace korvalin::roomserver::storage::shared
