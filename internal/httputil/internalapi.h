#pragma once
// Both sides of a component's internal API over HTTP. A client sends each
// operation's request record as JSON in a POST to "<connect>/api/<route>"
// (PostJSON) and fills the response record from the reply; a server side
// answers those routes from an implementation of the same interface: 200
// with the response record, or another status with {"message": text}.
//
// The internal API carries access tokens, passwords and keys without
// authentication of its own, so a server side listens only on loopback
// addresses unless its TLS asks every client for a certificate.

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/eventutil/recordjson.h"
#include "internal/http/client.h"
#include "internal/http/router.h"
#include "internal/http/stream.h"
#include "internal/http/tls.h"
#include "internal/httputil/postjson.h"
#include "internal/tracing/tracing.h"

namespace korvalin::httputil {

// A span named spanName, the child of the span in ctx when there is one.
tracing::SpanPtr StartInternalAPISpan(Context ctx, std::string_view spanName);

// One routed operation: a span named spanName around PostJSON to url
// (connect address followed by the route). A 200 reply is decoded into res
// in place: keys present overwrite fields, absent keys leave them as the
// caller set them.
template <class Req, class Res>
Error CallInternalAPI(Context ctx, http::Client& client, const std::string& url, std::string_view spanName,
                      const Req& req, Res& res) {
  tracing::SpanPtr span = StartInternalAPISpan(ctx, spanName);
  Context callCtx = tracing::ContextWithSpan(ctx, span);
  boost::json::value reply;
  Error err = PostJSON(callCtx, *span, client, url, eventutil::ToJSON(req), &reply);
  if (!err) err = eventutil::DecodeJSONInto(reply, res, "response");
  span->Finish();
  return err;
}

// The replies of a server side.
http::Response InternalAPIReply(const boost::json::value& body);
http::Response InternalAPIFailure(int status, const std::string& message);

// The server side of one operation: decodes the request record (400 when
// it does not decode), runs op under the request's context and answers
// the response record, or 500 with the operation's error text.
template <class Req, class Res, class Op>
http::Handler MakeInternalAPIHandler(Op op) {
  return [op = std::move(op)](http::Request& r) -> http::Response {
    boost::system::error_code ec;
    boost::json::value body = boost::json::parse(r.body, ec);
    if (ec) return InternalAPIFailure(400, "request body is not JSON: " + ec.message());
    Req req{};
    if (Error err = eventutil::DecodeJSONInto(body, req, "request")) return InternalAPIFailure(400, err.Message());
    Res res{};
    if (Error err = op(r.ctx, req, res)) return InternalAPIFailure(500, err.Message());
    return InternalAPIReply(eventutil::ToJSON(res));
  };
}

// Registers route (POST only) on router for an operation of api, which
// must outlive the router. Operations that carry their failure in the
// response (void) always answer 200.
template <class API, class Impl, class Req, class Res>
void AddInternalAPIRoute(http::Router& router, const std::string& route, Impl& api,
                         Error (API::*op)(Context, const Req&, Res&)) {
  router
      .Handle(route, MakeInternalAPIHandler<Req, Res>(
                         [&api, op](Context ctx, const Req& req, Res& res) { return (api.*op)(ctx, req, res); }))
      .Methods("POST");
}
template <class API, class Impl, class Req, class Res>
void AddInternalAPIRoute(http::Router& router, const std::string& route, Impl& api,
                         void (API::*op)(Context, const Req&, Res&)) {
  router
      .Handle(route, MakeInternalAPIHandler<Req, Res>([&api, op](Context ctx, const Req& req, Res& res) {
                (api.*op)(ctx, req, res);
                return Error();
              }))
      .Methods("POST");
}

// Whether host (a name or an IP literal, brackets allowed) is a loopback
// address: "localhost", 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

// The listener of a server side at listen ("host:port", or an "http://" /
// "https://" URL as the internal_api "listen" setting holds). Without tls
// the host must be a loopback address; with it, tls must require client
// certificates (TlsConfig::ServerWithClientAuth). Anything else is refused.
Result<std::unique_ptr<http::StreamListener>> ListenInternalAPI(const std::string& listen,
                                                                std::shared_ptr<http::TlsConfig> tls = nullptr);

}  // namespace korvalin::httputil
