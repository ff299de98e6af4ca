// Opening the store on either engine.

#include "federationsender/storage/storage.h"

#include "federationsender/storage/shared/storage.h"
#include "federationsender/storage/tables/texts.h"

namespace korvalin::federationsender::storage {

namespace {

// The table of per-room state of earlier schema versions, which this one
// does not keep.
Error UpDropRooms(sqlutil::Txn* txn) {
  if (Error err = txn->Exec(Context::Background(), "DROP TABLE IF EXISTS federationsender_rooms;").error()) {
    return Errorf("failed to execute upgrade: {}", err);
  }
  return {};
}

Error DownDropRooms(sqlutil::Txn*) { return {}; }

}  // namespace

Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties,
                                              std::shared_ptr<caching::Caches> cache,
                                              std::shared_ptr<clocks::Clock> clock) {
  auto d = std::make_shared<shared::Database>();
  KV_ASSIGN_OR_RETURN(d->DB, sqlutil::Open(dbProperties));
  d->Writer = sqlutil::NewWriterFor(d->DB.get());
  const tables::Texts& texts = dbProperties.ConnectionString.IsSQLite() ? sqlite3::Texts() : postgres::Texts();
  d->Clock = clock ? std::move(clock) : clocks::System();
  KV_ASSIGN_OR_RETURN(d->Tables, tables::NewTables(d->DB.get(), texts, d->Clock));
  sqlutil::Migrations m = sqlutil::NewMigrations("federationsender");
  m.AddNamedMigration("2021020411080000_rooms", UpDropRooms, DownDropRooms);
  KV_TRY(m.RunDeltas(d->DB.get(), dbProperties));
  d->Cache = std::move(cache);
  KV_TRY(d->Offsets.Prepare(d->DB.get(), d->Writer, "federationsender"));
  // Nothing sends yet, so a blob without rows cannot be one about to get
  // its first.
  KV_TRY(d->DeleteUnreferencedJSON(Context::Background()));
  return std::shared_ptr<Database>(std::move(d));
}

}  // namespace korvalin::federationsender::storage
