/*
 * Holds the SQL that both engines share and the statement objects that run it, one class per
 * table. An engine starts from CommonTexts and adds its own texts; each prepare then turns the
 * finished set into prepared statements, which must happen before other methods are called.
 * Methods that take a transaction bind their statement to it, so several tables can change
 * together, while the plain reads run outside one. Rows are turned into API types here, and errors
 * go back to the caller.
 */
#include "userapi/storage/accounts/tables/tables.h"

#include <chrono>

#include "internal/log.h"
#include "userapi/storage/tokenhash.h"

namespace korvalin::userapi::accounts::tables {

using sqlutil::TxStmt;

namespace {
int64_t NowMS() {
  // Wall-clock time, so it can jump when the system clock is set. The count needs 64 bits:
  // 1700000000 seconds is already 1700000000000 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The result is incomplete on purpose: engine, accountsSchema, deactivateAccount,
// selectPasswordHash, selectNewNumericLocalpart, insertAccountData and the migration steps stay
// unset. The engine has to fill them before prepare sees the texts, as MakeSQLite does.
Texts CommonTexts() {
  Texts d;
  d.insertAccount =
      "INSERT INTO account_accounts(localpart, created_ts, password_hash, appservice_id, account_type) "
      "VALUES ($1, $2, $3, $4, $5)";
  d.updatePassword = "UPDATE account_accounts SET password_hash = $1 WHERE localpart = $2";
  d.deleteAccount = "DELETE FROM account_accounts WHERE localpart = $1";
  // No filter on is_deactivated, unlike SQLite's selectPasswordHash: a deactivated account can
  // still be looked up, but its hash cannot.
  d.selectAccountByLocalpart =
      "SELECT localpart, appservice_id, account_type FROM account_accounts WHERE localpart = $1";
  d.profilesSchema = R"(CREATE TABLE IF NOT EXISTS account_profiles (
    localpart TEXT NOT NULL PRIMARY KEY,
    display_name TEXT,
    avatar_url TEXT
))";
  d.insertProfile = "INSERT INTO account_profiles(localpart, display_name, avatar_url) VALUES ($1, $2, $3)";
  d.deleteProfile = "DELETE FROM account_profiles WHERE localpart = $1";
  d.selectProfileByLocalpart = "SELECT localpart, display_name, avatar_url FROM account_profiles WHERE localpart = $1";
  d.setAvatarURL = "UPDATE account_profiles SET avatar_url = $1 WHERE localpart = $2";
  d.setDisplayName = "UPDATE account_profiles SET display_name = $1 WHERE localpart = $2";
  // $1 appears twice, so one bound pattern tests both columns. A NULL display name does not stop a
  // match on the localpart. Without ORDER BY, which rows survive the limit is up to the engine.
  d.selectProfilesBySearch =
      "SELECT localpart, display_name, avatar_url FROM account_profiles WHERE localpart LIKE $1 OR display_name "
      "LIKE $1 LIMIT $2";
  // Global data is kept under an empty room_id, not NULL. SQLite treats NULLs in a key as
  // distinct, so a NULL here would never hit the upsert's conflict clause and each save would add
  // a row.
  d.accountDataSchema = R"(CREATE TABLE IF NOT EXISTS account_data (
    localpart TEXT NOT NULL,
    room_id TEXT,
    type TEXT NOT NULL,
    content TEXT NOT NULL,
    PRIMARY KEY(localpart, room_id, type)
))";
  d.deleteAccountData = "DELETE FROM account_data WHERE localpart = $1";
  d.selectAccountData = "SELECT room_id, type, content FROM account_data WHERE localpart = $1";
  d.selectAccountDataByType = "SELECT content FROM account_data WHERE localpart = $1 AND room_id = $2 AND type = $3";
  // Two statements in one text, run by a single Exec in prepare. The index serves
  // selectThreePIDsForLocalpart, because the primary key starts with threepid and cannot help a
  // search by localpart.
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
  d.selectToken = "SELECT localpart, token_expires_at_ms FROM open_id_tokens WHERE token = $1";
  return d;
}

// Unlike the other prepare methods, this one creates no table. account_accounts must exist with
// its account_type column by now, and on SQLite that column comes from a migration, so migrations
// have to run first.
Error accountsStatements::prepare(sqlutil::Database* db, const Texts& d, const std::string& server) {
  serverName = server;
  return sqlutil::StatementList{
      {&insertAccountStmt, d.insertAccount},
      {&updatePasswordStmt, d.updatePassword},
      {&deactivateAccountStmt, d.deactivateAccount},
      {&deleteAccountStmt, d.deleteAccount},
      {&selectAccountByLocalpartStmt, d.selectAccountByLocalpart},
      {&selectPasswordHashStmt, d.selectPasswordHash},
      {&selectNewNumericLocalpartStmt, d.selectNewNumericLocalpart},
  }
      .Prepare(db);
}

Error accountsStatements::insertAccount(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                        const std::string& hash, const std::string& appserviceID,
                                        api::AccountType accountType) {
  // No application service is bound as a default Value, not as empty text;
  // selectAccountByLocalpart reads the column through an optional and gives "" back for NULL.
  sqlutil::Value appservice = appserviceID.empty() ? sqlutil::Value() : sqlutil::Value(appserviceID);
  // The hash is stored as given, "" included. A localpart that exists already breaks the primary
  // key, and that error is returned as it comes.
  return TxStmt(txn, insertAccountStmt)
      .Exec(ctx, localpart, NowMS(), hash, appservice, static_cast<int64_t>(accountType))
      .error();
}

// SQLite's text skips deactivated accounts, so for them the result is the same ErrNoRows as for an
// unknown localpart.
Result<std::string> accountsStatements::selectPasswordHash(Context ctx, const std::string& localpart) {
  std::string hash;
  KV_TRY(selectPasswordHashStmt.QueryRow(ctx, localpart).Scan(hash));
  return hash;
}

Result<api::Account> accountsStatements::selectAccountByLocalpart(Context ctx, const std::string& localpart) {
  api::Account acc;
  std::optional<std::string> appservice;
  int64_t accountType = 0;
  if (Error err = selectAccountByLocalpartStmt.QueryRow(ctx, localpart).Scan(acc.Localpart, appservice, accountType)) {
    // A missing account is an ordinary answer and is not logged; other failures are. The caller
    // receives the error in both cases.
    if (!Is(err, sqlutil::ErrNoRows)) {
      LoggerFromContext(ctx).WithError(err).Error("Unable to retrieve user from the db");
    }
    return err;
  }
  acc.AppServiceID = appservice.value_or("");
  // A stored number other than Guest's reads as User, so a further account type would be lost here
  // until it is mapped too.
  acc.AccountType =
      accountType == static_cast<int64_t>(api::AccountType::Guest) ? api::AccountType::Guest : api::AccountType::User;
  acc.ServerName = serverName;
  // Built from the stored localpart, not the argument: "alice" on server "hs" gives "@alice:hs".
  acc.UserID = "@" + acc.Localpart + ":" + serverName;
  return acc;
}

// Runs in the caller's transaction so that the number and the insert that uses it belong to one
// write. With SQLite's text, localparts "7", "12" and "bob" give 13, and a table with no numeric
// localpart gives -1 + 1 = 0.
Result<int64_t> accountsStatements::selectNewNumericLocalpart(Context ctx, sqlutil::Txn* txn) {
  int64_t id = 0;
  KV_TRY(TxStmt(txn, selectNewNumericLocalpartStmt).QueryRow(ctx).Scan(id));
  return id;
}

Error profilesStatements::prepare(sqlutil::Database* db, const Texts& d) {
  // The table must exist before statements naming it are prepared. IF NOT EXISTS makes this
  // harmless on later opens.
  KV_TRY(db->Exec(Context::Background(), d.profilesSchema).error());
  return sqlutil::StatementList{
      {&insertProfileStmt, d.insertProfile},
      {&deleteProfileStmt, d.deleteProfile},
      {&selectProfileByLocalpartStmt, d.selectProfileByLocalpart},
      {&setAvatarURLStmt, d.setAvatarURL},
      {&setDisplayNameStmt, d.setDisplayName},
      {&selectProfilesBySearchStmt, d.selectProfilesBySearch},
  }
      .Prepare(db);
}

Error profilesStatements::insertProfile(Context ctx, sqlutil::Txn* txn, const std::string& localpart) {
  // Empty strings instead of NULL, because the profile reads below scan into plain strings.
  return TxStmt(txn, insertProfileStmt).Exec(ctx, localpart, "", "").error();
}

Result<api::Profile> profilesStatements::selectProfileByLocalpart(Context ctx, const std::string& localpart) {
  api::Profile p;
  KV_TRY(selectProfileByLocalpartStmt.QueryRow(ctx, localpart).Scan(p.Localpart, p.DisplayName, p.AvatarURL));
  return p;
}

Error profilesStatements::setAvatarURL(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                       const std::string& url) {
  // Arguments follow the text, where $1 is the value and $2 the localpart. A localpart without a
  // profile updates no row, which is not an error.
  return TxStmt(txn, setAvatarURLStmt).Exec(ctx, url, localpart).error();
}

Error profilesStatements::setDisplayName(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                         const std::string& name) {
  return TxStmt(txn, setDisplayNameStmt).Exec(ctx, name, localpart).error();
}

Result<std::vector<api::Profile>> profilesStatements::selectProfilesBySearch(Context ctx, const std::string& search,
                                                                             int limit) {
  // "al" becomes "%al%". An empty search becomes "%%", which matches any localpart, so only the
  // limit bounds the result.
  std::string pattern = "%" + search + "%";
  KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectProfilesBySearchStmt.Query(ctx, pattern, limit));
  // Declared right after the query so that its scope also covers the early returns from KV_TRY in
  // the loop.
  sqlutil::CloseRows close(ctx, rows, "selectProfilesBySearch");
  std::vector<api::Profile> out;
  while (rows.Next()) {
    api::Profile p;
    KV_TRY(rows.Scan(p.Localpart, p.DisplayName, p.AvatarURL));
    out.push_back(std::move(p));
  }
  // Next() returns false at the end and on failure alike. Without this check a list cut short
  // would pass as complete.
  KV_TRY(rows.Err());
  return out;
}

Error accountDataStatements::prepare(sqlutil::Database* db, const Texts& d) {
  KV_TRY(db->Exec(Context::Background(), d.accountDataSchema).error());
  return sqlutil::StatementList{
      {&insertAccountDataStmt, d.insertAccountData},
      {&deleteAccountDataStmt, d.deleteAccountData},
      {&selectAccountDataStmt, d.selectAccountData},
      {&selectAccountDataByTypeStmt, d.selectAccountDataByType},
  }
      .Prepare(db);
}

Error accountDataStatements::insertAccountData(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                               const std::string& roomID, const std::string& dataType,
                                               const api::RawJSON& content) {
  // With SQLite's text, saving the same localpart, room and type again replaces the content.
  return TxStmt(txn, insertAccountDataStmt).Exec(ctx, localpart, roomID, dataType, content).error();
}

Result<AccountData> accountDataStatements::selectAccountData(Context ctx, const std::string& localpart) {
  KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectAccountDataStmt.Query(ctx, localpart));
  sqlutil::CloseRows close(ctx, rows, "selectAccountData");
  AccountData out;
  while (rows.Next()) {
    std::string roomID, dataType, content;
    KV_TRY(rows.Scan(roomID, dataType, content));
    // A row ("", "m.push_rules") lands in Global["m.push_rules"], and ("!r:hs", "m.tag") in
    // Rooms["!r:hs"]["m.tag"]. The primary key rules out two rows for the same slot.
    if (roomID.empty()) {
      out.Global[dataType] = std::move(content);
    } else {
      out.Rooms[roomID][dataType] = std::move(content);
    }
  }
  KV_TRY(rows.Err());
  return out;
}

// Pass an empty roomID for global data. A missing row surfaces as ErrNoRows, not as empty JSON.
Result<api::RawJSON> accountDataStatements::selectAccountDataByType(Context ctx, const std::string& localpart,
                                                                    const std::string& roomID,
                                                                    const std::string& dataType) {
  std::string content;
  KV_TRY(selectAccountDataByTypeStmt.QueryRow(ctx, localpart, roomID, dataType).Scan(content));
  return api::RawJSON(std::move(content));
}

Error threepidStatements::prepare(sqlutil::Database* db, const Texts& d) {
  KV_TRY(db->Exec(Context::Background(), d.threepidSchema).error());
  return sqlutil::StatementList{
      {&selectLocalpartForThreePIDStmt, d.selectLocalpartForThreePID},
      {&selectThreePIDsForLocalpartStmt, d.selectThreePIDsForLocalpart},
      {&insertThreePIDStmt, d.insertThreePID},
      {&deleteThreePIDStmt, d.deleteThreePID},
  }
      .Prepare(db);
}

// Takes a transaction so that a check for an existing binding can share one with the insert that
// follows it.
Result<std::string> threepidStatements::selectLocalpartForThreePID(Context ctx, sqlutil::Txn* txn,
                                                                   const std::string& threepid,
                                                                   const std::string& medium) {
  std::string localpart;
  if (Error err = TxStmt(txn, selectLocalpartForThreePIDStmt).QueryRow(ctx, threepid, medium).Scan(localpart)) {
    // An unbound pair is a success with an empty localpart, so callers must test for "" as well as
    // for an error.
    if (Is(err, sqlutil::ErrNoRows)) return std::string();
    return err;
  }
  return localpart;
}

Result<std::vector<api::ThreePID>> threepidStatements::selectThreePIDsForLocalpart(Context ctx,
                                                                                   const std::string& localpart) {
  KV_ASSIGN_OR_RETURN(sqlutil::Rows rows, selectThreePIDsForLocalpartStmt.Query(ctx, localpart));
  sqlutil::CloseRows close(ctx, rows, "selectThreePIDsForLocalpart");
  std::vector<api::ThreePID> out;
  while (rows.Next()) {
    api::ThreePID t;
    KV_TRY(rows.Scan(t.Address, t.Medium));
    out.push_back(std::move(t));
  }
  KV_TRY(rows.Err());
  return out;
}

// The order is threepid, medium, localpart, whereas SaveThreePIDAssociation takes localpart
// second. All three are strings, so a swap compiles silently. A pair that is already bound fails
// on the primary key, even for the same localpart.
Error threepidStatements::insertThreePID(Context ctx, sqlutil::Txn* txn, const std::string& threepid,
                                         const std::string& medium, const std::string& localpart) {
  return TxStmt(txn, insertThreePIDStmt).Exec(ctx, threepid, medium, localpart).error();
}

// Removing a pair that is not bound deletes no row and reports no error.
Error threepidStatements::deleteThreePID(Context ctx, sqlutil::Txn* txn, const std::string& threepid,
                                         const std::string& medium) {
  return TxStmt(txn, deleteThreePIDStmt).Exec(ctx, threepid, medium).error();
}

Error tokenStatements::prepare(sqlutil::Database* db, const Texts& d) {
  KV_TRY(db->Exec(Context::Background(), d.tokensSchema).error());
  return sqlutil::StatementList{
      {&insertTokenStmt, d.insertToken},
      {&selectTokenStmt, d.selectToken},
  }
      .Prepare(db);
}

Error tokenStatements::insertToken(Context ctx, sqlutil::Txn* txn, const std::string& token,
                                   const std::string& localpart, int64_t expiresAtMS) {
  // The table holds the token's hash, not the token. The lookup below must hash the same way, and
  // a change to HashToken would leave stored tokens unfindable.
  return TxStmt(txn, insertTokenStmt).Exec(ctx, storage::HashToken(token), localpart, expiresAtMS).error();
}

Result<api::OpenIDTokenAttributes> tokenStatements::selectOpenIDTokenAttributes(Context ctx, const std::string& token) {
  api::OpenIDTokenAttributes attrs;
  // The localpart column is read into UserID, so the string bound at insert comes back unchanged
  // as the user ID. Expiry is not compared with the clock here; that is left to the caller.
  if (Error err = selectTokenStmt.QueryRow(ctx, storage::HashToken(token)).Scan(attrs.UserID, attrs.ExpiresAtMS)) {
    if (!Is(err, sqlutil::ErrNoRows)) {
      LoggerFromContext(ctx).WithError(err).Error("Unable to retrieve token from the db");
    }
    return err;
  }
  return attrs;
}

}  // namespace korvalin::userapi::accounts::tables
