/*
 * Builds the replies and the listener of a component's internal HTTP API, and the spans around
 * calls to it. ListenInternalAPI reduces the configured string to host and port, applies the
 * loopback-or-client-certificate rule, and only then binds, so a refused address never opens a
 * socket. The reply helpers produce the JSON that PostJSON reads back on the calling side.
 */
#include "internal/httputil/internalapi.h"

#include <arpa/inet.h>

#include "internal/http/tcp.h"

namespace korvalin::httputil {

tracing::SpanPtr StartInternalAPISpan(Context ctx, std::string_view spanName) {
  tracing::SpanPtr parent = tracing::SpanFromContext(ctx);
  return tracing::GlobalTracer().StartSpan(std::string(spanName), parent ? &parent->Context() : nullptr);
}

http::Response InternalAPIReply(const boost::json::value& body) {
  http::Response res;
  res.headers.Set("Content-Type", "application/json");
  res.body = boost::json::serialize(body);
  return res;
}

// The text goes under "message", the key PostJSON looks for, so status 400 with "bad" reaches the
// caller as "Internal API: 400 from URL: bad".
http::Response InternalAPIFailure(int status, const std::string& message) {
  http::Response res = InternalAPIReply(boost::json::object{{"message", message}});
  res.status = status;
  return res;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  // Names other than localhost are not resolved here, so example.org and an empty host both count
  // as not loopback.
  return false;
}

Result<std::unique_ptr<http::StreamListener>> ListenInternalAPI(const std::string& listen,
                                                                std::shared_ptr<http::TlsConfig> tls) {
  std::string address = listen;
  if (auto scheme = listen.find("://"); scheme != std::string::npos) {
    KV_ASSIGN_OR_RETURN(http::URL url, http::ParseURL(listen));
    address = url.Address();
  }
  std::string host, port;
  if (!http::SplitHostPort(address, &host, &port)) {
    return NewError("internal API: listen address " + listen + " is not host:port");
  }
  if (tls) {
    if (!tls->verify()) {
      return NewError("internal API: TLS on " + listen + " must require client certificates");
    }
  } else if (!IsLoopbackHost(host)) {
    return NewError("internal API: " + listen +
                    " is not a loopback address; serving it elsewhere needs TLS with client certificates");
  }
  KV_ASSIGN_OR_RETURN(auto tcp, http::TcpListener::Listen(address));
  if (!tls) return std::unique_ptr<http::StreamListener>(std::move(tcp));
  return std::unique_ptr<http::StreamListener>(std::make_unique<http::TlsListener>(std::move(tcp), std::move(tls)));
}

}  // namespace korvalin::httputil
