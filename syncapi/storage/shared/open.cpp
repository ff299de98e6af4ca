/*
 * Turns a pool and an engine's texts into a ready store, stopping at the first step that fails.
 * OpenEngine opens the pool, registers the migrations and passes both to Open, which builds the
 * tables, migrates the same pool and then reads the latest event position from it.
 */
#include "syncapi/storage/shared/open.h"

#include "syncapi/storage/tables/prepare.h"

namespace korvalin::syncapi::storage::shared {

// If a step fails before db is moved, the local d is destroyed before the parameter db, so the
// tables still go before their pool.
Result<std::unique_ptr<storage::Database>> Open(std::unique_ptr<sqlutil::Database> db,
                                                std::shared_ptr<sqlutil::Writer> writer, bool withCounters,
                                                const tables::Texts& texts, sqlutil::Migrations& migrations,
                                                const config::DatabaseOptions& dbProperties) {
  auto d = std::make_unique<Database>();
  // Stays valid after db is moved below, since the move transfers ownership and leaves the object
  // in place.
  sqlutil::Database* pool = db.get();
  KV_TRY(d->PartitionOffsetStatements.Prepare(pool, writer, "syncapi"));
  tables::StreamIDs* ids = nullptr;
  if (withCounters) {
    KV_ASSIGN_OR_RETURN(d->StreamIDs, tables::NewStreamIDs(pool));
    ids = d->StreamIDs.get();
  }
  KV_ASSIGN_OR_RETURN(d->AccountData, tables::NewAccountDataTable(pool, texts, ids));
  KV_ASSIGN_OR_RETURN(d->OutputEvents, tables::NewEventsTable(pool, texts, ids));
  KV_ASSIGN_OR_RETURN(d->CurrentRoomState, tables::NewCurrentRoomStateTable(pool, texts, ids));
  KV_ASSIGN_OR_RETURN(d->Invites, tables::NewInvitesTable(pool, texts, ids));
  KV_ASSIGN_OR_RETURN(d->Peeks, tables::NewPeeksTable(pool, texts, ids));
  KV_ASSIGN_OR_RETURN(d->Topology, tables::NewTopologyTable(pool, texts));
  KV_ASSIGN_OR_RETURN(d->BackwardExtremities, tables::NewBackwardExtremitiesTable(pool, texts));
  KV_ASSIGN_OR_RETURN(d->SendToDevice, tables::NewSendToDeviceTable(pool, texts));
  KV_ASSIGN_OR_RETURN(d->Filter, tables::NewFilterTable(pool, texts));
  KV_ASSIGN_OR_RETURN(d->Receipts, tables::NewReceiptsTable(pool, texts, ids));
  KV_ASSIGN_OR_RETURN(d->Memberships, tables::NewMembershipsTable(pool, texts));
  // Has to follow the tables: the migration texts read and change tables such as
  // syncapi_send_to_device, which must exist even in a new database.
  KV_TRY(migrations.RunDeltas(pool, dbProperties));
  d->DB = std::move(db);
  d->Writer = std::move(writer);
  d->ReadOnlySnapshotText = texts.ReadOnlySnapshot;
  // Read before the store is handed out, so no event of this run can be counted among the earlier
  // ones.
  KV_ASSIGN_OR_RETURN(StreamPosition latest, d->MaxStreamPositionForPDUs(Context::Background()));
  d->KeepRoomPositionsFrom(latest);
  return std::unique_ptr<storage::Database>(std::move(d));
}

namespace {

void addTextMigration(sqlutil::Migrations& m, const std::string& name, const char* up, const char* down) {
  // The returned closure copies the two pointers, not the characters, so the texts must outlive
  // the migrations. String literals do.
  auto step = [](const char* text, const char* failure) {
    return [text, failure](sqlutil::Txn* tx) -> Error {
      if (auto r = tx->Exec(Context::Background(), text); !r.ok()) return Errorf("{}: {}", failure, r.error());
      return {};
    };
  };
  m.AddNamedMigration(name, step(up, "failed to execute upgrade"), step(down, "failed to execute downgrade"));
}

}  // namespace

void LoadMigrations(sqlutil::Migrations& m, const tables::Texts& texts) {
  addTextMigration(m, "20201211125500_sequences", texts.SequencesUp, texts.SequencesDown);
  addTextMigration(m, "20210112130000_sendtodevice_sentcolumn", texts.SentColumnUp, texts.SentColumnDown);
}

Result<std::unique_ptr<storage::Database>> OpenEngine(const config::DatabaseOptions& dbProperties,
                                                      std::shared_ptr<sqlutil::Writer> writer, bool withCounters,
                                                      const tables::Texts& texts) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<sqlutil::Database> db, sqlutil::Open(dbProperties));
  sqlutil::Migrations m = sqlutil::NewMigrations("syncapi");
  LoadMigrations(m, texts);
  return Open(std::move(db), std::move(writer), withCounters, texts, m, dbProperties);
}

}  // namespace korvalin::syncapi::storage::shared
