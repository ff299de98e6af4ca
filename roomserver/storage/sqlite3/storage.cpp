/*
 * Opens the SQLite room server database and returns it ready for use. The order is fixed: tables
 * are created, then migrated, and only then are statements prepared, so that they see the final
 * columns. The group commit writer is set up before the grouped writes are prepared.
 */
#include "roomserver/storage/sqlite3/storage.h"

#include "internal/sqlutil/migrate.h"
#include "roomserver/storage/tables/sqltables.h"

namespace korvalin::roomserver::storage::sqlite3 {

// Reads run on their own connections beside the writer.
constexpr int kMaxOpenConns = 20;

Result<std::unique_ptr<storage::Database>> Open(const config::DatabaseOptions& dbProperties,
                                                std::shared_ptr<caching::RoomServerCaches> cache) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<sqlutil::Database> db, sqlutil::Open(dbProperties));
  db->SetMaxOpenConns(kMaxOpenConns);
  const Context ctx = Context::Background();
  KV_TRY(tables::CreateTables(ctx, db.get(), Texts()));
  sqlutil::Migrations m = sqlutil::NewMigrations("roomserver");
  shared::LoadMigrations(m, Migrations());
  KV_TRY(m.RunDeltas(db.get(), dbProperties));
  KV_ASSIGN_OR_RETURN(tables::TableSet set, tables::PrepareTables(db.get(), Texts()));

  auto d = std::make_unique<Database>();
  d->GroupCommit = std::make_shared<shared::GroupCommitWriter>(db.get(), shared::GroupCommitWriter::Options{});
  KV_TRY(d->GroupCommit->Prepare());
  d->Writer = d->GroupCommit;
  d->DB = std::move(db);
  d->Cache = std::move(cache);
  d->SetTables(std::move(set));
  KV_TRY(d->PrepareGroupedWrites(true));
  Database* self = d.get();
  // The hook is stored in the object it points to, so the plain pointer lives as long as the hook
  // does. Moving the unique_ptr below doesn't move the object.
  d->GetLatestEventsForUpdateFn = [self](Context c, const types::RoomInfo& info) {
    return self->GetLatestEventsForUpdate(c, info);
  };
  return std::unique_ptr<storage::Database>(std::move(d));
}

}  // namespace korvalin::roomserver::storage::sqlite3
