#pragma once
// The HTTP/1.1 client: one request at a time per connection, kept-alive
// connections reused per destination, TLS for https, and a dial function
// per URL scheme so that other transports ("matrix://" over the overlay)
// plug in beside TCP.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/http/stream.h"

namespace korvalin::http {

class TlsConfig;

// A parsed absolute URL. Path and query stay percent-encoded.
struct URL {
  std::string scheme;     // lower case: "https"
  std::string host;       // authority as written: "example.org:8448", "[::1]:80", "<hex>"
  std::string path;       // "/_matrix/key/v2/server"; "/" when empty
  std::string raw_query;  // without '?'
  // host with the scheme's default port when it has none (http 80, https
  // 443); other schemes keep host as it is.
  std::string Address() const;
  std::string String() const;
};
Result<URL> ParseURL(std::string_view s);

struct ClientOptions {
  // Whole exchange, dial to the last body byte; zero means none.
  Clock::duration timeout = std::chrono::seconds(0);
  Clock::duration dial_timeout = std::chrono::seconds(30);
  // Verify server certificates (against ca_pem when given, else the system
  // store).
  bool tls_verify = true;
  std::string ca_pem;
  // Dial functions by scheme; "http" and "https" default to TCP.
  std::map<std::string, DialFunc> dialers;
  // Idle connections kept per destination, and for how long.
  int max_idle_per_host = 16;
  Clock::duration idle_timeout = std::chrono::seconds(90);
  uint64_t max_response_body_bytes = 256ull << 20;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and reads the whole response. req.target is the absolute URL
  // ("https://host:8448/path?x=1"); method, headers and body are sent as
  // they are ("Host" is req.host, else a "Host" header, else the URL's
  // host).
  // ctx's cancellation and deadline end the exchange (the stream is
  // closed). Errors read like Go's: Get "https://…": <cause>, with the
  // cause kept (Is(err, ErrCanceled) holds after cancellation).
  Result<Response> Do(Context ctx, const Request& req);
  // As Do, but the body is left unread: the answer's body_stream reads it
  // (body_stream_length is the declared length, -1 when none was) and owns
  // the connection, which closes when the reader goes; ctx still ends the
  // exchange while it is read. Contents are passed on as they came (no
  // Content-Encoding is decoded), with no size limit of the client's. With
  // idle above zero, the exchange also fails when the server sends nothing
  // for that long (the request, the head, or any read of the body), however
  // long the whole body takes.
  Result<Response> DoStream(Context ctx, const Request& req, Clock::duration idle = Clock::duration::zero());

  // Drops the idle connections.
  void CloseIdleConnections();

 private:
  struct Idle;
  struct Exchange;
  Result<std::unique_ptr<Stream>> Dial(Context ctx, const URL& url);
  Result<Response> RoundTrip(Context ctx, const Request& req, const URL& url, bool* retry);
  std::unique_ptr<Stream> TakeIdle(const std::string& key);
  void PutIdle(const std::string& key, std::unique_ptr<Stream> s);

  ClientOptions opts_;
  Result<std::shared_ptr<TlsConfig>> Tls();

  std::once_flag tls_once_;
  std::shared_ptr<TlsConfig> tls_;
  Error tls_err_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Idle>>> idle_;  // guarded by mu_
};

}  // namespace korvalin::http
