// The account store's SQLite texts and its is_active migration.

#include "userapi/storage/accounts/tables/tables.h"
#include "userapi/storage/migration.h"

namespace korvalin::userapi::accounts::sqlite3 {

namespace {

constexpr const char* kAccountsTable = R"(CREATE TABLE IF NOT EXISTS account_accounts (
    localpart TEXT NOT NULL PRIMARY KEY,
    created_ts BIGINT NOT NULL,
    password_hash TEXT,
    appservice_id TEXT,
    is_deactivated BOOLEAN DEFAULT 0
))";

Error UpIsActive(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(
      txn, "upgrade",
      {
          "ALTER TABLE account_accounts RENAME TO account_accounts_tmp",
          kAccountsTable,
          "INSERT INTO account_accounts (localpart, created_ts, password_hash, appservice_id) "
          "SELECT localpart, created_ts, password_hash, appservice_id FROM account_accounts_tmp",
          "DROP TABLE account_accounts_tmp",
      });
}

Error DownIsActive(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(
      txn, "downgrade",
      {
          "ALTER TABLE account_accounts RENAME TO account_accounts_tmp",
          "CREATE TABLE account_accounts (localpart TEXT NOT NULL PRIMARY KEY, "
          "created_ts BIGINT NOT NULL, password_hash TEXT, appservice_id TEXT)",
          "INSERT INTO account_accounts (localpart, created_ts, password_hash, appservice_id) "
          "SELECT localpart, created_ts, password_hash, appservice_id FROM account_accounts_tmp",
          "DROP TABLE account_accounts_tmp",
      });
}

// An account with no password, no application service and a numeric
// localpart was made by guest registration: no other way makes one.
Error UpAccountType(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(
      txn, "upgrade",
      {
          "ALTER TABLE account_accounts ADD COLUMN account_type INTEGER NOT NULL DEFAULT 1",
          "UPDATE account_accounts SET account_type = 2 WHERE (password_hash IS NULL OR password_hash = '') "
          "AND (appservice_id IS NULL OR appservice_id = '') AND localpart <> '' AND localpart NOT GLOB '*[^0-9]*'",
      });
}

Error DownAccountType(sqlutil::Txn* txn) {
  return storage::ExecMigrationStep(txn, "downgrade", {"ALTER TABLE account_accounts DROP COLUMN account_type"});
}

tables::Texts MakeSQLite() {
  tables::Texts d = tables::CommonTexts();
  d.engine = sqlutil::Engine::SQLite;
  d.accountsSchema = kAccountsTable;
  d.deactivateAccount = "UPDATE account_accounts SET is_deactivated = 1 WHERE localpart = $1";
  d.selectPasswordHash = "SELECT password_hash FROM account_accounts WHERE localpart = $1 AND is_deactivated = 0";
  // One more than the largest numeric localpart (0 on an empty store), so a
  // number is never handed out twice and an explicitly made numeric account
  // is stepped over. Up to 18 digits: the sum stays within 64 bits.
  d.selectNewNumericLocalpart =
      "SELECT COALESCE(MAX(CAST(localpart AS INTEGER)), -1) + 1 FROM account_accounts "
      "WHERE localpart <> '' AND localpart NOT GLOB '*[^0-9]*' AND length(localpart) <= 18";

  d.insertAccountData =
      "INSERT INTO account_data(localpart, room_id, type, content) VALUES($1, $2, $3, $4) "
      "ON CONFLICT (localpart, room_id, type) DO UPDATE SET content = $4";

  d.upIsActive = UpIsActive;
  d.downIsActive = DownIsActive;
  d.upAccountType = UpAccountType;
  d.downAccountType = DownAccountType;
  return d;
}

}  // namespace

const tables::Texts& Texts() {
  static const tables::Texts d = MakeSQLite();
  return d;
}

}  // namespace korvalin::userapi::accounts::sqlite3
