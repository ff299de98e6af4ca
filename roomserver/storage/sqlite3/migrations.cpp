// The SQLite steps of the room server database's schema migrations.

#include "roomserver/storage/shared/migrations.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/log.h"
#include "roomserver/storage/sqlite3/storage.h"
#include "roomserver/storage/tables/sqltables.h"

namespace korvalin::roomserver::storage::sqlite3 {

namespace {

// Supplies SQLite's versions of two schema changes: the forgotten flag on memberships, and state
// blocks that hold a list of events instead of one row for each. The flag is plain SQL that
// rebuilds the table under its old name and copies the rows. The state change is code: it renames
// the old tables, writes every snapshot and its blocks again under new NIDs, and hands over to
// shared steps for the references. Migrations bundles these with the statements that drop the
// renamed tables, for the shared migration code to run.
const char* kAddForgottenUp =
    "\tALTER TABLE roomserver_membership RENAME TO roomserver_membership_tmp;\nCREATE TABLE IF NOT EXISTS "
    "roomserver_membership (\n\t\troom_nid INTEGER NOT NULL,\n\t\ttarget_nid INTEGER NOT NULL,\n\t\tsender_nid "
    "INTEGER NOT NULL DEFAULT 0,\n\t\tmembership_nid INTEGER NOT NULL DEFAULT 1,\n\t\tevent_nid INTEGER NOT NULL "
    "DEFAULT 0,\n\t\ttarget_local BOOLEAN NOT NULL DEFAULT false,\n\t\tforgotten BOOLEAN NOT NULL DEFAULT "
    "false,\n\t\tUNIQUE (room_nid, target_nid)\n\t);\nINSERT\n    INTO roomserver_membership (\n      room_nid, "
    "target_nid, sender_nid, membership_nid, event_nid, target_local\n    ) SELECT\n        room_nid, target_nid, "
    "sender_nid, membership_nid, event_nid, target_local\n    FROM roomserver_membership_tmp\n;\nDROP TABLE "
    "roomserver_membership_tmp;";

// Rebuilds the table without the column in the same four moves: rename, create, copy, drop. The
// forgotten flags are lost, so going up again starts with false for every row.
const char* kAddForgottenDown =
    "\tALTER TABLE roomserver_membership RENAME TO roomserver_membership_tmp;\nCREATE TABLE IF NOT EXISTS "
    "roomserver_membership (\n\t\troom_nid INTEGER NOT NULL,\n\t\ttarget_nid INTEGER NOT NULL,\n\t\tsender_nid "
    "INTEGER NOT NULL DEFAULT 0,\n\t\tmembership_nid INTEGER NOT NULL DEFAULT 1,\n\t\tevent_nid INTEGER NOT NULL "
    "DEFAULT 0,\n\t\ttarget_local BOOLEAN NOT NULL DEFAULT false,\n\t\tUNIQUE (room_nid, target_nid)\n\t);\nINSERT\n "
    "   INTO roomserver_membership (\n      room_nid, target_nid, sender_nid, membership_nid, event_nid, "
    "target_local\n    ) SELECT\n        room_nid, target_nid, sender_nid, membership_nid, event_nid, target_local\n "
    "   FROM roomserver_membership_tmp\n;\nDROP TABLE roomserver_membership_tmp;";

// Takes the name of the old table, so it can only run after the rename. With the old table still
// in place, IF NOT EXISTS would quietly keep the old layout.
const char* kNewBlocksTable =
    "\n\t\tCREATE TABLE IF NOT EXISTS roomserver_state_block (\n\t\t\tstate_block_nid INTEGER PRIMARY KEY "
    "AUTOINCREMENT,\n\t\t\tstate_block_hash BLOB UNIQUE,\n\t\t\tevent_nids TEXT NOT NULL DEFAULT '[]'\n\t\t);\n\t";
const char* kNewSnapshotsTable =
    "\n\t\tCREATE TABLE IF NOT EXISTS roomserver_state_snapshots (\n\t\t\tstate_snapshot_nid INTEGER PRIMARY KEY "
    "AUTOINCREMENT,\n\t\t\tstate_snapshot_hash BLOB UNIQUE,\n\t\t\troom_nid INTEGER NOT NULL,\n\t\t\tstate_block_nids "
    "TEXT NOT NULL DEFAULT '[]'\n\t  \t);\n\t";
// The update on conflict changes nothing of substance, as equal hashes stand for equal lists. It
// is there for RETURNING, which gives no row after DO NOTHING, and the Scan of the NID would then
// fail.
const char* kInsertBlock =
    "\n\t\t\t\t\tINSERT INTO roomserver_state_block (state_block_nid, state_block_hash, "
    "event_nids)\n\t\t\t\t\t\tVALUES "
    "($1, $2, $3)\n\t\t\t\t\t\tON CONFLICT (state_block_hash) DO UPDATE SET event_nids=$3\n\t\t\t\t\t\tRETURNING "
    "state_block_nid\n\t\t\t\t";
// Returns the NID of the row already there when the hash is known, by the same means as
// kInsertBlock.
const char* kInsertSnapshot =
    "\n\t\t\t\tINSERT INTO roomserver_state_snapshots (state_snapshot_nid, state_snapshot_hash, room_nid, "
    "state_block_nids)\n\t\t\t\t\tVALUES ($1, $2, $3, $4)\n\t\t\t\t\tON CONFLICT (state_snapshot_hash) DO UPDATE SET "
    "room_nid=$3\n\t\t\t\t\tRETURNING state_snapshot_nid\n\t\t\t";

// Goes through the old snapshots one by one, writes the blocks of each, then the snapshot that
// lists them, then repoints what used the old NID. An error at any step ends it, and undoing the
// work is left to the owner of tx.
Error UpStateBlocksRefactor(sqlutil::Txn* tx) {
  const Context ctx = Context::Background();
  Log().Warn("Performing state storage upgrade. Please wait, this may take some time!");
  // The highest NIDs have to be read before the tables are renamed. IFNULL turns the NULL of an
  // empty table into 0, so numbering then starts at 1.
  int64_t maxSnapshot = 0, maxBlock = 0;
  if (Error e = tx->QueryRowArgs(ctx, "SELECT IFNULL(MAX(state_snapshot_nid),0) FROM roomserver_state_snapshots;", {})
                    .Scan(maxSnapshot)) {
    return Errorf("tx.QueryRow.Scan (count snapshots): {}", e);
  }
  if (Error e = tx->QueryRowArgs(ctx, "SELECT IFNULL(MAX(state_block_nid),0) FROM roomserver_state_block;", {})
                    .Scan(maxBlock)) {
    return Errorf("tx.QueryRow.Scan (count snapshots): {}", e);
  }
  int64_t nextSnapshot = maxSnapshot + 1;
  int64_t nextBlock = maxBlock + 1;
  // The first new snapshot NID, kept while nextSnapshot moves on. If the highest old one is 40,
  // boundary is 41: NIDs below it are old, those from it on are new.
  const int64_t boundary = nextSnapshot;

  // The order matters: both renames free the names that the two CREATE statements then take.
  for (const char* sql : {"ALTER TABLE roomserver_state_block RENAME TO _roomserver_state_block;",
                          "ALTER TABLE roomserver_state_snapshots RENAME TO _roomserver_state_snapshots;",
                          kNewBlocksTable, kNewSnapshotsTable}) {
    if (auto r = tx->Exec(ctx, sql); !r.ok()) return Errorf("tx.Exec: {}", r.error());
  }

  auto snapshots =
      tx->Query(ctx, "SELECT state_snapshot_nid, room_nid, state_block_nids FROM _roomserver_state_snapshots;");
  if (!snapshots.ok()) return Errorf("tx.Query: {}", snapshots.error());
  sqlutil::CloseRows closeSnapshots(ctx, *snapshots, "rows");
  while (snapshots->Next()) {
    int64_t oldSnapshot = 0, roomNID = 0;
    std::string blockList;
    if (Error e = snapshots->Scan(oldSnapshot, roomNID, blockList)) return Errorf("rows.Scan: {}", e);
    auto oldBlocks = tables::ParseNIDListJSON(blockList);
    if (!oldBlocks.ok()) return Errorf("json.Unmarshal: {}", oldBlocks.error());
    types::StateBlockNIDs newBlocks;
    for (int64_t oldBlock : *oldBlocks) {
      auto events =
          tx->Query(ctx, "SELECT event_nid FROM _roomserver_state_block WHERE state_block_nid = $1", oldBlock);
      if (!events.ok()) return Errorf("tx.Query (event nids from old block): {}", events.error());
      sqlutil::CloseRows closeEvents(ctx, *events, "rows");
      // The old table has a row for each event of a block, so the rows that share a block NID are
      // gathered into one list.
      std::vector<int64_t> eventNIDs;
      while (events->Next()) {
        int64_t nid = 0;
        if (Error e = events->Scan(nid)) return Errorf("rows.Scan: {}", e);
        eventNIDs.push_back(nid);
      }
      // Next also returns false when reading fails. Without this check a list cut short would be
      // stored as a whole block.
      KV_TRY(events->Err());
      // The hash is taken over the list, so equal sets of events must give equal lists. Rows read
      // as 7, 3, 7 become 3, 7; the sort has to come first, since unique only removes neighbours.
      std::sort(eventNIDs.begin(), eventNIDs.end());
      eventNIDs.erase(std::unique(eventNIDs.begin(), eventNIDs.end()), eventNIDs.end());
      types::EventNIDs list;
      for (int64_t n : eventNIDs) list.push_back(types::EventNID{n});
      int64_t blockNID = 0;
      if (Error e = tx->QueryRowArgs(ctx, kInsertBlock,
                                     sqlutil::MakeArgs(nextBlock, sqlutil::Blob(list.Hash()),
                                                       sqlutil::Blob(tables::NIDListJSON(eventNIDs))))
                        .Scan(blockNID)) {
        return Errorf("tx.QueryRow.Scan (insert new block): {}", e);
      }
      // Uses the NID that came back, not nextBlock, because they differ when the block existed.
      // Say the next NID is 11: the first block gets 11, an equal one is tried with 12 and gets 11
      // back, and the next different one gets 13. The gap does no harm.
      newBlocks.push_back(types::StateBlockNID{blockNID});
      ++nextBlock;
    }
    std::vector<int64_t> blockInts;
    for (auto b : newBlocks) blockInts.push_back(static_cast<int64_t>(b));
    int64_t newSnapshot = 0;
    if (Error e = tx->QueryRowArgs(ctx, kInsertSnapshot,
                                   sqlutil::MakeArgs(nextSnapshot, sqlutil::Blob(newBlocks.Hash()), roomNID,
                                                     sqlutil::Blob(tables::NIDListJSON(blockInts))))
                      .Scan(newSnapshot)) {
      return Errorf("tx.QueryRow.Scan (insert new snapshot): {}", e);
    }
    ++nextSnapshot;
    // nextSnapshot has been raised already, so it is one past the NID just tried: 42 after the
    // snapshot tried as 41.
    KV_TRY(shared::RepointSnapshot(ctx, tx, newSnapshot, oldSnapshot, nextSnapshot));
  }
  KV_TRY(snapshots->Err());

  return shared::FinishStateBlocksRefactor(ctx, tx, boundary, Migrations());
}

}  // namespace

const shared::MigrationSteps& Migrations() {
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid. UpStateBlocksRefactor asks for it again while it runs, when it has long been built.
  static const shared::MigrationSteps steps{kAddForgottenUp, kAddForgottenDown, UpStateBlocksRefactor,
                                            "DROP TABLE _roomserver_state_snapshots;",
                                            "DROP TABLE _roomserver_state_block;"};
  return steps;
}

}  // namespace korvalin::roomserver::storage::sqlite3
