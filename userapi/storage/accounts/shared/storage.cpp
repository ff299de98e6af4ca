/*
 * Ties the account tables together behind one Database: accounts, profiles, account data,
 * third-party identifiers, OpenID tokens and partition offsets. Open must succeed first, since it
 * creates the schema, migrates it and prepares the statements that the other methods run. Reads go
 * straight to a table object, while writes go through the shared writer, many of them under a
 * mutex for the table they touch. Methods that need several mutexes take them in the order
 * profiles, account data, accounts. Passwords are hashed before the writer is entered, because
 * bcrypt is slow.
 */
#include "userapi/storage/accounts/shared/storage.h"

#include <sqlite3.h>

#include <chrono>

#include "userapi/storage/accounts/bcrypt.h"

namespace korvalin::userapi::accounts {

const Error& Err3PIDInUse = *new Error(NewError("This third-party identifier is already in use"));

// Five empty rule lists under "global", which createAccount stores as the first m.push_rules of a
// new account.
const char* const kDefaultPushRules =
    "{\n\t\t\"global\": {\n\t\t\t\"content\": [],\n\t\t\t\"override\": [],\n\t\t\t\"room\": [],\n"
    "\t\t\t\"sender\": [],\n\t\t\t\"underride\": []\n\t\t}\n\t}";

namespace shared {

namespace {

// Uses the wall clock, not a steady one, because the expiry times built from it are stored and
// must keep their meaning after a restart.
int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only a clash on a key means the localpart is taken: any other failure of
// the insert (disk, locks) is an error of its own.
bool IsUniqueViolation(const Error& err) {
  if (sqlutil::IsUniqueConstraintViolationErr(err)) return true;
  // SQLite's extended codes tell a key clash from other constraint failures such as NOT NULL. A
  // clash on a primary key has its own code, apart from other unique indexes, so both are tested.
  const auto* db = As<sqlutil::DBError>(err);
  return db && db->engine == sqlutil::Engine::SQLite &&
         (db->sqlite_code == SQLITE_CONSTRAINT_PRIMARYKEY || db->sqlite_code == SQLITE_CONSTRAINT_UNIQUE);
}

}  // namespace

// Builds the store step by step and returns at the first failure; the shared_ptr then releases the
// half-built object.
Result<std::shared_ptr<Database>> Database::Open(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                                 const std::string& serverName, int bcryptCost,
                                                 int64_t openIDTokenLifetimeMS) {
  std::shared_ptr<Database> d(new Database());
  KV_ASSIGN_OR_RETURN(d->db_, sqlutil::Open(opts));
  d->sqlite_ = opts.ConnectionString.IsSQLite();
  d->writer_ = sqlutil::NewWriterFor(d->db_.get());
  d->serverName_ = serverName;
  d->bcryptCost_ = bcryptCost;
  d->openIDTokenLifetimeMS_ = openIDTokenLifetimeMS;

  // The base table must exist before the migrations alter it, and the migrations must finish
  // before the statements are prepared, since those may name columns that a migration adds.
  KV_TRY(d->db_->Exec(Context::Background(), texts.accountsSchema).error());
  sqlutil::Migrations m = sqlutil::NewMigrations("account");
  m.AddNamedMigration(tables::kIsActiveMigration, texts.upIsActive, texts.downIsActive);
  m.AddNamedMigration(tables::kAccountTypeMigration, texts.upAccountType, texts.downAccountType);
  KV_TRY(m.RunDeltas(d->db_.get(), opts));
  // Takes the writer as well, so writer_ has to be set by now.
  KV_TRY(d->partitions_.Prepare(d->db_.get(), d->writer_, "account"));
  KV_TRY(d->accounts_.prepare(d->db_.get(), texts, serverName));
  KV_TRY(d->profiles_.prepare(d->db_.get(), texts));
  KV_TRY(d->accountDatas_.prepare(d->db_.get(), texts));
  KV_TRY(d->threepids_.prepare(d->db_.get(), texts));
  KV_TRY(d->openIDTokens_.prepare(d->db_.get(), texts));
  return d;
}

// An empty password gives an empty hash, which marks an account without one; ComparePassword turns
// such a hash down as too short.
Result<std::string> Database::hashIfSet(const std::string& plaintextPassword) const {
  if (plaintextPassword.empty()) return std::string();
  return HashPassword(plaintextPassword, bcryptCost_);
}

// Writes the account, its profile and its default push rules in the caller's transaction, so call
// it from inside writer_->Do with the three mutexes held. Localpart "42" on server "hs" gives the
// user ID "@42:hs".
Result<api::Account> Database::createAccount(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                             const std::string& hash, const std::string& appserviceID,
                                             api::AccountType accountType) {
  // The account row goes in first, so a taken localpart is reported as ErrUserExists before the
  // other tables are touched.
  if (Error err = accounts_.insertAccount(ctx, txn, localpart, hash, appserviceID, accountType)) {
    if (IsUniqueViolation(err)) return sqlutil::ErrUserExists;
    return err;
  }
  KV_TRY(profiles_.insertProfile(ctx, txn, localpart));
  // The empty room ID files the rules as data of the account itself, not of a room.
  KV_TRY(accountDatas_.insertAccountData(ctx, txn, localpart, "", "m.push_rules", kDefaultPushRules));
  return api::Account{"@" + localpart + ":" + serverName_, localpart, serverName_, appserviceID, accountType};
}

Result<api::Account> Database::CreateAccount(Context ctx, const std::string& localpart,
                                             const std::string& plaintextPassword, const std::string& appserviceID) {
  // The hash takes tens of milliseconds: made before any lock or the
  // writer, so registrations hash side by side and only the insert waits.
  KV_ASSIGN_OR_RETURN(std::string hash, hashIfSet(plaintextPassword));
  // The same lock order as in createNumericAccount and RemoveAccount; a different order here could
  // leave two calls each waiting for the other's mutex.
  auto profilesLock = lock(profilesMu_);
  auto accountDatasLock = lock(accountDatasMu_);
  auto accountsLock = lock(accountsMu_);
  // The callback can return just an Error, so the account leaves it through this variable. It is
  // set whenever the callback succeeds, and KV_TRY returns before the dereference otherwise.
  std::optional<api::Account> acc;
  KV_TRY(writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(acc, createAccount(ctx, txn, localpart, hash, appserviceID, api::AccountType::User));
    return {};
  }));
  return *acc;
}

// With the empty password no hash is computed, so the account cannot be opened through
// GetAccountByPassword.
Result<api::Account> Database::CreateGuestAccount(Context ctx) {
  return createNumericAccount(ctx, "", "", api::AccountType::Guest);
}

Result<api::Account> Database::CreateNumericAccount(Context ctx, const std::string& plaintextPassword,
                                                    const std::string& appserviceID) {
  return createNumericAccount(ctx, plaintextPassword, appserviceID, api::AccountType::User);
}

// Shared by guests and numbered users, who differ in the type, password and application service
// passed in.
Result<api::Account> Database::createNumericAccount(Context ctx, const std::string& plaintextPassword,
                                                    const std::string& appserviceID, api::AccountType accountType) {
  KV_ASSIGN_OR_RETURN(std::string hash, hashIfSet(plaintextPassword));
  auto profilesLock = lock(profilesMu_);
  auto accountDatasLock = lock(accountDatasMu_);
  auto accountsLock = lock(accountsMu_);
  std::optional<api::Account> acc;
  // The number is drawn and taken in the same write, so two registrations
  // never draw the same one.
  KV_TRY(writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(int64_t numLocalpart, accounts_.selectNewNumericLocalpart(ctx, txn));
    // A number whose localpart already exists, perhaps registered by name through CreateAccount,
    // fails with ErrUserExists; no second number is tried.
    KV_ASSIGN_OR_RETURN(acc, createAccount(ctx, txn, std::to_string(numLocalpart), hash, appserviceID, accountType));
    return {};
  }));
  return *acc;
}

// The returned expiry is the very value stored. With the clock at 1000000 and a lifetime of
// 3600000 it is 4600000, counted from before any wait for the writer.
Result<int64_t> Database::CreateOpenIDToken(Context ctx, const std::string& token, const std::string& userID) {
  int64_t expiresAtMS = NowMS() + openIDTokenLifetimeMS_;
  Error err = writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return openIDTokens_.insertToken(ctx, txn, token, userID, expiresAtMS);
  });
  if (err) return err;
  return expiresAtMS;
}

// Leaves the account's row, profile and data in place, unlike RemoveAccount. A localpart that
// matches no row is not reported as an error.
Error Database::DeactivateAccount(Context ctx, const std::string& localpart) {
  // A single UPDATE needs no transaction around it, so none is requested and the statement runs
  // directly.
  return writer_->Do(nullptr, nullptr, [&](sqlutil::Txn*) -> Error {
    return accounts_.deactivateAccountStmt.Exec(ctx, localpart).error();
  });
}

Error Database::RemoveAccount(Context ctx, const std::string& localpart) {
  auto profilesLock = lock(profilesMu_);
  auto accountDatasLock = lock(accountDatasMu_);
  auto accountsLock = lock(accountsMu_);
  // TxStmt binds each prepared statement to this transaction; run without it, a delete would not
  // be part of the same unit as the others.
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    KV_TRY(sqlutil::TxStmt(txn, accountDatas_.deleteAccountDataStmt).Exec(ctx, localpart).error());
    KV_TRY(sqlutil::TxStmt(txn, profiles_.deleteProfileStmt).Exec(ctx, localpart).error());
    return sqlutil::TxStmt(txn, accounts_.deleteAccountStmt).Exec(ctx, localpart).error();
  });
}

Result<bool> Database::CheckAccountAvailability(Context ctx, const std::string& localpart) {
  auto acc = accounts_.selectAccountByLocalpart(ctx, localpart);
  if (acc.ok()) return false;
  // Just the missing row means the name is free. Other failures are passed on, so a database error
  // is not mistaken for an available name.
  if (Is(acc.error(), sqlutil::ErrNoRows)) return true;
  return acc.error();
}

Result<api::Account> Database::GetAccountByLocalpart(Context ctx, const std::string& localpart) {
  return accounts_.selectAccountByLocalpart(ctx, localpart);
}

// Fails with the lookup's error when there is no hash to read, and with ComparePassword's error
// when the password is wrong. The account itself is loaded after the password matches.
Result<api::Account> Database::GetAccountByPassword(Context ctx, const std::string& localpart,
                                                    const std::string& plaintextPassword) {
  KV_ASSIGN_OR_RETURN(std::string hash, accounts_.selectPasswordHash(ctx, localpart));
  KV_TRY(ComparePassword(hash, plaintextPassword));
  return GetAccountByLocalpart(ctx, localpart);
}

Result<AccountData> Database::GetAccountData(Context ctx, const std::string& localpart) {
  return accountDatas_.selectAccountData(ctx, localpart);
}

// An empty roomID selects the account-wide entry, as createAccount stores it for m.push_rules.
Result<api::RawJSON> Database::GetAccountDataByType(Context ctx, const std::string& localpart,
                                                    const std::string& roomID, const std::string& dataType) {
  return accountDatas_.selectAccountDataByType(ctx, localpart, roomID, dataType);
}

Result<std::string> Database::GetLocalpartForThreePID(Context ctx, const std::string& threepid,
                                                      const std::string& medium) {
  return threepids_.selectLocalpartForThreePID(ctx, nullptr, threepid, medium);
}

// Draws a number outside a write and creates no account; createNumericAccount draws its own inside
// the transaction that uses it.
Result<int64_t> Database::GetNewNumericLocalpart(Context ctx) {
  return accounts_.selectNewNumericLocalpart(ctx, nullptr);
}

Result<api::OpenIDTokenAttributes> Database::GetOpenIDTokenAttributes(Context ctx, const std::string& token) {
  return openIDTokens_.selectOpenIDTokenAttributes(ctx, token);
}

Result<api::Profile> Database::GetProfileByLocalpart(Context ctx, const std::string& localpart) {
  return profiles_.selectProfileByLocalpart(ctx, localpart);
}

Result<std::vector<api::ThreePID>> Database::GetThreePIDsForLocalpart(Context ctx, const std::string& localpart) {
  return threepids_.selectThreePIDsForLocalpart(ctx, localpart);
}

Result<std::vector<sqlutil::PartitionOffset>> Database::PartitionOffsets(Context ctx, const std::string& topic) {
  return partitions_.PartitionOffsets(ctx, topic);
}

Error Database::RemoveThreePIDAssociation(Context ctx, const std::string& threepid, const std::string& medium) {
  auto l = lock(threepidsMu_);
  return writer_->Do(db_.get(), nullptr,
                     [&](sqlutil::Txn* txn) -> Error { return threepids_.deleteThreePID(ctx, txn, threepid, medium); });
}

Error Database::SaveAccountData(Context ctx, const std::string& localpart, const std::string& roomID,
                                const std::string& dataType, const api::RawJSON& content) {
  // The mutex is the one that account creation and removal hold, so a save does not interleave
  // with either in this process.
  auto l = lock(accountDatasMu_);
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return accountDatas_.insertAccountData(ctx, txn, localpart, roomID, dataType, content);
  });
}

// Refuses an identifier that has any owner, even the same localpart, so repeating a successful
// call gives Err3PIDInUse.
Error Database::SaveThreePIDAssociation(Context ctx, const std::string& threepid, const std::string& localpart,
                                        const std::string& medium) {
  auto l = lock(threepidsMu_);
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    // An empty result means no owner. The lookup uses the same transaction as the insert, and the
    // mutex keeps another save through this object from slipping in between.
    KV_ASSIGN_OR_RETURN(std::string user, threepids_.selectLocalpartForThreePID(ctx, txn, threepid, medium));
    if (!user.empty()) return Err3PIDInUse;
    return threepids_.insertThreePID(ctx, txn, threepid, medium, localpart);
  });
}

Result<std::vector<api::Profile>> Database::SearchProfiles(Context ctx, const std::string& searchString, int limit) {
  return profiles_.selectProfilesBySearch(ctx, searchString, limit);
}

// Shares profilesMu_ with SetDisplayName and with account creation and removal, since they all
// write the profiles table.
Error Database::SetAvatarURL(Context ctx, const std::string& localpart, const std::string& avatarURL) {
  auto l = lock(profilesMu_);
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return profiles_.setAvatarURL(ctx, txn, localpart, avatarURL);
  });
}

Error Database::SetDisplayName(Context ctx, const std::string& localpart, const std::string& displayName) {
  auto l = lock(profilesMu_);
  return writer_->Do(db_.get(), nullptr, [&](sqlutil::Txn* txn) -> Error {
    return profiles_.setDisplayName(ctx, txn, localpart, displayName);
  });
}

// Neither mutex nor writer appears here: partitions_ received the writer in Open.
Error Database::SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) {
  return partitions_.SetPartitionOffset(ctx, topic, partition, offset);
}

// Calls HashPassword directly instead of hashIfSet, so an empty password is hashed like any other
// and not stored as an empty string.
Error Database::SetPassword(Context ctx, const std::string& localpart, const std::string& plaintextPassword) {
  KV_ASSIGN_OR_RETURN(std::string hash, HashPassword(plaintextPassword, bcryptCost_));
  // The slow hash is finished by this point, so the writer is held for the UPDATE alone.
  return writer_->Do(nullptr, nullptr, [&](sqlutil::Txn*) -> Error {
    return accounts_.updatePasswordStmt.Exec(ctx, hash, localpart).error();
  });
}

}  // namespace shared

}  // namespace korvalin::userapi::accounts
