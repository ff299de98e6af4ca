#include "roomserver/storage/shared/migrations.h"

namespace korvalin::roomserver::storage::shared {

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

}  // namespace korvalin::roomserver::storage::shared
