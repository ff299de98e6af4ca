// The key store's PostgreSQL texts.

#include "keyserver/storage/postgres/postgres.h"

namespace korvalin::keyserver::storage::postgres {

namespace {

tables::Texts Make() {
  tables::Texts t = tables::CommonTexts();
  t.oneTimeKeysSchema = R"(
CREATE TABLE IF NOT EXISTS keyserver_one_time_keys (
    user_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    key_id TEXT NOT NULL,
    algorithm TEXT NOT NULL,
    ts_added_secs BIGINT NOT NULL,
    key_json TEXT NOT NULL,
    CONSTRAINT keyserver_one_time_keys_unique UNIQUE (user_id, device_id, key_id, algorithm)
);
)";
  t.deviceKeysSchema = R"(
CREATE TABLE IF NOT EXISTS keyserver_device_keys (
    user_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    ts_added_secs BIGINT NOT NULL,
    key_json TEXT NOT NULL,
    stream_id BIGINT NOT NULL,
    display_name TEXT,
    CONSTRAINT keyserver_device_keys_unique UNIQUE (user_id, device_id)
);
)";
  t.keyChangesSchema = R"(
CREATE TABLE IF NOT EXISTS keyserver_key_changes (
    partition BIGINT NOT NULL,
    log_offset BIGINT NOT NULL,
    user_id TEXT NOT NULL,
    CONSTRAINT keyserver_key_changes_unique UNIQUE (partition, log_offset)
);
)";

  t.upsertDeviceKeys =
      "INSERT INTO keyserver_device_keys (user_id, device_id, ts_added_secs, key_json, stream_id, display_name) "
      "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT ON CONSTRAINT keyserver_device_keys_unique DO UPDATE SET key_json = "
      "$4, stream_id = $5, display_name = $6";
  t.countStreamIDsForUser = "SELECT COUNT(*) FROM keyserver_device_keys WHERE user_id=$1 AND stream_id = ANY($2)";
  // Released at commit or rollback; the first key is this table's own.
  t.lockUserStreamIDs = "SELECT pg_advisory_xact_lock(1801812339, hashtext($1))";

  t.upsertKeys =
      "INSERT INTO keyserver_one_time_keys (user_id, device_id, key_id, algorithm, ts_added_secs, key_json) VALUES "
      "($1, $2, $3, $4, $5, $6) ON CONFLICT ON CONSTRAINT keyserver_one_time_keys_unique DO UPDATE SET key_json = $6";
  t.selectKeys =
      "SELECT concat(algorithm, ':', key_id) as algorithmwithid, key_json FROM keyserver_one_time_keys WHERE "
      "user_id=$1 AND device_id=$2 AND concat(algorithm, ':', key_id) = ANY($3);";
  t.selectKeysByName = true;

  t.upsertKeyChange =
      "INSERT INTO keyserver_key_changes (partition, log_offset, user_id) VALUES ($1, $2, $3) ON CONFLICT ON "
      "CONSTRAINT keyserver_key_changes_unique DO UPDATE SET user_id = $3";
  t.selectKeyChanges =
      "SELECT user_id, MAX(log_offset) FROM keyserver_key_changes WHERE partition = $1 AND log_offset > $2 AND "
      "log_offset <= $3 GROUP BY user_id";

  return t;
}

}  // namespace

const tables::Texts& Texts() {
  static const tables::Texts t = Make();
  return t;
}

}  // namespace korvalin::keyserver::storage::postgres
