#pragma once
// What the client API reads of the account store: password checks, name
// availability, profiles and third-party identifiers; and the two profile
// fields a user sets. Other writes go through the user API.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "userapi/api/api.h"

namespace korvalin::clientapi::userutil {

class AccountDatabase {
 public:
  virtual ~AccountDatabase() = default;
  // The account when the password matches; any error otherwise.
  virtual Result<userapi::api::Account> GetAccountByPassword(Context ctx, const std::string& localpart,
                                                             const std::string& password) = 0;
  // True when no account has the localpart.
  virtual Result<bool> CheckAccountAvailability(Context ctx, const std::string& localpart) = 0;
  // sqlutil::ErrNoRows when the localpart has no profile.
  virtual Result<userapi::api::Profile> GetProfileByLocalpart(Context ctx, const std::string& localpart) = 0;
  virtual Error SetAvatarURL(Context ctx, const std::string& localpart, const std::string& avatarURL) = 0;
  virtual Error SetDisplayName(Context ctx, const std::string& localpart, const std::string& displayName) = 0;
  // "" when the identifier is bound to no account.
  virtual Result<std::string> GetLocalpartForThreePID(Context ctx, const std::string& address,
                                                      const std::string& medium) = 0;
  virtual Result<std::vector<userapi::api::ThreePID>> GetThreePIDsForLocalpart(Context ctx,
                                                                               const std::string& localpart) = 0;
  // Fails with an error for which IsThreePIDInUse holds when the pair is
  // bound already.
  virtual Error SaveThreePIDAssociation(Context ctx, const std::string& address, const std::string& localpart,
                                        const std::string& medium) = 0;
  virtual Error RemoveThreePIDAssociation(Context ctx, const std::string& address, const std::string& medium) = 0;
  virtual bool IsThreePIDInUse(const Error& err) const = 0;
};

}  // namespace korvalin::clientapi::userutil
