#pragma once
// HTTP requests and responses as the router and handlers see them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::http {

class BodyReader;  // internal/http/body.h
template <class T>
class Later;  // internal/http/later.h

// Header fields, case-insensitive by name, keeping order and repeats.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // Room for n fields, so that adding that many makes no new allocation.
  void Reserve(size_t n) { fields_.reserve(n); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;     // "GET"
  std::string target;     // as received: "/_matrix/client/r0/rooms/%21a%3Ab/state?x=1"
  std::string path;       // the target's path, still percent-encoded
  std::string raw_query;  // after '?', still encoded; "" when none
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port", or the overlay peer
  std::string host;         // the Host header
  bool tls = false;
  // Cancelled when the client goes away or the server shuts down.
  Context ctx = Context::Background();
  // Path variables from the router, still percent-encoded.
  std::map<std::string, std::string> vars;
  // Routes that stream their body (Route::StreamBody): the body, unread,
  // valid while the handler runs; `body` stays empty. Null elsewhere and
  // when the request has no body.
  BodyReader* body_reader = nullptr;
  // The server takes a late answer (Response::later): the connection's
  // thread goes on with others while the request waits.
  bool suspendable = false;

  // Decoded query parameters (form rules: '+' is a space).
  std::optional<std::string> QueryParam(std::string_view name) const;
  std::vector<std::string> QueryParams(std::string_view name) const;
  std::multimap<std::string, std::string> Query() const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is read from here instead of `body`. The server
  // sends exactly body_stream_length bytes as the Content-Length; the
  // client's DoStream gives the declared length, or -1 when none was.
  std::shared_ptr<BodyReader> body_stream = nullptr;
  int64_t body_stream_length = 0;
  // When set, the answer comes later, through this (only to a request that
  // is suspendable); the rest of this response is ignored. Whoever hands
  // one out completes it, also when the request's context ends.
  std::shared_ptr<Later<Response>> later = nullptr;
};

// Percent-decoding. PathUnescape leaves '+' alone; QueryUnescape turns it
// into a space. Both fail on a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes everything but unreserved characters (RFC 3986); QueryEscape
// writes a space as '+'.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// PathUnescape with the failure as an error naming the bad escape:
// invalid URL escape "%zz".
Result<std::string> PathUnescapeOrError(std::string_view s);

// The standard reason phrase ("OK", "Not Found"), or "" when unknown.
std::string_view StatusText(int status);

// The HTTP/1.1 wire form of a request or response ("GET /x HTTP/1.1\r\n…"),
// with the body when body is true. For trace logs; redact before dumping.
std::string DumpRequest(const Request& req, bool body = true);
std::string DumpResponse(const Response& res, bool body = true);

}  // namespace korvalin::http
