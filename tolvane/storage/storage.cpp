#include "tolvane/storage/storage.h"

#include <cctype>

#include "internal/consumers/quote.h"
#include "internal/sqlutil/sql.h"
#include "tolvane/storage/postgres/storage.h"
#include "tolvane/storage/sqlite3/storage.h"

namespace korvalin::tolvane::storage {

namespace {

// Errors echo the string without its credentials.
Error parseError(const std::string& s, std::string_view why) {
  return Errorf("parse {}: {}", consumers::Quote(sqlutil::RedactDataSourceName(s)), why);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(const std::string& full, std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return parseError(full, "invalid URL escape " + consumers::Quote(bad));
    }
    out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace

Result<ParsedURI> ParseURI(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return parseError(s, "net/url: invalid control character in URL");
  }
  std::string_view rest(s);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  ParsedURI u;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;  // no scheme
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(s, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (u.scheme.empty()) {
    auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return parseError(s, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  KV_ASSIGN_OR_RETURN(u.path, unescape(s, rest));
  return u;
}

Result<std::shared_ptr<tolvane::Database>> NewDatabase(const std::string& connectionString) {
  KV_ASSIGN_OR_RETURN(ParsedURI u, ParseURI(connectionString));
  if (u.scheme == "file") {
    std::string fileName = !u.opaque.empty() ? u.opaque : u.path;
    if (fileName.empty()) return NewError("unexpected file URI");
    KV_ASSIGN_OR_RETURN(auto db, sqlite3::NewDatabase(fileName));
    return std::shared_ptr<tolvane::Database>(std::move(db));
  }
  if (u.scheme == "postgres" || u.scheme == "postgresql") {
    KV_ASSIGN_OR_RETURN(auto db, postgres::NewDatabase(connectionString));
    return std::shared_ptr<tolvane::Database>(std::move(db));
  }
  return NewError("unexpected database type");
}

}  // namespace korvalin::tolvane::storage
