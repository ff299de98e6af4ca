#pragma once
// The device store's per-engine statement texts.

#include <string>

#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::userapi::devices::tables {

// One engine's schema, statements and migration.
struct Texts {
  sqlutil::Engine engine;
  std::string schema;
  // SQLite: draws the session ID of the next device from the counter, in
  // the inserting transaction. Empty on PostgreSQL, whose insert returns it.
  std::string nextSessionID;
  // device_id, localpart, access_token, created_ts, display_name,
  // last_seen_ts, ip, user_agent[, session_id]; PostgreSQL returns session_id.
  std::string insertDevice;
  std::string selectDeviceByToken;       // access_token -> session_id, device_id, localpart
  std::string selectDeviceByID;          // localpart, device_id -> display_name
  std::string selectDevicesByLocalpart;  // localpart, except -> device_id, display_name, last_seen_ts, ip, user_agent
  std::string selectDevicesByID;         // ids -> device_id, localpart, display_name (SQLite: "($1)" expanded)
  std::string updateDeviceName;          // display_name, localpart, device_id
  std::string updateLastSeen;            // last_seen_ts, ip, localpart, device_id
  std::string deleteDevice;              // device_id, localpart
  std::string deleteDevicesByLocalpart;  // localpart, except
  std::string deleteDevices;             // localpart, ids (SQLite: "($2)" expanded)
  sqlutil::MigrationFunc upLastSeenTSIP;
  sqlutil::MigrationFunc downLastSeenTSIP;
  sqlutil::MigrationFunc upSessionIDCounter;
  sqlutil::MigrationFunc downSessionIDCounter;
};

// The texts that are the same on both engines; each engine's record
// starts from them and sets the rest.
Texts CommonTexts();

}  // namespace korvalin::userapi::devices::tables

namespace korvalin::userapi::devices::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::userapi::devices::sqlite3

namespace korvalin::userapi::devices::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::userapi::devices::postgres
