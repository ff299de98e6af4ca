/*
 * Helpers shared by the inbound federation handlers: decoding a request body, checking an event's
 * signature and finding a user's server. The first two hand back a ready JSONResponse on failure,
 * which a handler can return as it is.
 */
#include <fmt/format.h>

#include "federationapi/routing/handlers.h"
#include "federationapi/routing/jsonread.h"
#include "federationapi/routing/responses.h"
#include "hollowmere/canonicaljson.h"
#include "internal/log.h"

namespace korvalin::federationapi::routing {

// Allocated once and never freed, so these references stay valid even while other statics are
// destroyed at exit.
const Error& errNotLocalUser = *new Error(NewError("the user is not from this server"));
const Error& errNotInRoom = *new Error(NewError("the server isn't currently in the room"));

namespace {

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool validUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    // Lead bytes 0xC0 and 0xC1 get length 0, since they could only start overlong forms. The size
    // check comes before any continuation byte is read.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > text.size()) return false;
    // The mask keeps the lead byte's payload bits. For E2 82 AC, len is 3 and cp goes 2, 130,
    // 8364, which is U+20AC.
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::variant<boost::json::value, util::JSONResponse> unmarshalJSONRequest(const std::string& body) {
  // Checked before parsing, so bad encoding gets its own NotJSON answer instead of a parse error.
  if (!validUTF8(body)) return NotJSON("Body contains invalid UTF-8");
  auto v = parseJSON(body);
  if (!v.ok()) return BadJSON("The request body could not be decoded into valid JSON. " + v.error().Message());
  return std::move(*v);
}

std::optional<util::JSONResponse> checkEventSignature(Context ctx, hollowmere::JSONVerifier& keys,
                                                      const hollowmere::Event& event,
                                                      const hollowmere::ServerName& server,
                                                      const std::function<std::string(const Error&)>& refusal) {
  hollowmere::VerifyJSONRequest req;
  req.ServerName = server;
  req.AtTS = event.OriginServerTS();
  // Matrix signatures cover the redacted event, so the full JSON would not verify.
  req.Message = event.Redact().JSON();
  req.StrictValidityChecking = true;
  auto results = keys.VerifyJSONs(ctx, {req});
  // A failed check is a 500; only a signature found bad becomes the 403 worded by refusal.
  if (!results.ok()) return InternalServerError(ctx, "keys.VerifyJSONs failed", results.error());
  if (results->empty()) return InternalServerError(ctx, "keys.VerifyJSONs failed", NewError("no result"));
  if (Error err = results->front().Error) return Forbidden(refusal(err));
  return std::nullopt;
}

// Gives nullopt when userID is not a well-formed "@" identifier.
std::optional<hollowmere::ServerName> userServer(const std::string& userID) {
  auto split = hollowmere::SplitID('@', userID);
  if (!split.ok()) return std::nullopt;
  return split->server;
}

}  // namespace korvalin::federationapi::routing
