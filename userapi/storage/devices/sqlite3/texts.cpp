// The device store's SQLite texts and its migrations.

#include "userapi/storage/devices/tables/texts.h"

#include "userapi/storage/migration.h"

namespace korvalin::userapi::devices::sqlite3 {

namespace {

// Both the schema text and the table UpLastSeenTSIP builds, so a change to these columns also
// changes what that migration creates and must still fit its INSERT. The UNIQUE pair lets two
// users have devices of the same ID, but one user only one of each.
constexpr const char* kDevicesTable = R"(CREATE TABLE IF NOT EXISTS device_devices (
    access_token TEXT PRIMARY KEY,
    session_id INTEGER,
    device_id TEXT,
    localpart TEXT,
    created_ts BIGINT,
    display_name TEXT,
    last_seen_ts BIGINT,
    ip TEXT,
    user_agent TEXT,
    UNIQUE (localpart, device_id)
))";

// Rebuilds the table under its own name. The rename has to come first: kDevicesTable says IF NOT
// EXISTS and would create nothing while the old table held the name. Old rows have no last-seen
// data, so a device with created_ts 1000 gets last_seen_ts 1000 and a blank ip and user_agent. The
// old table is dropped only after its rows are copied.
Error UpLastSeenTSIP(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(
      txn, "upgrade",
      {
          "ALTER TABLE device_devices RENAME TO device_devices_tmp",
          kDevicesTable,
          "INSERT INTO device_devices (access_token, session_id, device_id, localpart, "
          "created_ts, display_name, last_seen_ts, ip, user_agent) SELECT access_token, "
          "session_id, device_id, localpart, created_ts, display_name, created_ts, '', '' "
          "FROM device_devices_tmp",
          "DROP TABLE device_devices_tmp",
      });
}

// The same rebuild towards the narrower table. The values of last_seen_ts, ip and user_agent are
// lost, and upgrading again fills them from created_ts and blanks.
Error DownLastSeenTSIP(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(
      txn, "downgrade",
      {
          "ALTER TABLE device_devices RENAME TO device_devices_tmp",
          "CREATE TABLE device_devices (access_token TEXT PRIMARY KEY, session_id INTEGER, "
          "device_id TEXT, localpart TEXT, created_ts BIGINT, display_name TEXT, "
          "UNIQUE (localpart, device_id))",
          "INSERT INTO device_devices (access_token, session_id, device_id, localpart, "
          "created_ts, display_name) SELECT access_token, session_id, device_id, localpart, "
          "created_ts, display_name FROM device_devices_tmp",
          "DROP TABLE device_devices_tmp",
      });
}

// The counter starts after the highest session ID in use, so the devices of
// an existing file keep theirs and new ones come after. A counter that is
// already there is kept as it is.
Error UpSessionIDCounter(sqlutil::Txn* txn) {
  constexpr const char* kCreate =
      "CREATE TABLE IF NOT EXISTS device_session_id_counter (last_session_id INTEGER NOT NULL)";
  constexpr const char* kStart =
      "INSERT INTO device_session_id_counter (last_session_id) SELECT COALESCE(MAX(session_id), 0) FROM device_devices"
      " WHERE NOT EXISTS (SELECT 1 FROM device_session_id_counter)";
  return storage::ExecMigrationStep(txn, "upgrade", {kCreate, kStart});
}

// Dropping the table forgets the last number given out; what remains to start from is the highest
// session ID still in device_devices.
Error DownSessionIDCounter(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(txn, "downgrade", {"DROP TABLE device_session_id_counter"});
}

tables::Texts MakeSQLite() {
  tables::Texts d = tables::CommonTexts();
  d.engine = sqlutil::Engine::SQLite;
  d.schema = kDevicesTable;
  // The counter holds the last number given out: with 41 stored, this writes 42 and returns 42 in
  // one statement.
  d.nextSessionID =
      "UPDATE device_session_id_counter SET last_session_id = last_session_id + 1 RETURNING last_session_id";
  // session_id is bound as $9 because the number is drawn before the insert; the order must match
  // the Exec call in devicesTable::InsertDevice.
  d.insertDevice =
      "INSERT INTO device_devices (device_id, localpart, access_token, created_ts, display_name, last_seen_ts, ip, "
      "user_agent, session_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
  d.selectDevicesByID = "SELECT device_id, localpart, display_name FROM device_devices WHERE device_id IN ($1)";
  // "($1)" is the list marker ExpandList replaces, numbered here from $2.
  d.deleteDevices = "DELETE FROM device_devices WHERE localpart = $1 AND device_id IN ($1)";
  d.upLastSeenTSIP = UpLastSeenTSIP;
  d.downLastSeenTSIP = DownLastSeenTSIP;
  d.upSessionIDCounter = UpSessionIDCounter;
  d.downSessionIDCounter = DownSessionIDCounter;
  return d;
}

}  // namespace

// Built on the first call and kept until the program ends, which devicesTable relies on, as it
// holds a pointer to the record.
const tables::Texts& Texts() {
  static const tables::Texts d = MakeSQLite();
  return d;
}

}  // namespace korvalin::userapi::devices::sqlite3
