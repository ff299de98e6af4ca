#pragma once
// Registration by operators who hold the shared secret: a nonce, then an
// HMAC-SHA1 over the nonce and the new account's details.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/clock.h"
#include "internal/errors.h"
#include "internal/http/message.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::clientapi::routing {

struct SharedSecretRegistrationRequest {
  std::string User;  // "username"
  std::string Password;
  std::string Nonce;
  std::string MacStr;  // "mac"
  bool Admin = false;
  std::string MacBytes;  // MacStr hex-decoded
};

// The request in body; a bad "mac" gives the request and the hex error.
Result<SharedSecretRegistrationRequest> NewSharedSecretRegistrationRequest(const std::string& body,
                                                                           SharedSecretRegistrationRequest* partial);

class SharedSecretRegistration {
 public:
  static constexpr std::chrono::minutes kNonceLifetime{5};
  static constexpr std::chrono::minutes kSweepInterval{10};

  explicit SharedSecretRegistration(std::string sharedSecret, std::shared_ptr<clocks::Clock> clock = nullptr);

  // 16 letters and digits, valid for kNonceLifetime.
  std::string GenerateNonce();
  Result<bool> IsValidMacLogin(const std::string& nonce, const std::string& username, const std::string& password,
                               bool isAdmin, const std::string& givenMac);

 private:
  std::string sharedSecret_;
  std::shared_ptr<clocks::Clock> clock_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> nonces_;  // nonce -> expiry; guarded by mu_
  std::chrono::steady_clock::time_point lastSweep_;                      // guarded by mu_
};

util::JSONResponse handleSharedSecretRegistration(userapi::api::UserInternalAPI* userAPI, SharedSecretRegistration& sr,
                                                  http::Request& req);

}  // namespace korvalin::clientapi::routing
