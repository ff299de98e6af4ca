#pragma once
// The "m.login.password" stage and the login records it reads.

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "internal/context.h"
#include "internal/errors.h"
#include "setup/config/config.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::clientapi::auth {

struct LoginIdentifier {
  std::string Type;  // "type"
  std::string User;  // "user"
  std::string Medium;
  std::string Address;
};

// The body of a password login, or of one authentication stage.
struct Login {
  std::string Type;
  LoginIdentifier Identifier;
  std::string User;
  std::string Medium;
  std::string Address;
  std::optional<std::string> InitialDisplayName;  // "initial_device_display_name"
  std::optional<std::string> DeviceID;            // "device_id"

  // identifier.user for an "m.id.user" identifier, else the top-level user.
  std::string Username() const;
  // (medium, address), or empty.
  std::pair<std::string, std::string> ThirdPartyID() const;
};

struct PasswordRequest {
  auth::Login Login;
  std::string Password;
};

// Reads the keys of Login (and "password") from a JSON object.
Error DecodeLogin(const boost::json::value& v, Login* out);
Error DecodePasswordRequest(const boost::json::value& v, PasswordRequest* out);

// A stage of user-interactive authentication.
class Type {
 public:
  virtual ~Type() = default;
  // The login the stage proved, or the answer to send.
  virtual std::variant<auth::Login, util::JSONResponse> Login(Context ctx, const boost::json::value& req) = 0;
  virtual std::string Name() const = 0;
  // The decoding error of req as this stage's request, if any.
  virtual Error DecodeRequest(const boost::json::value& req) const = 0;
};

using GetAccountByPasswordFunc =
    std::function<Result<userapi::api::Account>(Context, const std::string& localpart, const std::string& pw)>;

class LoginTypePassword final : public Type {
 public:
  LoginTypePassword(GetAccountByPasswordFunc getAccountByPassword, const config::ClientAPI* cfg)
      : GetAccountByPassword(std::move(getAccountByPassword)), Config(cfg) {}

  std::string Name() const override { return "m.login.password"; }
  Error DecodeRequest(const boost::json::value& req) const override {
    PasswordRequest r;
    return DecodePasswordRequest(req, &r);
  }
  // req: a decoded PasswordRequest's JSON.
  std::variant<auth::Login, util::JSONResponse> Login(Context ctx, const boost::json::value& req) override;
  std::variant<auth::Login, util::JSONResponse> LoginWith(Context ctx, const PasswordRequest& r);

  GetAccountByPasswordFunc GetAccountByPassword;
  const config::ClientAPI* Config;
};

}  // namespace korvalin::clientapi::auth
