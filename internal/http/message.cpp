/*
 * Implements the header list, percent-coding, query lookup, reason phrases and text dumps behind
 * the request and response types. Path and query coding share one Escape and one Unescape, which
 * differ only in a flag for '+' and space. Query lookups walk raw_query afresh on each call and
 * keep nothing, so a change to raw_query shows at once. Headers are a plain vector searched from
 * the front with EqualFold, which is how order and repeats survive.
 */
#include "internal/http/message.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/goformat.h"

namespace korvalin::http {

namespace {

// Folds ASCII letters only and ignores the locale; other bytes, such as those of UTF-8 text, must
// match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives 0 to 15, or -1 for anything that is not a hex digit, which Unescape takes as a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Decodes %XX escapes; on a bad escape returns it in *bad.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space, std::string* bad) {
  std::string out;
  // Decoding never lengthens the text, so this one allocation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // A digit beyond the end counts as a bad one, so "%" and "%2" fail without reading past the
      // input.
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // substr stops at the end of the input, so a cut-off escape is reported as it stands:
        // "ab%2" gives "%2".
        if (bad) *bad = std::string(s.substr(i, 3));
        return std::nullopt;
      }
      // For "%2F" this is 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Together with the loop's own step this passes the whole escape, so decoded text is not
      // decoded again: "%2541" becomes "%41", not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Escape(std::string_view s, bool space_as_plus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // The bytes must be unsigned: as a negative char, a byte above 127 would give a negative index
  // into kHex. 0xC3 splits into 12 and 3 and is written "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// A missing field and an empty one look the same here; Find tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string name, std::string value) {
  // Must come before the move below, which empties name. The new field goes to the end: setting
  // X-A in the list X-A, B, x-a leaves B, X-A.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

namespace {

// Calls fn(key, value) for each well-formed pair of a query, in order,
// until it returns false; a value is unescaped only once its key is
// wanted (want(key)).
template <class Want, class Fn>
void EachQueryPair(std::string_view q, Want want, Fn fn) {
  // Each round cuts one pair off the front of q, so skipping a pair with continue still moves on
  // and the loop ends.
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // A ';' separator is refused (as a malformed pair), not split on.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=b=c" is key a with value "b=c". Without one the whole pair
    // is the key and the value is empty.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key || !want(*key)) continue;
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : QueryUnescape(pair.substr(eq + 1));
    // A bad escape costs only its own pair. For "a=%zz&a=2" the lookup goes on and finds 2.
    if (!value) continue;
    if (!fn(std::move(*key), std::move(*value))) return;
  }
}

}  // namespace

std::multimap<std::string, std::string> Request::Query() const {
  // A multimap keeps equal keys in the order they were inserted, which QueryParams relies on to
  // return repeats in query order.
  std::multimap<std::string, std::string> out;
  EachQueryPair(
      raw_query, [](const std::string&) { return true; },
      [&](std::string key, std::string value) {
        out.emplace(std::move(key), std::move(value));
        return true;
      });
  return out;
}

// The first value of name, unescaping only its own: a long-poll asks for
// several parameters of a query that holds a filter's JSON.
std::optional<std::string> Request::QueryParam(std::string_view name) const {
  std::optional<std::string> out;
  EachQueryPair(
      raw_query, [&](const std::string& key) { return key == name; },
      [&](std::string, std::string value) {
        out = std::move(value);
        // Returning false ends the walk, so later pairs are not even looked at.
        return false;
      });
  return out;
}

std::vector<std::string> Request::QueryParams(std::string_view name) const {
  auto q = Query();
  std::vector<std::string> out;
  // The key is built as a string because this map's comparison does not accept a string_view.
  auto [b, e] = q.equal_range(std::string(name));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false, nullptr); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true, nullptr); }

Result<std::string> PathUnescapeOrError(std::string_view s) {
  std::string bad;
  // bad is filled in only when decoding fails, which is also the only case where it is read.
  auto out = Unescape(s, false, &bad);
  if (!out) return Errorf("invalid URL escape {}", GoQuote(bad));
  return std::move(*out);
}

// Meant for a single path segment: a slash becomes %2F, so a whole path would lose its separators.
std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

// The views point at string literals and so stay valid for the life of the program.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {
// Leaves out the field named skip, in any case, because the caller writes that line itself. An
// empty skip leaves out nothing.
void AppendHeaders(std::string& out, const Headers& h, std::string_view skip) {
  for (const auto& [k, v] : h.All()) {
    if (!skip.empty() && EqualFold(k, skip)) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
}
}  // namespace

std::string DumpRequest(const Request& req, bool body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, req.target);
  // The host member wins over a Host header, which is only the fallback. The header is then
  // skipped, so at most one Host line is written.
  std::string host = req.host.empty() ? req.headers.Get("Host") : req.host;
  if (!host.empty()) out += fmt::format("Host: {}\r\n", host);
  AppendHeaders(out, req.headers, "Host");
  out += "\r\n";
  if (body) out += req.body;
  return out;
}

std::string DumpResponse(const Response& res, bool body) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status, StatusText(res.status));
  // Any Content-Length already set is dropped in favour of one counted from body, so a stale value
  // cannot show up. The count is written even when the body itself is left out of the dump.
  AppendHeaders(out, res.headers, "Content-Length");
  // 1xx, 204 and 304 responses carry no body in HTTP, so they get no length line.
  bool no_body = (res.status >= 100 && res.status < 200) || res.status == 204 || res.status == 304;
  if (!no_body) out += fmt::format("Content-Length: {}\r\n", res.body.size());
  out += "\r\n";
  if (body) out += res.body;
  return out;
}

}  // namespace korvalin::http
