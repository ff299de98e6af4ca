// The account store's PostgreSQL texts and its is_active migration.

#include "userapi/storage/accounts/tables/tables.h"
#include "userapi/storage/migration.h"

namespace korvalin::userapi::accounts::postgres {

namespace {

// New tables already have this column from accountsSchema, and IF NOT EXISTS makes the step pass
// over them.
Error UpIsActive(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(
      txn, "upgrade", {"ALTER TABLE account_accounts ADD COLUMN IF NOT EXISTS is_deactivated BOOLEAN DEFAULT FALSE"});
}

Error DownIsActive(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(txn, "downgrade", {"ALTER TABLE account_accounts DROP COLUMN is_deactivated"});
}

// An account with no password, no application service and a numeric
// localpart was made by guest registration: no other way makes one.
Error UpAccountType(sqlutil::Txn* txn) {
  // The order matters: the first statement gives every existing row type 1, then the second moves
  // guests to 2. Localpart "42" with no password and no application service becomes 2; "alice42",
  // or "42" with an appservice_id, stays 1. NULL and the empty string both count as unset.
  return storage::ExecMigrationStep(
      txn, "upgrade",
      {
          "ALTER TABLE account_accounts ADD COLUMN IF NOT EXISTS account_type SMALLINT NOT NULL DEFAULT 1",
          "UPDATE account_accounts SET account_type = 2 WHERE (password_hash IS NULL OR password_hash = '') "
          "AND (appservice_id IS NULL OR appservice_id = '') AND localpart ~ '^[0-9]+$'",
      });
}

// The types are lost with the column; a later upgrade works them out again from the other columns.
Error DownAccountType(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(txn, "downgrade", {"ALTER TABLE account_accounts DROP COLUMN account_type"});
}

// Starts from the common texts and then assigns the PostgreSQL ones, so an assignment placed
// before CommonTexts would be overwritten.
tables::Texts MakePostgres() {
  tables::Texts d = tables::CommonTexts();
  d.engine = sqlutil::Engine::Postgres;
  // account_type is absent here on purpose of order: UpAccountType adds it, so new tables need
  // that migration as well.
  d.accountsSchema = R"(CREATE TABLE IF NOT EXISTS account_accounts (
    localpart TEXT NOT NULL PRIMARY KEY,
    created_ts BIGINT NOT NULL,
    password_hash TEXT,
    appservice_id TEXT,
    is_deactivated BOOLEAN DEFAULT FALSE
);
CREATE SEQUENCE IF NOT EXISTS numeric_username_seq START 1;)";
  d.deactivateAccount = "UPDATE account_accounts SET is_deactivated = TRUE WHERE localpart = $1";
  d.selectPasswordHash = "SELECT password_hash FROM account_accounts WHERE localpart = $1 AND is_deactivated = FALSE";
  d.selectNewNumericLocalpart = "SELECT nextval('numeric_username_seq')";

  d.insertAccountData =
      "INSERT INTO account_data(localpart, room_id, type, content) VALUES($1, $2, $3, $4) "
      "ON CONFLICT (localpart, room_id, type) DO UPDATE SET content = EXCLUDED.content";

  d.upIsActive = UpIsActive;
  d.downIsActive = DownIsActive;
  d.upAccountType = UpAccountType;
  d.downAccountType = DownAccountType;
  return d;
}

}  // namespace

// Built on the first call and shared by later ones, so callers hold a reference to one unchanging
// set.
const tables::Texts& Texts() {
  static const tables::Texts d = MakePostgres();
  return d;
}

}  // namespace korvalin::userapi::accounts::postgres
