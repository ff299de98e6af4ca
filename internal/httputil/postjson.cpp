/*
 * Carries one internal API call from request value to decoded answer. PostJSON serializes the
 * body, rewrites the URL under "/api/", adds the span's trace headers and sends the POST. A 200
 * body is decoded into the caller's value; other statuses become an error naming the status and
 * the final URL.
 */
#include "internal/httputil/postjson.h"

#include "internal/json/json.h"

namespace korvalin::httputil {

namespace {

// One JSON value from the start of text; what follows it is not read.
Result<boost::json::value> DecodeOne(std::string_view text) {
  boost::json::parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (ec) return Errorf("{}", ec.message());
  return p.release();
}

}  // namespace

Error PostJSON(Context ctx, tracing::Span& span, http::Client& client, const std::string& apiURL,
               const boost::json::value& request, boost::json::value* response) {
  KV_ASSIGN_OR_RETURN(std::string body, json::Marshal(request));
  KV_ASSIGN_OR_RETURN(http::URL url, http::ParseURL(apiURL));
  std::string_view path = url.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Leading slashes are dropped first so that exactly one follows "api": "//roomserver/q" becomes
  // "/api/roomserver/q", and "/x/roomserver/q" becomes "/api/x/roomserver/q".
  url.path = "/api/" + std::string(path);
  std::string finalURL = url.String();

  http::Request req;
  req.method = "POST";
  req.target = finalURL;
  req.body = std::move(body);
  span.SetTag("span.kind", "client");
  KV_TRY(tracing::GlobalTracer().Inject(span, req.headers));
  req.headers.Set("Content-Type", "application/json");

  KV_ASSIGN_OR_RETURN(http::Response res, client.Do(ctx, req));
  // *response is assigned only on this branch, so an error status leaves the caller's value as it
  // was.
  if (res.status == 200) {
    KV_ASSIGN_OR_RETURN(*response, DecodeOne(res.body));
    return {};
  }
  // An error answer carries {"message": text}; anything else that decodes
  // as an object (or null) reads as an empty message.
  auto decoded = DecodeOne(res.body);
  if (decoded.ok() && (decoded->is_object() || decoded->is_null())) {
    std::string message;
    if (decoded->is_object()) {
      const auto& o = decoded->get_object();
      if (auto it = o.find("message"); it != o.end()) {
        if (it->value().is_string()) {
          message = std::string(it->value().get_string());
        } else if (!it->value().is_null()) {
          // A message of another type, such as {"message": 5}, is treated like an undecodable
          // body: the error ends after the URL. A null or absent message keeps the final colon
          // with empty text.
          return Errorf("Internal API: {} from {}", res.status, finalURL);
        }
      }
    }
    return Errorf("Internal API: {} from {}: {}", res.status, finalURL, message);
  }
  return Errorf("Internal API: {} from {}", res.status, finalURL);
}

}  // namespace korvalin::httputil
