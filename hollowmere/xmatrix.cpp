/*
 * Converts between the X-Matrix header text and its four fields, and builds the JSON object that
 * gets signed. The parser walks the text once with a single index, taking one name=value pair per
 * round and returning an error at the first malformed one. The formatter quotes and escapes each
 * value so that the parser reads back the same text. No signature is made or checked here.
 */
#include "hollowmere/xmatrix.h"

#include <cctype>

#include "internal/errors.h"

namespace hollowmere {

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 127.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Result<XMatrixAuthorization> ParseXMatrixAuthorization(std::string_view v) {
  const korvalin::Error bad = korvalin::NewError("malformed X-Matrix authorization header");
  constexpr std::string_view kScheme = "X-Matrix";
  // The size test comes first so that the character after the scheme exists: a bare "X-Matrix" has
  // 8 characters and stops there.
  if (v.size() <= kScheme.size() || !IEquals(v.substr(0, kScheme.size()), kScheme) || !IsSpace(v[kScheme.size()])) {
    return korvalin::NewError("authorization scheme is not X-Matrix");
  }
  size_t i = kScheme.size();
  XMatrixAuthorization out;
  bool have_origin = false, have_key = false, have_sig = false;
  while (i < v.size()) {
    while (i < v.size() && (IsSpace(v[i]) || v[i] == ',')) ++i;
    if (i >= v.size()) break;
    size_t name_start = i;
    while (i < v.size() && v[i] != '=' && v[i] != ',' && !IsSpace(v[i])) ++i;
    std::string_view name = v.substr(name_start, i - name_start);
    while (i < v.size() && IsSpace(v[i])) ++i;
    // Spaces before the '=' are already skipped, so "origin = a" passes while "origin a" fails.
    if (name.empty() || i >= v.size() || v[i] != '=') return bad;
    ++i;
    while (i < v.size() && IsSpace(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '\\') {
          if (i >= v.size()) return bad;
          // The escaped character is taken as it stands, so a\"b inside quotes yields a"b and the
          // quote does not end the value.
          value.push_back(v[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return bad;
    } else {
      while (i < v.size() && v[i] != ',' && !IsSpace(v[i])) {
        if (v[i] == '"' || v[i] == '\\') return bad;
        value.push_back(v[i++]);
      }
    }
    while (i < v.size() && IsSpace(v[i])) ++i;
    // In "origin=a b" the value ends at the space and the next character is b, not a comma, so the
    // header is refused.
    if (i < v.size() && v[i] != ',') return bad;
    if (IEquals(name, "origin")) {
      out.Origin = std::move(value);
      have_origin = true;
    } else if (IEquals(name, "destination")) {
      out.Destination = std::move(value);
    } else if (IEquals(name, "key")) {
      out.Key = std::move(value);
      have_key = true;
    } else if (IEquals(name, "sig")) {
      out.Sig = std::move(value);
      have_sig = true;
    }
  }
  if (!have_origin || !have_key || !have_sig) return bad;
  return out;
}

std::string FormatXMatrixAuthorization(const XMatrixAuthorization& a) {
  auto quote = [](std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    q.push_back('"');
    return q;
  };
  std::string out = "X-Matrix origin=" + quote(a.Origin);
  if (!a.Destination.empty()) out += ",destination=" + quote(a.Destination);
  out += ",key=" + quote(a.Key) + ",sig=" + quote(a.Sig);
  return out;
}

boost::json::object XMatrixSignedObject(std::string_view method, std::string_view uri, std::string_view origin,
                                        std::string_view destination,
                                        const std::optional<boost::json::value>& content) {
  boost::json::object o;
  o["method"] = method;
  o["uri"] = uri;
  o["origin"] = origin;
  o["destination"] = destination;
  // An absent body leaves the key out altogether; a null here would change the signed JSON.
  if (content) o["content"] = *content;
  return o;
}

}  // namespace hollowmere
