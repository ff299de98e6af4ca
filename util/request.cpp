/*
 * Checks and parses a JSON request body in a fixed order: size, UTF-8, syntax, then the caller's
 * decode. The first failure decides the answer.
 */
#include "util/request.h"

#include "util/jsonerror.h"

namespace korvalin::util {

namespace {

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 41 = 233, U+00E9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, which is
    // below 0x80 and so too small for two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

util::JSONResponse BodyTooLarge() { return jsonerror::Respond(413, "M_TOO_LARGE", "The request body is too large"); }

std::optional<util::JSONResponse> CheckBodySize(const http::Request& req, size_t max) {
  // A body of exactly max bytes passes.
  if (req.body.size() > max) return BodyTooLarge();
  return std::nullopt;
}

std::optional<util::JSONResponse> UnmarshalJSONRequest(const http::Request& req,
                                                       const std::function<Error(const boost::json::value&)>& decode) {
  if (auto tooLarge = CheckBodySize(req)) return tooLarge;
  if (!ValidUTF8(req.body)) return jsonerror::Respond(400, "M_NOT_JSON", "Body contains invalid UTF-8");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(req.body, ec);
  Error err;
  if (ec) {
    err = NewError(req.body.empty() ? std::string("unexpected end of JSON input") : ec.message());
  } else {
    // Reached only with a parsed value. The message of an error returned here becomes part of the
    // client's answer.
    err = decode(v);
  }
  if (err) {
    return jsonerror::Respond(400, "M_BAD_JSON",
                              "The request body could not be decoded into valid JSON. " + err.Message());
  }
  return std::nullopt;
}

}  // namespace korvalin::util
