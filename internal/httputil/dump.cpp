/*
 * Builds copies of requests and responses with secrets replaced and hands them to the plain dump
 * functions; the originals are not changed. Three places are covered: the query string, the
 * Authorization header of a request, and JSON bodies, which are searched recursively by member
 * name.
 */
#include "internal/httputil/dump.h"

#include <boost/json.hpp>
#include <set>

namespace korvalin::httputil {

namespace {

const std::set<std::string, std::less<>>& SecretMembers() {
  static const std::set<std::string, std::less<>> k = {
      "password", "new_password", "old_password", "access_token", "refresh_token", "token",
      "mac",      "session",      "as_token",     "hs_token",     "private_key",   "registration_shared_secret",
  };
  return k;
}

// Tells whether anything was replaced, so that RedactBody can return an untouched body byte for
// byte instead of serialized anew.
bool Redact(boost::json::value& v) {
  bool changed = false;
  if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      if (SecretMembers().count(std::string_view(kv.key()))) {
        // The whole value goes, even if it is an object or an array, so there is no need to
        // descend into it.
        kv.value() = kRedacted;
        changed = true;
      } else {
        changed |= Redact(kv.value());
      }
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) changed |= Redact(e);
  }
  return changed;
}

}  // namespace

std::string RedactTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::string_view key = pair.substr(0, pair.find('='));
    // The key is decoded only for the comparison, so "access%5Ftoken=x" is caught too and keeps
    // its spelling in the output.
    auto decoded = http::QueryUnescape(key);
    if (!first) out.push_back('&');
    first = false;
    if (decoded && *decoded == "access_token") {
      out.append(key);
      out += "=";
      out += kRedacted;
    } else {
      out.append(pair);
    }
    // No further "&" means this was the last pair. "/a?x=1&access_token=t" comes out as
    // "/a?x=1&access_token=<redacted>".
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

std::string RedactBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !Redact(v)) return std::string(body);
  return boost::json::serialize(v);
}

std::string DumpRedactedRequest(const http::Request& req) {
  http::Request copy;
  copy.method = req.method;
  copy.target = RedactTarget(req.target);
  copy.host = req.host;
  copy.headers = req.headers;
  if (copy.headers.Has("Authorization")) {
    // Keep the scheme: it tells Bearer and X-Matrix apart.
    std::string v = copy.headers.Get("Authorization");
    auto sp = v.find(' ');
    // "Bearer abc" becomes "Bearer <redacted>"; a value without a space is replaced whole.
    copy.headers.Set("Authorization", sp == std::string::npos ? kRedacted : v.substr(0, sp + 1) + kRedacted);
  }
  copy.body = RedactBody(req.body);
  return http::DumpRequest(copy, true);
}

std::string DumpRedactedResponse(const http::Response& res) {
  http::Response copy = res;
  copy.body = RedactBody(res.body);
  return http::DumpResponse(copy, true);
}

}  // namespace korvalin::httputil
