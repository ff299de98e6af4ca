// The device store's PostgreSQL texts and its migrations.

#include "userapi/storage/devices/tables/texts.h"

#include "userapi/storage/migration.h"

namespace korvalin::userapi::devices::postgres {

namespace {

// On a new database the schema has already made these columns, and IF NOT EXISTS turns the step
// into a no-op. On an old table the NOT NULL column needs a default for existing rows: they get
// the migration's time, in milliseconds.
Error UpLastSeenTSIP(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(txn, "upgrade",
                                    {"ALTER TABLE device_devices "
                                     "ADD COLUMN IF NOT EXISTS last_seen_ts BIGINT NOT NULL DEFAULT "
                                     "EXTRACT(EPOCH FROM CURRENT_TIMESTAMP) * 1000, "
                                     "ADD COLUMN IF NOT EXISTS ip TEXT, "
                                     "ADD COLUMN IF NOT EXISTS user_agent TEXT"});
}

// Drops the columns together with the last-seen data they hold.
Error DownLastSeenTSIP(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(
      txn, "downgrade",
      {"ALTER TABLE device_devices DROP COLUMN last_seen_ts, DROP COLUMN ip, DROP COLUMN user_agent"});
}

// Starts from the shared texts and sets what differs; the assignments must follow CommonTexts,
// which would otherwise overwrite them.
tables::Texts MakePostgres() {
  tables::Texts d = tables::CommonTexts();
  d.engine = sqlutil::Engine::Postgres;
  d.schema = R"(CREATE SEQUENCE IF NOT EXISTS device_session_id_seq START 1;
CREATE TABLE IF NOT EXISTS device_devices (
    access_token TEXT NOT NULL PRIMARY KEY,
    session_id BIGINT NOT NULL DEFAULT nextval('device_session_id_seq'),
    device_id TEXT NOT NULL,
    localpart TEXT NOT NULL,
    created_ts BIGINT NOT NULL,
    display_name TEXT,
    last_seen_ts BIGINT NOT NULL,
    ip TEXT,
    user_agent TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS device_localpart_id_idx ON device_devices(localpart, device_id);)";
  // session_id is not in the column list, so the sequence supplies it and RETURNING hands it back.
  d.insertDevice =
      "INSERT INTO device_devices(device_id, localpart, access_token, created_ts, display_name, last_seen_ts, ip, "
      "user_agent) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING session_id";
  // The whole ID list is one array parameter, so the same statement serves any length, and an
  // empty array matches no row.
  d.selectDevicesByID = "SELECT device_id, localpart, display_name FROM device_devices WHERE device_id = ANY($1)";
  d.deleteDevices = "DELETE FROM device_devices WHERE localpart = $1 AND device_id = ANY($2)";
  d.upLastSeenTSIP = UpLastSeenTSIP;
  d.downLastSeenTSIP = DownLastSeenTSIP;
  // device_session_id_seq never goes back: nothing to change.
  d.upSessionIDCounter = [](sqlutil::Txn*) { return Error(); };
  d.downSessionIDCounter = [](sqlutil::Txn*) { return Error(); };
  return d;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid.
const tables::Texts& Texts() {
  static const tables::Texts d = MakePostgres();
  return d;
}

}  // namespace korvalin::userapi::devices::postgres
