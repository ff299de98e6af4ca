/*
 * Adapts the user API's account storage to the interface the client API works with. Each data call
 * goes straight to the shared database handle, and its result or error comes back unchanged, with
 * no caching or checks in between. Only the test for an identifier already in use decides
 * something here, by knowing which error the storage layer uses for it.
 */
#pragma once
// The account store of the user API as the client API reads it.

#include <memory>

#include "clientapi/userutil/accounts.h"
#include "userapi/storage/accounts/accounts.h"

namespace korvalin::clientapi::userutil {

class StoreAccountDatabase final : public AccountDatabase {
 public:
  // Shares ownership, so the database lives at least as long as this adapter. db must not be null,
  // since the methods use it without a check.
  explicit StoreAccountDatabase(std::shared_ptr<userapi::accounts::Database> db) : db_(std::move(db)) {}

  Result<userapi::api::Account> GetAccountByPassword(const Context& ctx, const std::string& localpart,
                                                     const std::string& password) override {
    return db_->GetAccountByPassword(ctx, localpart, password);
  }
  Result<bool> CheckAccountAvailability(const Context& ctx, const std::string& localpart) override {
    return db_->CheckAccountAvailability(ctx, localpart);
  }
  Result<userapi::api::Profile> GetProfileByLocalpart(const Context& ctx, const std::string& localpart) override {
    return db_->GetProfileByLocalpart(ctx, localpart);
  }
  Error SetAvatarURL(const Context& ctx, const std::string& localpart, const std::string& avatarURL) override {
    return db_->SetAvatarURL(ctx, localpart, avatarURL);
  }
  Error SetDisplayName(const Context& ctx, const std::string& localpart, const std::string& displayName) override {
    return db_->SetDisplayName(ctx, localpart, displayName);
  }
  Result<std::string> GetLocalpartForThreePID(const Context& ctx, const std::string& address,
                                              const std::string& medium) override {
    return db_->GetLocalpartForThreePID(ctx, address, medium);
  }
  Result<std::vector<userapi::api::ThreePID>> GetThreePIDsForLocalpart(const Context& ctx,
                                                                       const std::string& localpart) override {
    return db_->GetThreePIDsForLocalpart(ctx, localpart);
  }
  Error SaveThreePIDAssociation(const Context& ctx, const std::string& address, const std::string& localpart,
                                const std::string& medium) override {
    // All three are plain strings, so a swapped pair would still compile: the order is address,
    // localpart, medium.
    return db_->SaveThreePIDAssociation(ctx, address, localpart, medium);
  }
  Error RemoveThreePIDAssociation(const Context& ctx, const std::string& address, const std::string& medium) override {
    return db_->RemoveThreePIDAssociation(ctx, address, medium);
  }
  // The sentinel belongs to the storage layer. Callers ask through this method because the other
  // implementation of the interface reports the same conflict with a different error.
  bool IsThreePIDInUse(const Error& err) const override { return Is(err, userapi::accounts::Err3PIDInUse); }

 private:
  std::shared_ptr<userapi::accounts::Database> db_;
};

}  // namespace korvalin::clientapi::userutil
