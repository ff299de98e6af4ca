/*
 * Talks to identity servers over HTTPS and turns their JSON answers into results or errors. Each
 * public operation first passes its server through isTrusted and then uses Send, which does no
 * trust check of its own. For an invite by address, CheckAndProcessInvite calls queryIDServer,
 * which yields either a signed Matrix user ID or an invite stored at the identity server. In the
 * first case the caller goes on with a normal invite; in the second, a room event carrying the
 * stored token is sent.
 */
#include "clientapi/threepid/threepid.h"

#include "clientapi/httputil/httputil.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/signing.h"
#include "internal/crypto.h"

namespace korvalin::clientapi::threepid {

// Allocated once and never deleted, so the reference stays valid even while other static objects
// are destroyed at exit.
const Error& ErrMissingParameter = *new Error(NewError("'address', 'id_server' and 'medium' must all be supplied"));
const Error& ErrNotTrusted = *new Error(NewError("untrusted server"));

namespace {

// Uses the error-code form of parse, so malformed JSON becomes an Error instead of an exception.
// The HTTP status is left to the caller.
Result<boost::json::value> ParseBody(const http::Response& res) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(res.body, ec);
  if (ec) return NewError(ec.message());
  return v;
}

// A missing key, a value that is not a string and a parent that is not an object all give "", so
// {"sid":5} reads like {}. Callers treat empty as absent.
std::string Text(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

}  // namespace

// Built on the first call and shared from then on; callers must not delete it.
http::Client* DefaultClient() {
  static http::Client client([] {
    http::ClientOptions o;
    o.timeout = kRequestTimeout;
    return o;
  }());
  return &client;
}

// Both cfg and client are borrowed and must outlive this object.
IdentityClient::IdentityClient(const config::ClientAPI* cfg, http::Client* client, std::shared_ptr<clocks::Clock> clock)
    : cfg_(cfg), client_(client ? client : DefaultClient()), clock_(clocks::OrSystem(std::move(clock))) {}

std::string IdentityClient::KeyValidityURL(const std::string& server) {
  return "https://" + server + "/_matrix/identity/api/v1/pubkey/isvalid";
}

// The match is exact, including case and port: a list with "id.example" does not admit
// "id.example:8090". An empty list admits no server.
Error IdentityClient::isTrusted(const std::string& server) const {
  for (const auto& s : cfg_->Matrix->TrustedIDServers) {
    if (s == server) return {};
  }
  return ErrNotTrusted;
}

// Puts pathAndQuery into the URL as it stands, so callers escape their values first. A null form
// sends no body. A non-200 status is not an error here; callers decide what it means.
Result<http::Response> IdentityClient::Send(Context ctx, const std::string& method, const std::string& server,
                                            const std::string& pathAndQuery,
                                            const std::map<std::string, std::string>* form) {
  http::Request req;
  req.method = method;
  req.target = "https://" + server + "/_matrix/identity/api/v1/" + pathAndQuery;
  if (form) {
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    std::string body;
    // Escaping keeps a '&' or '=' inside a value from being read as a separator.
    for (const auto& [k, v] : *form) {  // std::map: sorted keys
      if (!body.empty()) body += '&';
      body += http::QueryEscape(k) + "=" + http::QueryEscape(v);
    }
    req.body = std::move(body);
  }
  Context c = ctx;
  CancelFunc cancel;
  std::tie(c, cancel) = WithTimeout(ctx, kRequestTimeout);
  auto res = client_->Do(c, req);
  // Releases the timeout once Do has returned; called any earlier, it would abort the request.
  cancel();
  return res;
}

// Returns the session ID, which is empty if a 200 answer carries no string "sid".
Result<std::string> IdentityClient::CreateSession(Context ctx, const EmailAssociationRequest& r) {
  KV_TRY(isTrusted(r.IDServer));
  std::map<std::string, std::string> form{
      {"client_secret", r.Secret}, {"email", r.Email}, {"send_attempt", std::to_string(r.SendAttempt)}};
  KV_ASSIGN_OR_RETURN(auto res, Send(ctx, "POST", r.IDServer, "validate/email/requestToken", &form));
  if (res.status != 200) return Errorf("Could not create a session on the server {}", r.IDServer);
  KV_ASSIGN_OR_RETURN(auto v, ParseBody(res));
  return Text(v, "sid");
}

Result<IdentityClient::Association> IdentityClient::CheckAssociation(Context ctx, const Credentials& creds) {
  KV_TRY(isTrusted(creds.IDServer));
  KV_ASSIGN_OR_RETURN(auto res, Send(ctx, "GET", creds.IDServer,
                                     "3pid/getValidated3pid?sid=" + http::QueryEscape(creds.SID) +
                                         "&client_secret=" + http::QueryEscape(creds.Secret),
                                     nullptr));
  KV_ASSIGN_OR_RETURN(auto v, ParseBody(res));
  std::string errcode = Text(v, "errcode");
  // A session the user has not confirmed yet is a normal result with verified false. Any other
  // errcode becomes an error with the server's message.
  if (errcode == "M_SESSION_NOT_VALIDATED") return Association{};
  if (!errcode.empty()) return NewError(Text(v, "error"));
  return Association{true, Text(v, "address"), Text(v, "medium")};
}

Error IdentityClient::PublishAssociation(const Credentials& creds, const std::string& userID) {
  KV_TRY(isTrusted(creds.IDServer));
  std::map<std::string, std::string> form{{"sid", creds.SID}, {"client_secret", creds.Secret}, {"mxid", userID}};
  // Uses a background context, so the publication is not cut short when a caller's request is
  // cancelled; the timeout in Send still applies.
  KV_ASSIGN_OR_RETURN(auto res, Send(Context::Background(), "POST", creds.IDServer, "3pid/bind", &form));
  if (res.status != 200) return Errorf("Could not publish the association on the server {}", creds.IDServer);
  return {};
}

// Each signature the server made must verify, and one failure rejects the answer. Signatures by
// other servers are ignored. Each key is fetched from the same server, at the cost of one request
// per signature.
Error IdentityClient::checkIDServerSignatures(Context ctx, const std::string& server,
                                              const boost::json::object& lookup) {
  const boost::json::value* sigs = lookup.if_contains("signatures");
  const boost::json::value* mine = sigs && sigs->is_object() ? sigs->as_object().if_contains(server) : nullptr;
  // An empty signature object must be refused here, because the loop below would run zero times
  // and accept the answer.
  if (!mine || !mine->is_object() || mine->as_object().empty()) return NewError("No signature for domain " + server);
  // Checked over the object as received, so fields we do not read still
  // count as signed.
  std::string signedJSON = boost::json::serialize(lookup);
  for (const auto& kv : mine->as_object()) {
    std::string keyID(kv.key());
    KV_ASSIGN_OR_RETURN(auto res, Send(ctx, "GET", server, "pubkey/" + http::PathEscape(keyID), nullptr));
    if (res.status != 200) return Errorf("Couldn't retrieve key {} from server {}", keyID, server);
    KV_ASSIGN_OR_RETURN(auto v, ParseBody(res));
    auto pub = crypto::Base64Decode(Text(v, "public_key"));
    if (!pub) return Errorf("Couldn't retrieve key {} from server {}", keyID, server);
    KV_TRY(hollowmere::VerifyJSON(server, keyID, *pub, signedJSON));
  }
  return {};
}

// The result holds either MXID or StoredInvite; an empty MXID tells the caller that the invite was
// stored.
Result<IdentityClient::QueryResult> IdentityClient::queryIDServer(Context ctx, userutil::AccountDatabase* accountDB,
                                                                  const std::string& inviterUserID,
                                                                  const MembershipRequest& body,
                                                                  const std::string& roomID) {
  KV_TRY(isTrusted(body.IDServer));
  // Only an answer outside its validity window leads to another round; every other outcome returns
  // at once.
  for (int attempt = 0; attempt < kMaxLookupAttempts; ++attempt) {
    KV_ASSIGN_OR_RETURN(auto res, Send(ctx, "GET", body.IDServer,
                                       "lookup?medium=" + http::QueryEscape(body.Medium) +
                                           "&address=" + http::QueryEscape(body.Address),
                                       nullptr));
    if (res.status != 200) {
      return Errorf("Failed to ask {} to store an invite for {}", body.IDServer, body.Address);
    }
    KV_ASSIGN_OR_RETURN(auto v, ParseBody(res));
    if (!v.is_object()) return NewError("json: cannot decode the lookup answer into an object");
    const auto& lookup = v.as_object();
    std::string mxid = Text(v, "mxid");
    // No user is bound to the address, so the identity server is asked to keep the invite for
    // later.
    if (mxid.empty()) {
      std::string displayName;
      auto split = hollowmere::SplitID('@', inviterUserID);
      if (!split.ok()) return split.error();
      // Only users of this server have a profile in accountDB. For an inviter from elsewhere the
      // display name is sent empty.
      if (split->server == cfg_->Matrix->ServerName) {
        KV_ASSIGN_OR_RETURN(auto profile, accountDB->GetProfileByLocalpart(ctx, split->localpart));
        displayName = profile.DisplayName;
      }
      std::map<std::string, std::string> form{{"medium", body.Medium},
                                              {"address", body.Address},
                                              {"room_id", roomID},
                                              {"sender", inviterUserID},
                                              {"sender_display_name", displayName}};
      KV_ASSIGN_OR_RETURN(auto stored, Send(ctx, "POST", body.IDServer, "store-invite", &form));
      if (stored.status != 200) {
        return Errorf("Identity server {} responded with a {} error code", body.IDServer, stored.status);
      }
      KV_ASSIGN_OR_RETURN(auto sv, ParseBody(stored));
      QueryResult out;
      out.StoredInvite.PublicKey = Text(sv, "public_key");
      out.StoredInvite.Token = Text(sv, "token");
      out.StoredInvite.DisplayName = Text(sv, "display_name");
      if (sv.is_object()) {
        // A missing or malformed key list is tolerated and leaves PublicKeys empty.
        if (const auto* keys = sv.as_object().if_contains("public_keys"); keys && keys->is_array()) {
          for (const auto& k : keys->as_array()) {
            out.StoredInvite.PublicKeys.push_back({Text(k, "public_key"), Text(k, "key_validity_url")});
          }
        }
      }
      return out;
    }
    // A missing or non-integer time counts as 0, so an answer without "not_after" is seen as
    // expired.
    auto num = [&](std::string_view key) -> int64_t {
      const auto* m = lookup.if_contains(key);
      return m && m->is_int64() ? m->as_int64() : 0;
    };
    int64_t now = clock_->NowMillis();
    // Both ends are inclusive: with a window of 1000 to 2000, a time of 2000 passes and 2001
    // causes a new lookup. Testing this before the signatures saves key requests for an expired
    // answer.
    if (now < num("not_before") || now > num("not_after")) continue;
    KV_TRY(checkIDServerSignatures(ctx, body.IDServer, lookup));
    return QueryResult{mxid, {}};
  }
  return Errorf("Identity server {} gave no lookup answer valid now", body.IDServer);
}

// Naming none of the three fields means an ordinary invite, while naming only some is an error.
// The first test must come before the second, or an invite by user ID would fail with
// ErrMissingParameter.
Result<bool> CheckAndProcessInvite(Context ctx, const ::korvalin::httputil::Device& device, MembershipRequest& body,
                                   IdentityClient& ids, userutil::AccountDatabase* accountDB, const std::string& roomID,
                                   const ThirdPartyInviteSender& send) {
  if (body.Address.empty() && body.IDServer.empty() && body.Medium.empty()) return false;
  if (body.Address.empty() || body.IDServer.empty() || body.Medium.empty()) return ErrMissingParameter;
  KV_ASSIGN_OR_RETURN(auto res, ids.queryIDServer(ctx, accountDB, device.UserID, body, roomID));
  if (!res.MXID.empty()) {
    // Replaces any user ID in the request, so the caller's normal invite path continues with the
    // one found.
    body.UserID = res.MXID;
    return false;
  }
  boost::json::array keys;
  for (const auto& k : res.StoredInvite.PublicKeys) {
    keys.push_back(boost::json::object{{"public_key", k.PublicKey}, {"key_validity_url", k.KeyValidityURL}});
  }
  boost::json::object content{{"display_name", res.StoredInvite.DisplayName},
                              {"key_validity_url", IdentityClient::KeyValidityURL(body.IDServer)},
                              {"public_key", res.StoredInvite.PublicKey},
                              {"public_keys", std::move(keys)}};
  // The token becomes the state key, so invites with different tokens in one room do not overwrite
  // each other. If sending fails, the error is returned although the identity server has already
  // stored the invite.
  KV_TRY(send(ctx, device, roomID, res.StoredInvite.Token, content));
  return true;
}

}  // namespace korvalin::clientapi::threepid
