/*
 * Sets up the HTTP client for application services, escapes text for their addresses, and sends
 * requests to them. Send passes a successful response on untouched; for a failure it rewrites the
 * message with the token's parameter replaced, then reattaches the underlying cause if that
 * cause's message does not contain the parameter.
 */
#include "appservice/internal/http.h"

#include <fmt/format.h>

#include "internal/log.h"

namespace korvalin::appservice::internal {

std::shared_ptr<http::Client> NewHTTPClient(const config::AppServiceAPI& cfg) {
  http::ClientOptions opts;
  opts.timeout = kServiceRequestTimeout;
  opts.max_idle_per_host = 0;  // no connection is kept for the next request
  opts.tls_verify = !cfg.DisableTLSValidation;
  if (cfg.DisableTLSValidation) {
    Log().Warn("app_service_api.disable_tls_validation is on: certificates of application services are not checked");
  }
  return std::make_shared<http::Client>(std::move(opts));
}

std::string PathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep c >> 4 within 0 to 15, also above 0x7F. '#' is 0x23 and becomes "%23"; a
  // two-byte UTF-8 character becomes two escapes.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, which may itself contain what is searched for:
  // with an empty token, "access_token=" also begins the replacement.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

Result<http::Response> Send(Context ctx, http::Client& client, const http::Request& req, const std::string& token) {
  auto res = client.Do(ctx, req);
  if (res.ok()) return res;
  // The client names the address in its error, query and all. Keep the
  // chain (so a cancellation is still found) but not the token's text.
  const std::string inURL = "access_token=" + http::QueryEscape(token);
  std::string message = res.error().Message();
  // Finds the token only in the form QueryEscape gives it, so callers must build the address with
  // the same function: "a b&c" is looked for as "a+b%26c".
  ReplaceAll(message, inURL, "access_token=<redacted>");
  const ErrorInfo* cause = res.error().Info()->Cause();
  if (cause == nullptr || cause->Message().find(inURL) != std::string::npos) return NewError(std::move(message));
  // Points at the cause but shares ownership of the whole original error, which keeps the cause
  // alive.
  Error kept(std::shared_ptr<const ErrorInfo>(res.error().Shared(), cause));
  return Error(std::make_shared<korvalin::detail::WrappedError>(std::move(message), std::move(kept)));
}

}  // namespace korvalin::appservice::internal
