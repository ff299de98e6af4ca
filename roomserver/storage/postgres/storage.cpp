/*
 * Opens a PostgreSQL database, brings its schema up to date, prepares the statements and returns a
 * shared::Database that owns the connection and shares the cache.
 */
#include "roomserver/storage/postgres/storage.h"

#include "internal/sqlutil/migrate.h"
#include "roomserver/storage/tables/sqltables.h"

namespace korvalin::roomserver::storage::postgres {

Result<std::unique_ptr<storage::Database>> Open(const config::DatabaseOptions& dbProperties,
                                                std::shared_ptr<caching::RoomServerCaches> cache) {
  auto opened = sqlutil::Open(dbProperties);
  if (!opened.ok()) return Errorf("sqlutil.Open: {}", opened.error());
  std::unique_ptr<sqlutil::Database> db = std::move(opened).value();
  const Context ctx = Context::Background();
  // Tables come first, since the deltas alter them, and statements are prepared after both, once
  // the columns they name exist: `forgotten`, for one, may be added by a delta.
  KV_TRY(tables::CreateTables(ctx, db.get(), Texts()));
  sqlutil::Migrations m = sqlutil::NewMigrations("roomserver");
  shared::LoadMigrations(m, Migrations());
  KV_TRY(m.RunDeltas(db.get(), dbProperties));
  KV_ASSIGN_OR_RETURN(tables::TableSet set, tables::PrepareTables(db.get(), Texts()));

  auto d = std::make_unique<shared::Database>();
  d->Writer = std::make_shared<sqlutil::DummyWriter>();
  d->DB = std::move(db);
  d->Cache = std::move(cache);
  d->SetTables(std::move(set));
  KV_TRY(d->PrepareGroupedWrites(true));
  return std::unique_ptr<storage::Database>(std::move(d));
}

}  // namespace korvalin::roomserver::storage::postgres
