#pragma once
// The account store: accounts with their password hashes, profiles, account
// data, bound third-party identifiers and OpenID tokens. One interface over
// SQLite ("file:" connection strings) and PostgreSQL (anything else).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/migrate.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"

namespace korvalin::userapi::accounts {

// "This third-party identifier is already in use".
extern const Error& Err3PIDInUse;

// All account data of a user.
struct AccountData {
  std::map<std::string, api::RawJSON> Global;                        // type -> content
  std::map<std::string, std::map<std::string, api::RawJSON>> Rooms;  // room ID -> type -> content
};

class Database {
 public:
  virtual ~Database() = default;

  // True when no account has the localpart (deactivated ones count as taken).
  virtual Result<bool> CheckAccountAvailability(Context ctx, const std::string& localpart) = 0;
  // sqlutil::ErrUserExists when the localpart is taken. An empty password
  // stores an empty hash, which never matches.
  virtual Result<api::Account> CreateAccount(Context ctx, const std::string& localpart,
                                             const std::string& plaintextPassword, const std::string& appserviceID) = 0;
  // Under the next numeric localpart, with no password.
  virtual Result<api::Account> CreateGuestAccount(Context ctx) = 0;
  // Under the next numeric localpart, drawn in the write that inserts the
  // account, so concurrent creations never draw the same number.
  // sqlutil::ErrUserExists when that number is a localpart already.
  virtual Result<api::Account> CreateNumericAccount(Context ctx, const std::string& plaintextPassword,
                                                    const std::string& appserviceID) = 0;
  // The expiry (ms since the epoch).
  virtual Result<int64_t> CreateOpenIDToken(Context ctx, const std::string& token, const std::string& userID) = 0;
  virtual Error DeactivateAccount(Context ctx, const std::string& localpart) = 0;
  // Removes the account and what its creation wrote (profile, account
  // data) in one write, so a registration that failed can be undone and
  // its name taken again. Absent rows are no error.
  virtual Error RemoveAccount(Context ctx, const std::string& localpart) = 0;
  // Deactivated accounts included; sqlutil::ErrNoRows when absent.
  virtual Result<api::Account> GetAccountByLocalpart(Context ctx, const std::string& localpart) = 0;
  // Active accounts only; a wrong password is the bcrypt comparison error.
  virtual Result<api::Account> GetAccountByPassword(Context ctx, const std::string& localpart,
                                                    const std::string& plaintextPassword) = 0;
  virtual Result<AccountData> GetAccountData(Context ctx, const std::string& localpart) = 0;
  // sqlutil::ErrNoRows when there is none.
  virtual Result<api::RawJSON> GetAccountDataByType(Context ctx, const std::string& localpart,
                                                    const std::string& roomID, const std::string& dataType) = 0;
  // Empty when the pair is unbound.
  virtual Result<std::string> GetLocalpartForThreePID(Context ctx, const std::string& threepid,
                                                      const std::string& medium) = 0;
  virtual Result<int64_t> GetNewNumericLocalpart(Context ctx) = 0;
  // sqlutil::ErrNoRows for a token never stored; expired tokens are returned.
  virtual Result<api::OpenIDTokenAttributes> GetOpenIDTokenAttributes(Context ctx, const std::string& token) = 0;
  virtual Result<api::Profile> GetProfileByLocalpart(Context ctx, const std::string& localpart) = 0;
  virtual Result<std::vector<api::ThreePID>> GetThreePIDsForLocalpart(Context ctx, const std::string& localpart) = 0;
  virtual Result<std::vector<sqlutil::PartitionOffset>> PartitionOffsets(Context ctx, const std::string& topic) = 0;
  virtual Error RemoveThreePIDAssociation(Context ctx, const std::string& threepid, const std::string& medium) = 0;
  virtual Error SaveAccountData(Context ctx, const std::string& localpart, const std::string& roomID,
                                const std::string& dataType, const api::RawJSON& content) = 0;
  // Err3PIDInUse when the pair is bound already (to anyone).
  virtual Error SaveThreePIDAssociation(Context ctx, const std::string& threepid, const std::string& localpart,
                                        const std::string& medium) = 0;
  // Localpart or display name contains the text (LIKE, so "%" and "_" are
  // wildcards), at most limit rows.
  virtual Result<std::vector<api::Profile>> SearchProfiles(Context ctx, const std::string& searchString, int limit) = 0;
  virtual Error SetAvatarURL(Context ctx, const std::string& localpart, const std::string& avatarURL) = 0;
  virtual Error SetDisplayName(Context ctx, const std::string& localpart, const std::string& displayName) = 0;
  virtual Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) = 0;
  virtual Error SetPassword(Context ctx, const std::string& localpart, const std::string& plaintextPassword) = 0;
};

// Opens (and creates or migrates) the store the connection string names.
Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties,
                                              const std::string& serverName, int bcryptCost,
                                              int64_t openIDTokenLifetimeMS);

// The push rules every new account starts with (110 bytes).
extern const char* const kDefaultPushRules;

}  // namespace korvalin::userapi::accounts
