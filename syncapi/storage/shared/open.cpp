#include "syncapi/storage/shared/open.h"

#include "syncapi/storage/tables/prepare.h"

namespace korvalin::syncapi::storage::shared {

Result<std::unique_ptr<storage::Database>> Open(std::unique_ptr<sqlutil::Database> db,
                                                std::shared_ptr<sqlutil::Writer> writer, bool withCounters,
                                                sqlutil::Migrations& migrations,
                                                const config::DatabaseOptions& dbProperties) {
  auto d = std::make_unique<Database>();
  sqlutil::Database* pool = db.get();
  KV_TRY(d->PartitionOffsetStatements.Prepare(pool, writer, "syncapi"));
  tables::StreamIDs* ids = nullptr;
  if (withCounters) {
    KV_ASSIGN_OR_RETURN(d->StreamIDs, tables::NewStreamIDs(pool));
    ids = d->StreamIDs.get();
  }
  KV_ASSIGN_OR_RETURN(d->AccountData, tables::NewAccountDataTable(pool, ids));
  KV_ASSIGN_OR_RETURN(d->OutputEvents, tables::NewEventsTable(pool, ids));
  KV_ASSIGN_OR_RETURN(d->CurrentRoomState, tables::NewCurrentRoomStateTable(pool, ids));
  KV_ASSIGN_OR_RETURN(d->Invites, tables::NewInvitesTable(pool, ids));
  KV_ASSIGN_OR_RETURN(d->Peeks, tables::NewPeeksTable(pool, ids));
  KV_ASSIGN_OR_RETURN(d->Topology, tables::NewTopologyTable(pool));
  KV_ASSIGN_OR_RETURN(d->BackwardExtremities, tables::NewBackwardExtremitiesTable(pool));
  KV_ASSIGN_OR_RETURN(d->SendToDevice, tables::NewSendToDeviceTable(pool));
  KV_ASSIGN_OR_RETURN(d->Filter, tables::NewFilterTable(pool));
  KV_ASSIGN_OR_RETURN(d->Receipts, tables::NewReceiptsTable(pool, ids));
  KV_ASSIGN_OR_RETURN(d->Memberships, tables::NewMembershipsTable(pool));
  KV_TRY(migrations.RunDeltas(pool, dbProperties));
  d->DB = std::move(db);
  d->Writer = std::move(writer);
  return std::unique_ptr<storage::Database>(std::move(d));
}

void AddTextMigration(sqlutil::Migrations& m, const std::string& name, const char* up, const char* down) {
  m.AddNamedMigration(
      name,
      [up](sqlutil::Txn* tx) -> Error {
        if (auto r = tx->Exec(Context::Background(), up); !r.ok())
          return Errorf("failed to execute upgrade: {}", r.error());
        return {};
      },
      [down](sqlutil::Txn* tx) -> Error {
        if (auto r = tx->Exec(Context::Background(), down); !r.ok()) {
          return Errorf("failed to execute downgrade: {}", r.error());
        }
        return {};
      });
}

}  // namespace korvalin::syncapi::storage::shared
