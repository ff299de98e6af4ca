/*
 * Adapts the library's federation client to the key server's own interface: the wrapper passes the
 * context and arguments of each call straight on and returns the library's result as it came,
 * adding no time-out, retry or lock of its own.
 */
#include "keyserver/internal/fedclient.h"

namespace korvalin::keyserver::internal {

namespace {

class libraryClient final : public FederationClient {
 public:
  explicit libraryClient(std::shared_ptr<hollowmere::FederationClient> c) : c_(std::move(c)) {}

  Result<hollowmere::RespUserDevices> GetUserDevices(Context ctx, const hollowmere::ServerName& s,
                                                     const std::string& userID) override {
    return c_->GetUserDevices(ctx, s, userID);
  }
  Result<hollowmere::RespQueryKeys> QueryKeys(Context ctx, const hollowmere::ServerName& s,
                                              const std::map<std::string, std::vector<std::string>>& keys) override {
    return c_->QueryKeys(ctx, s, keys);
  }
  Result<hollowmere::RespClaimKeys> ClaimKeys(
      Context ctx, const hollowmere::ServerName& s,
      const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys) override {
    return c_->ClaimKeys(ctx, s, oneTimeKeys);
  }

 private:
  // Shared, so the library's client lives at least as long as the wrapper.
  std::shared_ptr<hollowmere::FederationClient> c_;
};

}  // namespace

// The client must not be null: it is not checked here, and would be dereferenced at the first
// call.
std::shared_ptr<FederationClient> WrapFederationClient(std::shared_ptr<hollowmere::FederationClient> client) {
  return std::make_shared<libraryClient>(std::move(client));
}

}  // namespace korvalin::keyserver::internal
