#pragma once
// The account store's statement sets. The two engines differ only in their
// texts (sqlite3/, postgres/); running the statements and turning rows into
// records is shared.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"
#include "userapi/api/api.h"
#include "userapi/storage/accounts/storage.h"

namespace korvalin::userapi::accounts::tables {

// One engine's schema, statements and migrations.
struct Texts {
  sqlutil::Engine engine;

  // account_accounts (and, on PostgreSQL, numeric_username_seq)
  std::string accountsSchema;
  std::string insertAccount;              // localpart, created_ts, password_hash, appservice_id, account_type
  std::string updatePassword;             // password_hash, localpart
  std::string deactivateAccount;          // localpart
  std::string deleteAccount;              // localpart
  std::string selectAccountByLocalpart;   // localpart -> localpart, appservice_id, account_type
  std::string selectPasswordHash;         // localpart -> password_hash (active accounts)
  std::string selectNewNumericLocalpart;  // -> integer

  std::string profilesSchema;
  std::string insertProfile;             // localpart, display_name, avatar_url
  std::string deleteProfile;             // localpart
  std::string selectProfileByLocalpart;  // localpart -> localpart, display_name, avatar_url
  std::string setAvatarURL;              // avatar_url, localpart
  std::string setDisplayName;            // display_name, localpart
  std::string selectProfilesBySearch;    // pattern, limit -> localpart, display_name, avatar_url

  std::string accountDataSchema;
  std::string insertAccountData;        // localpart, room_id, type, content (upsert)
  std::string selectAccountData;        // localpart -> room_id, type, content
  std::string selectAccountDataByType;  // localpart, room_id, type -> content
  std::string deleteAccountData;        // localpart (all of it)

  std::string threepidSchema;
  std::string selectLocalpartForThreePID;   // threepid, medium -> localpart
  std::string selectThreePIDsForLocalpart;  // localpart -> threepid, medium
  std::string insertThreePID;               // threepid, medium, localpart
  std::string deleteThreePID;               // threepid, medium

  std::string tokensSchema;
  std::string insertToken;  // token, localpart, token_expires_at_ms
  std::string selectToken;  // token -> localpart, token_expires_at_ms

  // The is_active migration (20200929203058).
  sqlutil::MigrationFunc upIsActive;
  sqlutil::MigrationFunc downIsActive;
  // The account_type migration (20270101000000): the column, and the
  // accounts made before it that can only be guests' marked as such.
  sqlutil::MigrationFunc upAccountType;
  sqlutil::MigrationFunc downAccountType;
};

// The texts that are the same on both engines; each engine's record
// starts from them and sets the rest.
Texts CommonTexts();

inline constexpr const char* kIsActiveMigration = "20200929203058_is_active";
inline constexpr const char* kAccountTypeMigration = "20270101000000_account_type";

struct accountsStatements {
  std::string serverName;
  sqlutil::Stmt insertAccountStmt, updatePasswordStmt, deactivateAccountStmt, deleteAccountStmt,
      selectAccountByLocalpartStmt, selectPasswordHashStmt, selectNewNumericLocalpartStmt;

  Error prepare(sqlutil::Database* db, const Texts& d, const std::string& server);
  // The database's error as it stands (the store maps unique violations).
  Error insertAccount(Context ctx, sqlutil::Txn* txn, const std::string& localpart, const std::string& hash,
                      const std::string& appserviceID, api::AccountType accountType);
  Result<std::string> selectPasswordHash(Context ctx, const std::string& localpart);
  Result<api::Account> selectAccountByLocalpart(Context ctx, const std::string& localpart);
  Result<int64_t> selectNewNumericLocalpart(Context ctx, sqlutil::Txn* txn);
};

struct profilesStatements {
  sqlutil::Stmt insertProfileStmt, deleteProfileStmt, selectProfileByLocalpartStmt, setAvatarURLStmt,
      setDisplayNameStmt, selectProfilesBySearchStmt;

  Error prepare(sqlutil::Database* db, const Texts& d);
  Error insertProfile(Context ctx, sqlutil::Txn* txn, const std::string& localpart);
  Result<api::Profile> selectProfileByLocalpart(Context ctx, const std::string& localpart);
  Error setAvatarURL(Context ctx, sqlutil::Txn* txn, const std::string& localpart, const std::string& url);
  Error setDisplayName(Context ctx, sqlutil::Txn* txn, const std::string& localpart, const std::string& name);
  Result<std::vector<api::Profile>> selectProfilesBySearch(Context ctx, const std::string& search, int limit);
};

struct accountDataStatements {
  sqlutil::Stmt insertAccountDataStmt, deleteAccountDataStmt, selectAccountDataStmt, selectAccountDataByTypeStmt;

  Error prepare(sqlutil::Database* db, const Texts& d);
  Error insertAccountData(Context ctx, sqlutil::Txn* txn, const std::string& localpart, const std::string& roomID,
                          const std::string& dataType, const api::RawJSON& content);
  Result<AccountData> selectAccountData(Context ctx, const std::string& localpart);
  // sqlutil::ErrNoRows when there is none.
  Result<api::RawJSON> selectAccountDataByType(Context ctx, const std::string& localpart, const std::string& roomID,
                                               const std::string& dataType);
};

struct threepidStatements {
  sqlutil::Stmt selectLocalpartForThreePIDStmt, selectThreePIDsForLocalpartStmt, insertThreePIDStmt, deleteThreePIDStmt;

  Error prepare(sqlutil::Database* db, const Texts& d);
  // Empty when unbound.
  Result<std::string> selectLocalpartForThreePID(Context ctx, sqlutil::Txn* txn, const std::string& threepid,
                                                 const std::string& medium);
  Result<std::vector<api::ThreePID>> selectThreePIDsForLocalpart(Context ctx, const std::string& localpart);
  Error insertThreePID(Context ctx, sqlutil::Txn* txn, const std::string& threepid, const std::string& medium,
                       const std::string& localpart);
  Error deleteThreePID(Context ctx, sqlutil::Txn* txn, const std::string& threepid, const std::string& medium);
};

// OpenID tokens are stored as their hash (storage::HashToken).
struct tokenStatements {
  sqlutil::Stmt insertTokenStmt, selectTokenStmt;

  Error prepare(sqlutil::Database* db, const Texts& d);
  Error insertToken(Context ctx, sqlutil::Txn* txn, const std::string& token, const std::string& localpart,
                    int64_t expiresAtMS);
  Result<api::OpenIDTokenAttributes> selectOpenIDTokenAttributes(Context ctx, const std::string& token);
};

}  // namespace korvalin::userapi::accounts::tables

namespace korvalin::userapi::accounts::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::userapi::accounts::sqlite3

namespace korvalin::userapi::accounts::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::userapi::accounts::postgres
