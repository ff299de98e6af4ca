/*
 * Builds and signs outgoing federation requests, and checks incoming ones against a key ring. Both
 * directions meet in XMatrixSignedObject: the sender signs that object, and the receiver rebuilds
 * it from the HTTP request, so method, target, names and body must agree on both sides. An
 * outgoing request gets its content first, then its signatures, then becomes an HTTP request. An
 * incoming one passes the checks on its form before the key ring is asked, and the first failed
 * check decides the answer.
 */
#include "hollowmere/request.h"

#include <fmt/format.h>

#include <cctype>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/xmatrix.h"
#include "internal/goformat.h"
#include "internal/log.h"

namespace hollowmere {

namespace {

using korvalin::NewError;
using korvalin::util::JSONResponse;

// The caller gets the short message; the detail in err goes to the log.
JSONResponse Refuse(const korvalin::http::Request& req, int code, const char* message, const Error& err) {
  korvalin::util::GetLogger(req.ctx).WithError(err).Warn(fmt::format("Federation request refused: {}", message));
  return JSONResponse{code, korvalin::util::MessageBody(message), {}};
}

// Decodes each sequence to its code point, since correct lead and continuation bits alone do not
// make valid UTF-8. An empty string passes.
bool IsUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A continuation byte in lead position, or a byte from 0xF8 up, starts no sequence.
      return false;
    }
    for (size_t k = 1; k <= n; k++) {
      // A sequence cut off by the end of the text is refused before the missing byte is read.
      if (i + k >= s.size()) return false;
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      // For example C0 80 decodes to 0, which fits in one byte, and ED A0 80 to the surrogate
      // 0xD800.
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool IsJSONContentType(std::string_view v) {
  size_t semi = v.find(';');
  // Without a semicolon, find gives npos and substr keeps the whole value.
  std::string_view media = v.substr(0, semi);
  while (!media.empty() && std::isspace(static_cast<unsigned char>(media.front()))) media.remove_prefix(1);
  while (!media.empty() && std::isspace(static_cast<unsigned char>(media.back()))) media.remove_suffix(1);
  return korvalin::http::EqualFold(media, "application/json");
}

bool IsXMatrix(std::string_view v) {
  constexpr std::string_view kScheme = "X-Matrix";
  // The strict size comparison guarantees a character after the scheme to look at. A longer scheme
  // name that merely starts with "X-Matrix" does not match.
  return v.size() > kScheme.size() && korvalin::http::EqualFold(v.substr(0, kScheme.size()), kScheme) &&
         (v[kScheme.size()] == ' ' || v[kScheme.size()] == '\t');
}

bool IsDNSName(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  return true;
}

bool IsIPv6Literal(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.size() > 45) return false;
  for (char c : inner) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  }
  return inner.find(':') != std::string_view::npos;
}

}  // namespace

// Splits off the port, then tests the host by its form. A port is one to five digits; its numeric
// value is not looked at.
bool IsValidServerName(std::string_view name) {
  std::string_view host = name;
  if (!name.empty() && name.front() == '[') {
    // Colons inside the brackets belong to the address, so a port is looked for after the closing
    // bracket.
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    host = name.substr(0, close + 1);
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      rest.remove_prefix(1);
      if (rest.empty() || rest.size() > 5) return false;
      for (char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      }
    }
    return IsIPv6Literal(host);
  }
  // "example.org:8448" splits into "example.org" and "8448". An unbracketed "::1" leaves ":" as
  // the host, which IsDNSName refuses.
  size_t colon = name.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = name.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    host = name.substr(0, colon);
  }
  // An IPv4 address is a DNS name by these characters.
  return IsDNSName(host);
}

FederationRequest::FederationRequest(std::string method, hollowmere::ServerName origin,
                                     hollowmere::ServerName destination, std::string requestURI, std::string content)
    : method_(std::move(method)),
      origin_(std::move(origin)),
      destination_(std::move(destination)),
      requestURI_(std::move(requestURI)),
      content_(std::move(content)) {}

// Stores the canonical encoding, and keeps the old content if encoding fails. Call it before Sign:
// signatures already added are not redone and would cover the earlier body.
Error FederationRequest::SetContent(const boost::json::value& content) {
  auto text = EncodeCanonicalJSON(content, false);
  if (!text.ok()) return korvalin::Errorf("FederationRequest.SetContent: {}", text.error());
  content_ = std::move(*text);
  return Error();
}

// Appends one authorisation per call, so a request can carry signatures from several keys. On a
// returned error the list is unchanged.
Error FederationRequest::Sign(std::string_view serverName, std::string_view keyID, std::string_view privateKey) {
  if (serverName != origin_) {
    return NewError(fmt::format("hollowmere: the request is from {}, not {}", origin_, serverName));
  }
  // Stays empty for a request without a body, which is distinct from a body holding an empty
  // object.
  std::optional<boost::json::value> content;
  if (!content_.empty()) {
    JSONParseOptions opts;
    opts.strict_numbers = false;
    auto parsed = ParseJSON(content_, opts);
    if (!parsed.ok()) return korvalin::Errorf("FederationRequest.Sign: {}", parsed.error());
    content = std::move(*parsed);
  }
  boost::json::object obj = XMatrixSignedObject(method_, requestURI_, origin_, destination_, content);
  auto signedJSON = SignJSON(serverName, keyID, privateKey, EncodeJSON(obj));
  if (!signedJSON.ok()) return korvalin::Errorf("FederationRequest.Sign: {}", signedJSON.error());
  auto parsed = boost::json::parse(*signedJSON);
  // SignJSON returns the whole signed object; the header needs just the signature filed under this
  // server and key.
  std::string sig(parsed.at("signatures").at(serverName).at(keyID).as_string());
  authorization_.push_back(FormatXMatrixAuthorization(
      XMatrixAuthorization{std::string(serverName), destination_, std::string(keyID), std::move(sig)}));
  return Error();
}

korvalin::http::Request FederationRequest::HTTPRequest() const {
  korvalin::http::Request req;
  req.method = method_;
  req.target = "matrix://" + destination_ + requestURI_;
  for (const auto& a : authorization_) req.headers.Add("Authorization", a);
  if (!content_.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = content_;
  }
  return req;
}

VerifyHTTPRequestResult VerifyHTTPRequest(korvalin::http::Request& req, std::chrono::system_clock::time_point now,
                                          const hollowmere::ServerName& destination, JSONVerifier& keys) {
  auto refuse = [&](int code, const char* message, const Error& err) {
    return VerifyHTTPRequestResult{std::nullopt, Refuse(req, code, message, err)};
  };
  if (!req.body.empty()) {
    std::string contentType = req.headers.Get("Content-Type");
    if (!IsJSONContentType(contentType)) {
      return refuse(
          400, "Bad Request",
          NewError(fmt::format("the request must be \"application/json\", not {}", korvalin::GoQuote(contentType))));
    }
    // Runs before the JSON parse, so bad bytes are answered with "Bad Request" and not "Invalid
    // JSON".
    if (!IsUTF8(req.body)) return refuse(400, "Bad Request", NewError("the request body is not valid UTF-8"));
  }
  std::vector<XMatrixAuthorization> auths;
  for (const std::string& value : req.headers.Values("Authorization")) {
    // Other schemes are passed over, so a request with just a Bearer header counts as having no
    // authorisation.
    if (!IsXMatrix(value)) continue;
    auto parsed = ParseXMatrixAuthorization(value);
    if (!parsed.ok()) return refuse(400, "Bad Request", parsed.error());
    // Comparing with the first is enough, as every header kept so far has that same origin.
    if (!auths.empty() && auths.front().Origin != parsed->Origin) {
      return refuse(400, "Bad Request",
                    NewError(fmt::format("X-Matrix headers name different origins: {} and {}",
                                         korvalin::GoQuote(auths.front().Origin), korvalin::GoQuote(parsed->Origin))));
    }
    auths.push_back(std::move(*parsed));
  }
  // Parsed before the missing-header check: broken JSON without authorisation is answered 400, not
  // 401.
  std::optional<boost::json::value> content;
  if (!req.body.empty()) {
    JSONParseOptions opts;
    opts.strict_numbers = false;
    auto parsed = ParseJSON(req.body, opts);
    if (!parsed.ok()) return refuse(400, "Invalid JSON", parsed.error());
    content = std::move(*parsed);
  }
  if (auths.empty()) {
    return refuse(401, "Missing \"Authorization: X-Matrix ...\" HTTP header",
                  NewError("no X-Matrix authorization header"));
  }
  const ServerName origin = auths.front().Origin;
  if (!IsValidServerName(origin)) {
    return refuse(400, "Invalid server name for Origin",
                  NewError(fmt::format("invalid origin {}", korvalin::GoQuote(origin))));
  }
  for (const auto& a : auths) {
    // A header may leave the destination out. The signature still binds it, because the object
    // below is built with this server's own name.
    if (!a.Destination.empty() && a.Destination != destination) {
      return refuse(401, "Invalid request signature",
                    NewError(fmt::format("the request is for {}, not {}", korvalin::GoQuote(a.Destination),
                                         korvalin::GoQuote(destination))));
    }
  }
  boost::json::object message = XMatrixSignedObject(req.method, req.target, origin, destination, content);
  boost::json::object sigs;
  // Signatures are filed by key ID, so when an ID repeats, the last one is kept.
  for (const auto& a : auths) sigs[a.Key] = a.Sig;
  message["signatures"] = boost::json::object{{origin, std::move(sigs)}};
  auto messageText = EncodeCanonicalJSON(message, false);
  if (!messageText.ok()) return refuse(400, "Invalid JSON", messageText.error());

  VerifyJSONRequest check{origin, AsTimestamp(now), std::move(*messageText), true};
  // An error here means the check could not be made, hence 500; a signature that fails arrives in
  // the result and gives 401.
  auto results = keys.VerifyJSONs(req.ctx, {check});
  if (!results.ok()) return refuse(500, "Error authenticating request", results.error());
  // Guards the access to the first result below.
  if (results->size() != 1) {
    return refuse(500, "Error authenticating request", NewError("the key ring gave no result"));
  }
  if (Error err = (*results)[0].Error) return refuse(401, "Invalid request signature", err);
  // Carries the body as received. The authorisation headers are not copied, so the result would
  // need signing before being sent on.
  return VerifyHTTPRequestResult{FederationRequest(req.method, origin, destination, req.target, req.body),
                                 JSONResponse{200, {}, {}}};
}

}  // namespace hollowmere
