#pragma once
// The client of Matrix identity servers: e-mail validation sessions, 3PID
// lookups and bindings, and the identity-server side of invites by
// third-party identifier. Only servers in the trusted list are contacted.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clientapi/userutil/accounts.h"
#include "internal/clock.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/client.h"
#include "internal/httputil/interfaces.h"
#include "setup/config/config.h"

namespace korvalin::clientapi::threepid {

// "'address', 'id_server' and 'medium' must all be supplied"
extern const Error& ErrMissingParameter;
// "untrusted server"
extern const Error& ErrNotTrusted;

// Time-out of each identity-server request.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Lookups whose validity window misses the current time are repeated at
// most this many times.
inline constexpr int kMaxLookupAttempts = 3;

struct MembershipRequest {
  std::string UserID;  // "user_id"
  std::string Reason;
  std::string IDServer;  // "id_server"
  std::string Medium;
  std::string Address;
};

struct Credentials {
  std::string SID;       // "sid"
  std::string IDServer;  // "id_server"
  std::string Secret;    // "client_secret"
};

struct EmailAssociationRequest {
  std::string IDServer;  // "id_server"
  std::string Secret;    // "client_secret"
  std::string Email;
  int64_t SendAttempt = 0;  // "send_attempt"
};

struct EmailAssociationCheckRequest {
  Credentials Creds;  // "threePidCreds"
  bool Bind = false;
};

struct PublicKeyEntry {
  std::string PublicKey;       // "public_key", unpadded base64
  std::string KeyValidityURL;  // "key_validity_url"
};

struct idServerStoreInviteResponse {
  std::string PublicKey;  // "public_key"
  std::string Token;
  std::string DisplayName;                 // "display_name"
  std::vector<PublicKeyEntry> PublicKeys;  // "public_keys"
};

// The outgoing client for identity servers, with kRequestTimeout.
http::Client* DefaultClient();

// The identity-server operations, over client (DefaultClient() when null).
class IdentityClient {
 public:
  IdentityClient(const config::ClientAPI* cfg, http::Client* client = nullptr,
                 std::shared_ptr<clocks::Clock> clock = nullptr);

  Result<std::string> CreateSession(Context ctx, const EmailAssociationRequest& req);
  struct Association {
    bool verified = false;
    std::string address, medium;
  };
  Result<Association> CheckAssociation(Context ctx, const Credentials& creds);
  Error PublishAssociation(const Credentials& creds, const std::string& userID);

  // The identity server's answer for an invite by third-party identifier:
  // a Matrix user ID (mxid) or the stored invite.
  struct QueryResult {
    std::string MXID;
    idServerStoreInviteResponse StoredInvite;
  };
  Result<QueryResult> queryIDServer(Context ctx, userutil::AccountDatabase* accountDB, const std::string& inviterUserID,
                                    const MembershipRequest& body, const std::string& roomID);

  // "https://" + server + "/_matrix/identity/api/v1/pubkey/isvalid"
  static std::string KeyValidityURL(const std::string& server);

 private:
  Error isTrusted(const std::string& server) const;
  Result<http::Response> Send(Context ctx, const std::string& method, const std::string& server,
                              const std::string& pathAndQuery, const std::map<std::string, std::string>* form);
  Error checkIDServerSignatures(Context ctx, const std::string& server, const boost::json::object& lookup);

  const config::ClientAPI* cfg_;
  http::Client* client_;
  std::shared_ptr<clocks::Clock> clock_;
};

// Sends the "m.room.third_party_invite" state event (state key = token,
// content as given) into the room for the inviter; the room server's
// building and input path.
using ThirdPartyInviteSender =
    std::function<Error(Context ctx, const ::korvalin::httputil::Device& inviter, const std::string& roomID,
                        const std::string& stateKey, const boost::json::value& content)>;

// false with body.UserID set: invite that user; true: the third-party
// invite event was sent; false with body unchanged: no identifier named.
Result<bool> CheckAndProcessInvite(Context ctx, const ::korvalin::httputil::Device& device, MembershipRequest& body,
                                   IdentityClient& ids, userutil::AccountDatabase* accountDB, const std::string& roomID,
                                   const ThirdPartyInviteSender& send);

}  // namespace korvalin::clientapi::threepid
