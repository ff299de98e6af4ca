// The PostgreSQL steps of the room server database's schema migrations.

#include "roomserver/storage/shared/migrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "internal/log.h"
#include "roomserver/storage/postgres/storage.h"

namespace korvalin::roomserver::storage::postgres {

namespace {

// The numbers come from a new sequence ending in `_sequence`, because the renamed old table still
// draws on the one ending in `_seq`. The UNIQUE on state_block_hash is what the ON CONFLICT of
// kInsertBlock needs.
const char* kNewBlocksTable =
    "\n\t\tCREATE TABLE IF NOT EXISTS roomserver_state_block (\n\t\t\tstate_block_nid bigint PRIMARY KEY DEFAULT "
    "nextval('roomserver_state_block_nid_sequence'),\n\t\t\tstate_block_hash BYTEA UNIQUE,\n\t\t\tevent_nids bigint[] "
    "NOT NULL\n\t\t);\n\t";
const char* kNewSnapshotsTable =
    "\n\t\tCREATE TABLE IF NOT EXISTS roomserver_state_snapshots (\n\t\t\tstate_snapshot_nid bigint PRIMARY KEY "
    "DEFAULT nextval('roomserver_state_snapshot_nid_sequence'),\n\t\t\tstate_snapshot_hash BYTEA "
    "UNIQUE,\n\t\t\troom_nid bigint NOT NULL,\n\t\t\tstate_block_nids bigint[] NOT NULL\n\t\t);\n\t";
// Rows come ordered by snapshot and by each block's place in the old list,
// so that a converted snapshot keeps its blocks in their combination order.
const char* kBatch =
    "\n\t\t\tSELECT\n\t\t\t\tstate_snapshot_nid,\n\t\t\t\troom_nid,\n\t\t\t\tstate_block_nid,\n\t\t\t\tARRAY_AGG(event_"
    "nid) "
    "AS event_nids\n\t\t\tFROM (\n\t\t\t\tSELECT\n\t\t\t\t\t_roomserver_state_snapshots.state_snapshot_nid,\n\t\t\t\t\t"
    "_roomserver_state_snapshots.room_nid,\n\t\t\t\t\t_roomserver_state_block.state_block_nid,\n\t\t\t\t\t"
    "_roomserver_state_block.event_nid,\n\t\t\t\t\tarray_position(_roomserver_state_snapshots.state_block_nids, "
    "_roomserver_state_block.state_block_nid) AS "
    "block_position\n\t\t\t\tFROM\n\t\t\t\t\t_roomserver_state_snapshots\n\t\t\t\t\tLEFT JOIN "
    "_roomserver_state_block ON _roomserver_state_block.state_block_nid = ANY "
    "(_roomserver_state_snapshots.state_block_nids)\n\t\t\t\tWHERE\n\t\t\t\t\t"
    "_roomserver_state_snapshots.state_snapshot_nid = ANY (\n\t\t\t\t\t\tSELECT\n\t\t\t\t\t\t\t"
    "_roomserver_state_snapshots.state_snapshot_nid\n\t\t\t\t\t\tFROM\n\t\t\t\t\t\t\t_roomserver_state_"
    "snapshots\n\t\t\t"
    "\t\t\tORDER BY _roomserver_state_snapshots.state_snapshot_nid ASC\n\t\t\t\t\t\tLIMIT $1 OFFSET "
    "$2\n\t\t\t\t\t)\n\t\t\t) "
    "AS _roomserver_state_block\n\t\t\tGROUP BY\n\t\t\t\tstate_snapshot_nid,\n\t\t\t\troom_nid,\n\t\t\t\t"
    "state_block_nid\n\t\t\tORDER BY state_snapshot_nid ASC, MIN(block_position) ASC;\n\t\t";
// DO UPDATE rather than DO NOTHING, so that RETURNING gives a row for a hash already stored too.
// Two old blocks with the same events thus end up as one new block, and both get its NID.
const char* kInsertBlock =
    "\n\t\t\t\tINSERT INTO roomserver_state_block (state_block_hash, event_nids)\n\t\t\t\t\tVALUES ($1, $2)\n\t\t\t\t\t"
    "ON CONFLICT (state_block_hash) DO UPDATE SET event_nids=$2\n\t\t\t\t\tRETURNING state_block_nid\n\t\t\t";
const char* kInsertSnapshot =
    "\n\t\t\t\tINSERT INTO roomserver_state_snapshots (state_snapshot_hash, room_nid, state_block_nids)\n\t\t\t\t\t"
    "VALUES ($1, $2, $3)\n\t\t\t\t\tON CONFLICT (state_snapshot_hash) DO UPDATE SET room_nid=$2\n\t\t\t\t\tRETURNING "
    "state_snapshot_nid\n\t\t\t";
// Counts snapshots, not rows: the LIMIT sits in the inner query over snapshots, so a batch returns
// a row for each block of up to 100 snapshots. With 250 snapshots the offsets are 0, 100 and 200.
constexpr int64_t kBatchSize = 100;

// Key of the map that gathers a snapshot's blocks. The defaulted comparison goes by
// StateSnapshotNID first, then RoomNID, so the map runs through old snapshots in ascending order.
struct stateSnapshotData {
  int64_t StateSnapshotNID = 0;
  int64_t RoomNID = 0;
  friend auto operator<=>(const stateSnapshotData&, const stateSnapshotData&) = default;
};

struct stateBlockData {
  stateSnapshotData Snapshot;
  int64_t StateBlockNID = 0;
  std::vector<int64_t> EventNIDs;
};

// Turns the old layout, one row per event of a block, into blocks that hold an event list and are
// unique by hash. It renames the old tables, creates new ones under the old names and converts the
// snapshots batch by batch. With no snapshots stored, the loop is not entered and just the tables
// change.
Error UpStateBlocksRefactor(sqlutil::Txn* tx) {
  const Context ctx = Context::Background();
  Log().Warn("Performing state storage upgrade. Please wait, this may take some time!");
  int64_t snapshotCount = 0, maxSnapshot = 0, maxBlock = 0;
  struct {
    const char* sql;
    int64_t* out;
  } reads[] = {
      {"SELECT COUNT(DISTINCT state_snapshot_nid) FROM roomserver_state_snapshots;", &snapshotCount},
      {"SELECT COALESCE(MAX(state_snapshot_nid),0) FROM roomserver_state_snapshots;", &maxSnapshot},
      {"SELECT COALESCE(MAX(state_block_nid),0) FROM roomserver_state_block;", &maxBlock},
  };
  for (auto& r : reads) {
    if (Error e = tx->QueryRowArgs(ctx, r.sql, {}).Scan(*r.out))
      return Errorf("tx.QueryRow.Scan (count snapshots): {}", e);
  }
  // New snapshots are numbered from here, above the old ones, so the two ranges don't overlap and
  // a number alone tells which table it belongs to. If the highest old NID is 41, the boundary is
  // 42.
  const int64_t boundary = maxSnapshot + 1;
  const int64_t firstBlock = maxBlock + 1;

  // The renames must come first: the new tables take the old names, and CREATE TABLE IF NOT EXISTS
  // would silently skip them while the old ones are there. The sequences must exist before the
  // tables whose defaults call nextval on them.
  for (const std::string& sql :
       {std::string("ALTER TABLE roomserver_state_block RENAME TO _roomserver_state_block;"),
        std::string("ALTER TABLE roomserver_state_snapshots RENAME TO _roomserver_state_snapshots;"),
        fmt::format("CREATE SEQUENCE roomserver_state_block_nid_sequence START WITH {};", firstBlock),
        fmt::format("CREATE SEQUENCE roomserver_state_snapshot_nid_sequence START WITH {};", boundary)}) {
    if (auto r = tx->Exec(ctx, sql); !r.ok()) return Errorf("tx.Exec: {}", r.error());
  }
  if (auto r = tx->Exec(ctx, kNewBlocksTable); !r.ok()) return Errorf("tx.Exec (create blocks table): {}", r.error());
  if (auto r = tx->Exec(ctx, kNewSnapshotsTable); !r.ok()) {
    return Errorf("tx.Exec (create snapshots table): {}", r.error());
  }
  Log().Warn("New tables created...");

  for (int64_t offset = 0; offset < snapshotCount; offset += kBatchSize) {
    auto rows = tx->Query(ctx, kBatch, kBatchSize, offset);
    if (!rows.ok()) return Errorf("tx.Query: {}", rows.error());
    Log().Warnf("Rewriting snapshots {}-{} of {}...", offset, offset + kBatchSize, snapshotCount);
    std::vector<stateBlockData> converted, empty;
    {
      sqlutil::CloseRows close(ctx, *rows, "snapshots");
      while (rows->Next()) {
        stateBlockData d;
        // The LEFT JOIN leaves block and event NULL for a snapshot without blocks, hence the
        // optionals.
        std::optional<int64_t> block;
        std::vector<std::optional<int64_t>> events;
        if (Error e = rows->Scan(d.Snapshot.StateSnapshotNID, d.Snapshot.RoomNID, block, events)) {
          return Errorf("rows.Scan: {}", e);
        }
        d.StateBlockNID = block.value_or(0);
        // ARRAY_AGG over that one unmatched row gives {NULL}, not an empty array. Such a snapshot
        // is set aside, as it needs a further query and the result set is still open.
        if (events.size() == 1 && !events[0]) {
          empty.push_back(std::move(d));
          continue;
        }
        for (const auto& n : events) {
          if (n) d.EventNIDs.push_back(*n);
        }
        // ARRAY_AGG has no ORDER BY here, so the order of events is not fixed. Sorting and
        // dropping repeats gives one list per set of events, {7,3,7} becoming {3,7}, so equal
        // blocks pass the same list to Hash() and can share a row.
        std::sort(d.EventNIDs.begin(), d.EventNIDs.end());
        d.EventNIDs.erase(std::unique(d.EventNIDs.begin(), d.EventNIDs.end()), d.EventNIDs.end());
        converted.push_back(std::move(d));
      }
      KV_TRY(rows->Err());
    }
    // A snapshot without blocks gets one block holding the create event that has this snapshot as
    // its state; type 1 is m.room.create. If none is found, the migration stops instead of storing
    // an empty snapshot.
    for (auto& d : empty) {
      int64_t createNID = 0;
      Error e = tx->QueryRowArgs(ctx,
                                 "SELECT event_nid FROM roomserver_events WHERE state_snapshot_nid = $1 AND "
                                 "event_type_nid = 1",
                                 sqlutil::MakeArgs(d.Snapshot.StateSnapshotNID))
                    .Scan(createNID);
      if (e)
        return Errorf("cannot xref null state block with snapshot {}: {}", d.Snapshot.StateSnapshotNID, e.Message());
      if (createNID == 0) {
        return Errorf("cannot xref null state block with snapshot {}, no create event", d.Snapshot.StateSnapshotNID);
      }
      d.EventNIDs = {createNID};
      converted.push_back(std::move(d));
    }
    std::map<stateSnapshotData, std::vector<int64_t>> newBlocks;
    for (const auto& d : converted) {
      types::EventNIDs list;
      for (int64_t n : d.EventNIDs) list.push_back(types::EventNID{n});
      int64_t blockNID = 0;
      if (Error e = tx->QueryRowArgs(ctx, kInsertBlock,
                                     sqlutil::MakeArgs(sqlutil::Blob(list.Hash()), sqlutil::Int64Array{d.EventNIDs}))
                        .Scan(blockNID)) {
        return Errorf("tx.QueryRow.Scan (insert new block with {} events): {}", d.EventNIDs.size(), e);
      }
      // converted still has the order of kBatch, so the NIDs are added in combination order, in
      // which a later block overrides an earlier one.
      newBlocks[d.Snapshot].push_back(blockNID);
    }
    for (const auto& [snapshot, blocks] : newBlocks) {
      types::StateBlockNIDs list;
      for (int64_t b : blocks) list.push_back(types::StateBlockNID{b});
      int64_t newSnapshot = 0;
      if (Error e = tx->QueryRowArgs(
                          ctx, kInsertSnapshot,
                          sqlutil::MakeArgs(sqlutil::Blob(list.Hash()), snapshot.RoomNID, sqlutil::Int64Array{blocks}))
                        .Scan(newSnapshot)) {
        return Errorf("tx.QueryRow.Scan (insert new snapshot): {}", e);
      }
      KV_TRY(shared::RepointSnapshot(ctx, tx, newSnapshot, snapshot.StateSnapshotNID, boundary));
    }
  }

  return shared::FinishStateBlocksRefactor(ctx, tx, boundary, Migrations());
}

}  // namespace

// Built on the first call and alive until the program ends, so the reference may be kept. In the
// last two texts the table goes before its sequence, because PostgreSQL refuses to drop a sequence
// that a column default still uses.
const shared::MigrationSteps& Migrations() {
  static const shared::MigrationSteps steps{
      "ALTER TABLE roomserver_membership ADD COLUMN IF NOT EXISTS forgotten BOOLEAN NOT NULL DEFAULT false;",
      "ALTER TABLE roomserver_membership DROP COLUMN IF EXISTS forgotten;", UpStateBlocksRefactor,
      "\n\t\tDROP TABLE _roomserver_state_snapshots;\n\t\tDROP SEQUENCE roomserver_state_snapshot_nid_seq;\n\t",
      "\n\t\tDROP TABLE _roomserver_state_block;\n\t\tDROP SEQUENCE roomserver_state_block_nid_seq;\n\t"};
  return steps;
}

}  // namespace korvalin::roomserver::storage::postgres
