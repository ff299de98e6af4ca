/*
 * Moves file names between raw bytes, the percent-escaped form they are stored in, and
 * "Content-Disposition" text. The Consume helpers act as a cursor: they take a string_view by
 * reference and cut off what they have read, so the order of the calls follows the grammar.
 * ParseMediaTypeParams drives them and then joins RFC 2231 pieces into plain parameters.
 * UploadNameFromDisposition builds on that parser and turns to plain text search when it refuses a
 * value.
 */
#include "mediaapi/routing/names.h"

#include <cctype>
#include <vector>

#include "internal/http/message.h"

namespace korvalin::mediaapi::routing {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Takes an unsigned byte because std::isalnum is undefined for negative values, which a signed
// char from 0x80 up would give.
bool KeptInSegment(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// RFC 2045 token characters.
bool IsTokenChar(unsigned char c) {
  // Controls, space, DEL and bytes from 0x80 up end a token. The characters * % and ' do not, so
  // "filename*=utf-8''x%20y" reads as one name token and one value token.
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The leading token of s, consumed.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) n++;
  std::string_view token = s.substr(0, n);
  // With no token at the front, n is 0: s stays as it was and the result is empty, which callers
  // take as "nothing here". The returned view points into the caller's text.
  s.remove_prefix(n);
  return token;
}

// A token or a quoted string, consumed; nullopt when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view t = ConsumeToken(s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  std::string out;
  // Starts behind the opening quote. A backslash makes the next byte literal, so "a \"b\"" between
  // quotes gives a "b", and an escaped quote does not end the string.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;  // unterminated
}

// "; name=value", consumed: the lower-case name and the value.
std::optional<std::pair<std::string, std::string>> ConsumeParam(std::string_view& s) {
  // Works on a copy, so that a parameter that breaks off half-way leaves s untouched.
  std::string_view rest = TrimSpace(s);
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  rest.remove_prefix(1);
  rest = TrimSpace(rest);
  std::string_view name = ConsumeToken(rest);
  if (name.empty()) return std::nullopt;
  rest = TrimSpace(rest);
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  rest = TrimSpace(rest);
  auto value = ConsumeValue(rest);
  if (!value) return std::nullopt;
  // Only a complete parameter moves s. After a failure ParseMediaTypeParams still sees the unread
  // text and can tell a lone ";" from an error.
  s = rest;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::pair{std::move(lower), std::move(*value)};
}

// charset'language'percent-encoded, for UTF-8 and US-ASCII only.
std::optional<std::string> Decode2231(std::string_view v) {
  // For "utf-8''caf%C3%A9" the quotes are at 5 and 6: the charset is "utf-8", the language is
  // empty and ignored, and "caf%C3%A9" is unescaped.
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset(v.substr(0, a));
  for (char& c : charset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return http::PathUnescape(v.substr(b + 1));
}

}  // namespace

std::string EscapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The bytes are read unsigned so that c >> 4 stays within 0 to 15 as an index into kHex: 0xC3
  // becomes "%C3".
  for (unsigned char c : s) {
    if (KeptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> DownloadDisposition(std::string_view escapedName) {
  // The tests for spaces, ";" and non-ASCII bytes below need the raw name; in the stored form
  // "my%20file.png" the space would not show.
  KV_ASSIGN_OR_RETURN(std::string name, http::PathUnescapeOrError(escapedName));
  const bool quoted = name.find_first_of(" ;") != std::string::npos;
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 128;
  std::string escaped;
  for (char c : name) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  if (ascii) {
    const char* q = quoted ? "\"" : "";
    return fmt::format("inline; filename={}{}{}", q, escaped, q);
  }
  return "inline; filename*=utf-8''" + http::QueryEscape(escaped);
}

Result<std::map<std::string, std::string>> ParseMediaTypeParams(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view type = TrimSpace(v.substr(0, semi));
  if (type.empty()) return NewError("mime: no media type");
  std::string_view t = type;
  ConsumeToken(t);
  // A value with no slash, such as "attachment", has been used up here and passes. With a slash, a
  // token must follow and reach the end, so "text/" is refused.
  if (!t.empty()) {
    if (t.front() != '/') return NewError("mime: expected slash after first token");
    t.remove_prefix(1);
    if (ConsumeToken(t).empty() || !t.empty()) return NewError("mime: expected token after slash");
  }
  std::map<std::string, std::string> params;
  // Continued and extended parameters by their base name: "name*0",
  // "name*1*" and so on, and "name*".
  std::map<std::string, std::map<std::string, std::string>> pieces;
  // Keeps the ";" at the front, since ConsumeParam expects to find one before each parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!TrimSpace(rest).empty()) {
    auto param = ConsumeParam(rest);
    if (!param) {
      if (TrimSpace(rest) == ";") break;  // a trailing ";" is let pass
      return NewError("mime: invalid media parameter");
    }
    auto& [name, value] = *param;
    size_t star = name.find('*');
    auto& into = star == std::string::npos ? params : pieces[name.substr(0, star)];
    // A repeat with the same value is let pass; "filename=a; filename=b" fails. Starred names are
    // compared whole within their base, so "filename" and "filename*" do not clash.
    if (auto it = into.find(name); it != into.end() && it->second != value) {
      return NewError("mime: duplicate parameter name");
    }
    into[name] = value;
  }
  for (const auto& [base, parts] : pieces) {
    // The single extended form wins over numbered pieces, and over a plain parameter of the same
    // base name when it decodes. With another charset, such as iso-8859-1, it is dropped and the
    // plain value, if there is one, stays.
    if (auto it = parts.find(base + "*"); it != parts.end()) {
      if (auto decoded = Decode2231(it->second)) params[base] = *decoded;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are joined by number, not by their order in the header, and the first gap ends the
    // value: "*0" and "*2" give only "*0". Without a piece 0 nothing is set.
    for (int n = 0;; ++n) {
      std::string key = base + "*" + std::to_string(n);
      if (auto plain = parts.find(key); plain != parts.end()) {
        joined += plain->second;
        valid = true;
        continue;
      }
      auto encoded = parts.find(key + "*");
      if (encoded == parts.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language prefix: "*0*=utf-8''a%20" and "*1=b" join to
      // "a b". A piece that does not decode drops the whole joined value.
      std::optional<std::string> piece = n == 0 ? Decode2231(encoded->second) : http::PathUnescape(encoded->second);
      if (!piece) {
        valid = false;
        break;
      }
      joined += *piece;
    }
    if (valid) params[base] = joined;
  }
  return params;
}

std::string UploadNameFromDisposition(std::string_view disposition) {
  auto params = ParseMediaTypeParams(disposition);
  if (params.ok()) {
    auto it = params->find("filename");
    return it == params->end() ? "" : EscapePathSegment(it->second);
  }
  // What the parser refuses, two patterns may still find. The first's text
  // is escaped already; it is escaped again only when it would not
  // unescape.
  constexpr std::string_view kExtended = "filename*=utf-8''";
  if (size_t at = disposition.find(kExtended); at != std::string_view::npos) {
    std::string_view name = disposition.substr(at + kExtended.size());
    if (http::PathUnescape(name)) return std::string(name);
    return EscapePathSegment(name);
  }
  constexpr std::string_view kQuoted = "filename=utf-8\"";
  if (size_t at = disposition.find(kQuoted); at != std::string_view::npos) {
    std::string_view rest = disposition.substr(at + kQuoted.size());
    // Searches from the end, so quotes inside the name are kept and the last one closes it.
    size_t close = rest.rfind('"');
    if (close != std::string_view::npos) return EscapePathSegment(rest.substr(0, close));
  }
  return "";
}

}  // namespace korvalin::mediaapi::routing
