// The account store's PostgreSQL texts and its is_active migration.

#include "userapi/storage/accounts/shared/tables.h"
#include "userapi/storage/migration.h"

namespace korvalin::userapi::accounts::shared {

namespace {

// IF NOT EXISTS lets the step run on a table that accountsSchema has just created with the column
// already in it.
Error UpIsActive(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(
      txn, "upgrade", {"ALTER TABLE account_accounts ADD COLUMN IF NOT EXISTS is_deactivated BOOLEAN DEFAULT FALSE"});
}

// Dropping the column loses which accounts were deactivated; a later upgrade brings every row back
// as FALSE.
Error DownIsActive(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(txn, "downgrade", {"ALTER TABLE account_accounts DROP COLUMN is_deactivated"});
}

Dialect MakePostgres() {
  Dialect d;
  d.engine = sqlutil::Engine::Postgres;
  d.accountsSchema = R"(CREATE TABLE IF NOT EXISTS account_accounts (
    localpart TEXT NOT NULL PRIMARY KEY,
    created_ts BIGINT NOT NULL,
    password_hash TEXT,
    appservice_id TEXT,
    is_deactivated BOOLEAN DEFAULT FALSE
);
CREATE SEQUENCE IF NOT EXISTS numeric_username_seq START 1;)";
  // is_deactivated is not listed, so a new row takes its default, FALSE.
  d.insertAccount =
      "INSERT INTO account_accounts(localpart, created_ts, password_hash, appservice_id) VALUES ($1, $2, $3, $4)";
  // The hash is $1 and the localpart $2, the reverse of insertAccount's order; callers must bind
  // to match.
  d.updatePassword = "UPDATE account_accounts SET password_hash = $1 WHERE localpart = $2";
  d.deactivateAccount = "UPDATE account_accounts SET is_deactivated = TRUE WHERE localpart = $1";
  // There is no is_deactivated filter here, so a deactivated account is still found and its
  // localpart still counts as taken.
  d.selectAccountByLocalpart = "SELECT localpart, appservice_id FROM account_accounts WHERE localpart = $1";
  // A deactivated account yields no row, the same result as an unknown localpart.
  d.selectPasswordHash =
      "SELECT password_hash FROM account_accounts WHERE localpart = $1 AND is_deactivated = FALSE";
  // nextval is not undone by a rollback, so a failed registration leaves a gap in the numbers, but
  // concurrent callers get different ones.
  d.selectNewNumericLocalpart = "SELECT nextval('numeric_username_seq')";

  d.profilesSchema = R"(CREATE TABLE IF NOT EXISTS account_profiles (
    localpart TEXT NOT NULL PRIMARY KEY,
    display_name TEXT,
    avatar_url TEXT
))";
  d.insertProfile = "INSERT INTO account_profiles(localpart, display_name, avatar_url) VALUES ($1, $2, $3)";
  d.selectProfileByLocalpart =
      "SELECT localpart, display_name, avatar_url FROM account_profiles WHERE localpart = $1";
  d.setAvatarURL = "UPDATE account_profiles SET avatar_url = $1 WHERE localpart = $2";
  d.setDisplayName = "UPDATE account_profiles SET display_name = $1 WHERE localpart = $2";
  // One pattern, $1, is matched against both columns. The text adds no wildcards, so "ali" matches
  // just that exact value while "%ali%" matches inside a name. Without ORDER BY, which rows
  // survive the LIMIT is unspecified.
  d.selectProfilesBySearch =
      "SELECT localpart, display_name, avatar_url FROM account_profiles WHERE localpart LIKE $1 OR display_name "
      "LIKE $1 LIMIT $2";

  // Being in the primary key makes room_id NOT NULL in PostgreSQL, so data outside any room needs
  // an empty string there, not NULL.
  d.accountDataSchema = R"(CREATE TABLE IF NOT EXISTS account_data (
    localpart TEXT NOT NULL,
    room_id TEXT,
    type TEXT NOT NULL,
    content TEXT NOT NULL,
    PRIMARY KEY(localpart, room_id, type)
))";
  // Saving the same localpart, room and type twice keeps one row holding the second content.
  d.insertAccountData =
      "INSERT INTO account_data(localpart, room_id, type, content) VALUES($1, $2, $3, $4) "
      "ON CONFLICT (localpart, room_id, type) DO UPDATE SET content = EXCLUDED.content";
  d.selectAccountData = "SELECT room_id, type, content FROM account_data WHERE localpart = $1";
  d.selectAccountDataByType =
      "SELECT content FROM account_data WHERE localpart = $1 AND room_id = $2 AND type = $3";

  // The key gives each threepid and medium pair a single owner, while a localpart may own several;
  // the index serves the lookup by localpart.
  d.threepidSchema = R"(CREATE TABLE IF NOT EXISTS account_threepid (
    threepid TEXT NOT NULL,
    medium TEXT NOT NULL DEFAULT 'email',
    localpart TEXT NOT NULL,
    PRIMARY KEY(threepid, medium)
);
CREATE INDEX IF NOT EXISTS account_threepid_localpart ON account_threepid(localpart);)";
  d.selectLocalpartForThreePID = "SELECT localpart FROM account_threepid WHERE threepid = $1 AND medium = $2";
  d.selectThreePIDsForLocalpart = "SELECT threepid, medium FROM account_threepid WHERE localpart = $1";
  d.insertThreePID = "INSERT INTO account_threepid (threepid, medium, localpart) VALUES ($1, $2, $3)";
  d.deleteThreePID = "DELETE FROM account_threepid WHERE threepid = $1 AND medium = $2";

  d.tokensSchema = R"(CREATE TABLE IF NOT EXISTS open_id_tokens (
    token TEXT NOT NULL PRIMARY KEY,
    localpart TEXT NOT NULL,
    token_expires_at_ms BIGINT NOT NULL
))";
  d.insertToken = "INSERT INTO open_id_tokens(token, localpart, token_expires_at_ms) VALUES ($1, $2, $3)";
  // Expired tokens are returned too: the expiry comes back with the row for the caller to compare.
  d.selectToken = "SELECT localpart, token_expires_at_ms FROM open_id_tokens WHERE token = $1";

  d.upIsActive = UpIsActive;
  d.downIsActive = DownIsActive;
  return d;
}

}  // namespace

// The static is built on the first call, once even under concurrent calls, and the reference stays
// valid until program exit.
const Dialect& PostgresDialect() {
  static const Dialect d = MakePostgres();
  return d;
}

}  // namespace korvalin::userapi::accounts::shared
