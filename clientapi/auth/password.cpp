/*
 * Decodes a login body into a Login record and checks its password through the injected account
 * lookup. A request passes from DecodePasswordRequest to LoginWith, which picks the username,
 * reduces it to a localpart of this server and then asks for the account. The result is either the
 * login or the finished error answer.
 */
#include "clientapi/auth/password.h"

#include "clientapi/httputil/httputil.h"
#include "clientapi/userutil/userutil.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::auth {

// An "m.id.user" identifier wins even when its user is empty; the top-level user is then ignored
// and LoginWith answers 401.
std::string Login::Username() const {
  if (Identifier.Type == "m.id.user") return Identifier.User;
  return User;
}

// Without a third-party identifier only a top-level medium of "email" is recognised; another
// medium gives two empty strings.
std::pair<std::string, std::string> Login::ThirdPartyID() const {
  if (Identifier.Type == "m.id.thirdparty") return {Identifier.Medium, Identifier.Address};
  if (Medium == "email") return {"email", Address};
  return {};
}

Error DecodeLogin(const boost::json::value& v, Login* out) {
  httputil::ObjectReader r(v);
  r.String("type", &out->Type)
      .Object("identifier",
              [&](const boost::json::value& id) {
                httputil::ObjectReader ir(id);
                ir.String("type", &out->Identifier.Type)
                    .String("user", &out->Identifier.User)
                    .String("medium", &out->Identifier.Medium)
                    .String("address", &out->Identifier.Address);
                // Handing the inner reader's error back lets a bad member inside identifier fail
                // the whole decoding.
                return ir.Err();
              })
      .String("user", &out->User)
      .String("medium", &out->Medium)
      .String("address", &out->Address)
      .String("initial_device_display_name", &out->InitialDisplayName)
      .String("device_id", &out->DeviceID);
  return r.Err();
}

// Reads the same object twice, so the password lands beside the Login and is not part of what
// LoginWith returns.
Error DecodePasswordRequest(const boost::json::value& v, PasswordRequest* out) {
  KV_TRY(DecodeLogin(v, &out->Login));
  httputil::ObjectReader r(v);
  r.String("password", &out->Password);
  return r.Err();
}

std::variant<Login, util::JSONResponse> LoginTypePassword::Login(Context ctx, const boost::json::value& req) {
  PasswordRequest r;
  if (Error err = DecodePasswordRequest(req, &r)) {
    return jsonerror::Respond(400, "M_BAD_JSON",
                              "The request body could not be decoded into valid JSON. " + err.Message());
  }
  return LoginWith(ctx, r);
}

std::variant<Login, util::JSONResponse> LoginTypePassword::LoginWith(Context ctx, const PasswordRequest& r) {
  std::string username = r.Login.Username();
  if (username.empty()) return jsonerror::Respond(401, "M_BAD_JSON", "'user' must be supplied.");
  auto localpart = userutil::ParseUsernameParam(username, Config->Matrix->ServerName);
  if (!localpart.ok()) return jsonerror::Respond(401, "M_INVALID_USERNAME", localpart.error().Message());
  auto account = GetAccountByPassword(ctx, *localpart, r.Password);
  if (!account.ok()) {
    // A lookup error gets this one text, so the client cannot tell a missing account from a wrong
    // password.
    return jsonerror::Respond(403, "M_FORBIDDEN", "username or password was incorrect, or the account does not exist");
  }
  // The username is still as the client wrote it, possibly a full user ID, so a caller comparing
  // accounts must parse it again.
  return r.Login;
}

}  // namespace korvalin::clientapi::auth
