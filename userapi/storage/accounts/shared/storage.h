/*
 * Declares the concrete account store that serves both SQLite and PostgreSQL through one set of
 * methods. Open is the way in: it takes one engine's Texts, which supply the SQL for the statement
 * objects held here. Callers then work through the accounts::Database interface, while private
 * helpers hash passwords and build accounts inside a transaction. Calls share the connection, the
 * writer, the statements and a few settings; on SQLite, mutexes serialise writes to a table as
 * well.
 */
#pragma once
// The account store's logic over one engine's statement sets.

#include <memory>
#include <mutex>
#include <string>

#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/storage/accounts/tables/tables.h"

namespace korvalin::userapi::accounts::shared {

class Database final : public accounts::Database {
 public:
  // Opens the store: schema, migrations, partition offsets, statements.
  static Result<std::shared_ptr<Database>> Open(const config::DatabaseOptions& opts, const tables::Texts& texts,
                                                const std::string& serverName, int bcryptCost,
                                                int64_t openIDTokenLifetimeMS);

  Result<bool> CheckAccountAvailability(Context ctx, const std::string& localpart) override;
  Result<api::Account> CreateAccount(Context ctx, const std::string& localpart, const std::string& plaintextPassword,
                                     const std::string& appserviceID) override;
  Result<api::Account> CreateGuestAccount(Context ctx) override;
  Result<api::Account> CreateNumericAccount(Context ctx, const std::string& plaintextPassword,
                                            const std::string& appserviceID) override;
  Result<int64_t> CreateOpenIDToken(Context ctx, const std::string& token, const std::string& userID) override;
  Error DeactivateAccount(Context ctx, const std::string& localpart) override;
  Result<api::Account> GetAccountByLocalpart(Context ctx, const std::string& localpart) override;
  Result<api::Account> GetAccountByPassword(Context ctx, const std::string& localpart,
                                            const std::string& plaintextPassword) override;
  Result<AccountData> GetAccountData(Context ctx, const std::string& localpart) override;
  Result<api::RawJSON> GetAccountDataByType(Context ctx, const std::string& localpart, const std::string& roomID,
                                            const std::string& dataType) override;
  Result<std::string> GetLocalpartForThreePID(Context ctx, const std::string& threepid,
                                              const std::string& medium) override;
  // The SQLite text works this out as the largest numeric localpart plus one and reserves nothing,
  // so another creation may take the number before the caller uses it. CreateNumericAccount draws
  // and inserts in one write instead.
  Result<int64_t> GetNewNumericLocalpart(Context ctx) override;
  Result<api::OpenIDTokenAttributes> GetOpenIDTokenAttributes(Context ctx, const std::string& token) override;
  Result<api::Profile> GetProfileByLocalpart(Context ctx, const std::string& localpart) override;
  Result<std::vector<api::ThreePID>> GetThreePIDsForLocalpart(Context ctx, const std::string& localpart) override;
  Result<std::vector<sqlutil::PartitionOffset>> PartitionOffsets(Context ctx, const std::string& topic) override;
  Error RemoveAccount(Context ctx, const std::string& localpart) override;
  Error RemoveThreePIDAssociation(Context ctx, const std::string& threepid, const std::string& medium) override;
  Error SaveAccountData(Context ctx, const std::string& localpart, const std::string& roomID,
                        const std::string& dataType, const api::RawJSON& content) override;
  Error SaveThreePIDAssociation(Context ctx, const std::string& threepid, const std::string& localpart,
                                const std::string& medium) override;
  Result<std::vector<api::Profile>> SearchProfiles(Context ctx, const std::string& searchString, int limit) override;
  Error SetAvatarURL(Context ctx, const std::string& localpart, const std::string& avatarURL) override;
  Error SetDisplayName(Context ctx, const std::string& localpart, const std::string& displayName) override;
  Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) override;
  Error SetPassword(Context ctx, const std::string& localpart, const std::string& plaintextPassword) override;

 private:
  // Private, so that outside code gets an instance through Open and not one whose statements are
  // still unprepared. std::make_shared cannot reach it either.
  Database() = default;

  // The bcrypt hash of a password; "" for none (guests, bots).
  Result<std::string> hashIfSet(const std::string& plaintextPassword) const;
  // Account, profile and push-rules rows in txn, with the password hash.
  Result<api::Account> createAccount(Context ctx, sqlutil::Txn* txn, const std::string& localpart,
                                     const std::string& hash, const std::string& appserviceID,
                                     api::AccountType accountType);
  // Under the next numeric localpart, drawn in the write that inserts it.
  Result<api::Account> createNumericAccount(Context ctx, const std::string& plaintextPassword,
                                            const std::string& appserviceID, api::AccountType accountType);
  // SQLite keeps a lock per table around its writes; PostgreSQL none.
  std::unique_lock<std::mutex> lock(std::mutex& mu) const {
    // The caller must keep the returned object alive for the whole write, since dropping it
    // unlocks at once. For PostgreSQL it owns no mutex, and its destructor does nothing.
    return sqlite_ ? std::unique_lock<std::mutex>(mu) : std::unique_lock<std::mutex>();
  }

  // Members are destroyed in reverse order, so the connection declared first outlives the writer
  // and the statements below. Keep it above them.
  std::unique_ptr<sqlutil::Database> db_;
  std::shared_ptr<sqlutil::Writer> writer_;
  sqlutil::PartitionOffsetStatements partitions_;
  tables::accountsStatements accounts_;
  tables::profilesStatements profiles_;
  tables::accountDataStatements accountDatas_;
  tables::threepidStatements threepids_;
  tables::tokenStatements openIDTokens_;
  std::string serverName_;
  // bcrypt's cost is an exponent: 10 means 2^10 = 1024 rounds, and 11 would double the work of
  // each hash and each login check.
  int bcryptCost_ = 10;
  // In milliseconds: 3600000 / 1000 / 60 = 60 minutes.
  int64_t openIDTokenLifetimeMS_ = 3600000;
  // Read by lock() without synchronisation, so it has to be set before the store is shared between
  // threads and left alone afterwards. While it is false, no mutex is taken.
  bool sqlite_ = false;
  // One mutex per table; tokens and partition offsets have none here. Code that holds several at
  // once must take them in the same order everywhere, or two writers can end up waiting for each
  // other.
  std::mutex accountsMu_, profilesMu_, accountDatasMu_, threepidsMu_;
};

}  // namespace korvalin::userapi::accounts::shared
