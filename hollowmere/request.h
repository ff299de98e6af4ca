#pragma once
// Federation requests: the outgoing ones this server signs with its key,
// and the check every incoming signed request passes before a handler sees
// it.

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollowmere/identifiers.h"
#include "hollowmere/signing.h"
#include "internal/http/message.h"
#include "util/json.h"

namespace hollowmere {

// A server-server request: built and signed here to be sent, or the
// verified form of one received.
class FederationRequest {
 public:
  // content: the raw JSON body, empty for none.
  FederationRequest(std::string method, hollowmere::ServerName origin, hollowmere::ServerName destination,
                    std::string requestURI, std::string content = {});

  const std::string& Method() const { return method_; }
  // The calling server (from the X-Matrix authorisation when received).
  const hollowmere::ServerName& Origin() const { return origin_; }
  const hollowmere::ServerName& Destination() const { return destination_; }
  // The request target: path and query, still percent-encoded.
  const std::string& RequestURI() const { return requestURI_; }
  // The raw JSON body; empty when the request has none.
  const std::string& Content() const { return content_; }

  // Sets the JSON body.
  Error SetContent(const boost::json::value& content);
  // Adds an X-Matrix authorisation signed with the key.
  Error Sign(std::string_view serverName, std::string_view keyID, std::string_view privateKey);
  // The HTTP request for "matrix://<destination><uri>", with the
  // authorisation headers and, with a body, "Content-Type: application/json".
  korvalin::http::Request HTTPRequest() const;

 private:
  std::string method_;
  hollowmere::ServerName origin_;
  hollowmere::ServerName destination_;
  std::string requestURI_;
  std::string content_;
  std::vector<std::string> authorization_;
};

struct VerifyHTTPRequestResult {
  // Present when the request verified.
  std::optional<hollowmere::FederationRequest> FederationRequest;
  // The answer to send when it did not; 200 with no body otherwise.
  korvalin::util::JSONResponse Response;
};

// Checks the X-Matrix authorisation of an incoming request against the key
// ring, with `now` as the time the key must be valid at and destination as
// this server's name. Refusals, each logged with the field "error":
//   400 {"message":"Bad Request"}: a non-empty body that is not
//       "application/json" or not UTF-8, a malformed X-Matrix header, or
//       X-Matrix headers naming different origins;
//   400 {"message":"Invalid JSON"}: a body that is not JSON;
//   401 {"message":"Missing \"Authorization: X-Matrix ...\" HTTP header"};
//   400 {"message":"Invalid server name for Origin"};
//   500 {"message":"Error authenticating request"}: the key ring failed;
//   401 {"message":"Invalid request signature"}, also for a header naming
//       another destination.
VerifyHTTPRequestResult VerifyHTTPRequest(korvalin::http::Request& req, std::chrono::system_clock::time_point now,
                                          const hollowmere::ServerName& destination, JSONVerifier& keys);

// Whether name is a server name: a DNS name, an IPv4 address or a bracketed
// IPv6 address, optionally followed by ":" and a port.
bool IsValidServerName(std::string_view name);

}  // namespace hollowmere
