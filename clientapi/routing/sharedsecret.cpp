/*
 * Registers an account for a caller who proves knowledge of the shared secret. GenerateNonce hands
 * out a nonce and stores its expiry. The handler parses the body and has IsValidMacLogin recompute
 * the HMAC over nonce, name, password and admin flag; after a match it checks the lower-cased name
 * and the password and completes the registration. Requests share the nonce map, so access to it
 * is under the mutex.
 */
#include "clientapi/routing/sharedsecret.h"

#include <algorithm>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "internal/crypto.h"
#include "util/jsonerror.h"
#include "util/util.h"

namespace korvalin::clientapi::routing {

Result<SharedSecretRegistrationRequest> NewSharedSecretRegistrationRequest(const std::string& body,
                                                                           SharedSecretRegistrationRequest* partial) {
  boost::system::error_code ec;
  boost::json::stream_parser p;
  size_t used = p.write_some(body, ec);
  (void)used;
  // write_some stops after the first complete JSON value. finish turns an empty body or a value
  // cut short into an error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return NewError(body.empty() ? std::string("EOF") : ec.message());
  boost::json::value v = p.release();
  SharedSecretRegistrationRequest r;
  httputil::ObjectReader rd(v);
  rd.String("username", &r.User)
      .String("password", &r.Password)
      .String("nonce", &r.Nonce)
      .String("mac", &r.MacStr)
      .Bool("admin", &r.Admin);
  if (rd.Err()) return rd.Err();
  auto mac = crypto::HexDecode(r.MacStr);
  if (!mac) {
    if (partial) *partial = r;
    return NewError("encoding/hex: invalid byte in mac");
  }
  r.MacBytes = *mac;
  return r;
}

SharedSecretRegistration::SharedSecretRegistration(std::string sharedSecret, std::shared_ptr<clocks::Clock> clock)
    : sharedSecret_(std::move(sharedSecret)), clock_(clocks::OrSystem(std::move(clock))) {
  lastSweep_ = clock_->Steady();
}

std::string SharedSecretRegistration::GenerateNonce() {
  std::string nonce = util::RandomString(16);
  std::lock_guard<std::mutex> g(mu_);
  auto now = clock_->Steady();
  if (now - lastSweep_ >= kSweepInterval) {
    lastSweep_ = now;
    // This bounds the size of the map; IsValidMacLogin checks the expiry itself, so an expired
    // nonce still here is refused all the same.
    for (auto it = nonces_.begin(); it != nonces_.end();) it = it->second <= now ? nonces_.erase(it) : std::next(it);
  }
  nonces_[nonce] = now + kNonceLifetime;
  return nonce;
}

Result<bool> SharedSecretRegistration::IsValidMacLogin(const std::string& nonce, const std::string& username,
                                                       const std::string& password, bool isAdmin,
                                                       const std::string& givenMac) {
  if (sharedSecret_.empty()) return NewError("Shared secret registration is disabled");
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = nonces_.find(nonce);
    if (it == nonces_.end() || it->second <= clock_->Steady()) return Errorf("Incorrect or expired nonce: {}", nonce);
  }
  // NUL separates the fields of the MAC input. Were it allowed inside them, name "a\0b" with
  // password "c" and name "a" with password "b\0c" would give the same bytes and so the same MAC.
  if (username.find('\0') != std::string::npos) return NewError("Username contains invalid character");
  if (password.find('\0') != std::string::npos) return NewError("Password contains invalid character");
  std::string input = nonce;
  input.push_back('\0');
  input += username;
  input.push_back('\0');
  input += password;
  input.push_back('\0');
  input += isAdmin ? "admin" : "notadmin";
  std::string expected = crypto::HMACSHA1(sharedSecret_, input);
  // givenMac must be the decoded 20 bytes of the SHA-1 HMAC, not its 40 hex digits; another length
  // is a mismatch, not an error.
  if (givenMac.size() != expected.size()) return false;
  return crypto::ConstantTimeEqual(givenMac, expected);
}

util::JSONResponse handleSharedSecretRegistration(userapi::api::UserInternalAPI* userAPI, SharedSecretRegistration& sr,
                                                  http::Request& req) {
  if (auto tooLarge = httputil::CheckBodySize(req)) return *tooLarge;
  auto ssrr = NewSharedSecretRegistrationRequest(req.body, nullptr);
  if (!ssrr.ok()) return jsonerror::Respond(400, "M_BAD_JSON", "malformed json: " + ssrr.error().Message());
  auto valid = sr.IsValidMacLogin(ssrr->Nonce, ssrr->User, ssrr->Password, ssrr->Admin, ssrr->MacBytes);
  // A disabled secret, an unknown or expired nonce and a NUL in a field all end here as 500; a MAC
  // that merely differs is the 403 below.
  if (!valid.ok()) return util::JSONResponse{500, util::MessageBody(valid.error().Message()), {}};
  if (!*valid) return jsonerror::Respond(403, "M_FORBIDDEN", "bad mac");
  std::string username = ssrr->User;
  // Lower-casing must follow the MAC check, since the MAC covers the name as sent: a request
  // signed for "Alice" registers "alice".
  std::transform(username.begin(), username.end(), username.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto bad = validateUsername(username)) return *bad;
  if (auto bad = validatePassword(ssrr->Password)) return *bad;
  return completeRegistration(req.ctx, userAPI, username, ssrr->Password, "", req.remote_addr,
                              req.headers.Get("User-Agent"), false, username,
                              std::string("shared_secret_registration"));
}

}  // namespace korvalin::clientapi::routing
