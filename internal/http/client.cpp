/*
 * Sends HTTP/1.1 requests over pluggable streams and parses the answers with Beast. Do runs
 * RoundTrip, which takes a pooled connection or dials one, writes the serialized request, reads
 * the whole response and pools the stream again if it can be reused. DoStream dials each time and
 * hands the connection to a StreamedResponseBody, which reads the head and then serves the body on
 * demand. In both paths a CloseOnDone ties the stream to the context, and must be detached before
 * the stream is freed or shared. The idle pool is the state shared between calls, guarded by mu_.
 */
#include "internal/http/client.h"

#include <algorithm>
#include <atomic>

#include "internal/http/beast_io.h"
#include "internal/http/body.h"
#include "internal/http/tcp.h"
#include "internal/http/tls.h"
#include "internal/task.h"

namespace korvalin::http {

namespace {

std::string Lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "Get", "Post": the method as Go's client names it in errors.
std::string MethodWord(std::string_view m) {
  std::string out = Lowercase(m.empty() ? "GET" : m);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Escapes only quotes and backslashes, for URLs and schemes in error texts; other bytes pass
// through unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Safe to send again when a reused connection turned out to be dead.
bool Replayable(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool HasPort(std::string_view host) {
  std::string h, p;
  return SplitHostPort(host, &h, &p);
}

// The host name without port or IPv6 brackets, for certificate checks.
std::string HostName(std::string_view authority) {
  std::string h, p;
  if (SplitHostPort(authority, &h, &p)) return h;
  // A bracketed address without a port: "[::1]" has five characters, and the middle three give
  // "::1".
  if (authority.size() > 1 && authority.front() == '[' && authority.back() == ']') {
    return std::string(authority.substr(1, authority.size() - 2));
  }
  return std::string(authority);
}

// Closes a stream when its context ends, which wakes any blocked read or
// write, until Detach.
class CloseOnDone {
 public:
  CloseOnDone(Context ctx, Stream* s) : ctx_(ctx), holder_(std::make_shared<Holder>()) {
    // Set before the callback is registered, so a callback that fires at once already finds the
    // stream.
    holder_->s = s;
    id_ = ctx_.OnDone([h = holder_] {
      // The mutex is held during Close, so Detach waits for a close in progress. Once Detach
      // returns, the callback finds null and the owner may free or reuse the stream.
      std::lock_guard<std::mutex> g(h->mu);
      if (h->s) h->s->Close();
    });
  }
  ~CloseOnDone() { Detach(); }
  CloseOnDone(const CloseOnDone&) = delete;
  CloseOnDone& operator=(const CloseOnDone&) = delete;
  void Detach() {
    if (detached_) return;
    detached_ = true;
    ctx_.RemoveCallback(id_);
    std::lock_guard<std::mutex> g(holder_->mu);
    holder_->s = nullptr;
  }

 private:
  // Shared with the callback, so one that runs late still has a valid mutex and pointer to look at
  // after the CloseOnDone is gone.
  struct Holder {
    std::mutex mu;
    Stream* s = nullptr;
  };
  Context ctx_;
  std::shared_ptr<Holder> holder_;
  Context::CallbackID id_{};
  bool detached_ = false;
};

// The request head (and body) as sent.
std::string SerializeRequest(const Request& req, const URL& url, const std::string& method) {
  std::string out;
  out.reserve(256 + req.body.size());
  out += method;
  out += ' ';
  out += url.path;
  if (!url.raw_query.empty()) {
    out += '?';
    out += url.raw_query;
  }
  out += " HTTP/1.1\r\n";
  std::string host = req.host.empty() ? req.headers.Get("Host") : req.host;
  detail::AppendHeaderLine(out, "Host", host.empty() ? url.host : host);
  for (const auto& [k, v] : req.headers.All()) {
    // These are left to this function: Host is already written, and the body goes out whole with a
    // length computed below, so a caller's Content-Length or Transfer-Encoding could contradict
    // it.
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
        EqualFold(k, "Connection")) {
      continue;
    }
    detail::AppendHeaderLine(out, k, v);
  }
  // A POST, PUT or PATCH with an empty body still sends "Content-Length: 0", while an empty GET
  // sends no length at all.
  if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    detail::AppendHeaderLine(out, "Content-Length", std::to_string(req.body.size()));
  }
  out += "\r\n";
  out += req.body;
  return out;
}

// A failed read of a response as an error.
Error ResponseReadError(const boost::system::error_code& ec, const detail::StreamReader& reader) {
  if (ec == detail::bhttp::error::body_limit) return NewError("http: response body too large");
  // The stream's own error comes before the parser's view of it, so that a time-out or a closed
  // stream stays recognizable to Is. Only when the stream reported none do the two end-of-stream
  // cases count: closed before a message began, or in the middle of one.
  if (reader.last_error()) return reader.last_error();
  if (ec == detail::bhttp::error::end_of_stream) return NewError("EOF");
  if (ec == detail::bhttp::error::partial_message) return NewError("unexpected EOF");
  return Errorf("malformed HTTP response: {}", ec.message());
}

// The body of a response handed over unread: it owns the connection, which
// closes with it, and its context still ends the exchange.
class StreamedResponseBody final : public BodyReader {
 public:
  // cancel, when set, ends ctx once the body is done with; idle, when not
  // zero, is how long one read may wait for the next bytes.
  StreamedResponseBody(Context ctx, CancelFunc cancel, std::unique_ptr<Stream> s, Clock::duration idle)
      : s_(std::move(s)),
        reader_(*s_),
        closer_(ctx, s_.get()),
        cancel_(std::move(cancel)),
        deadline_(ctx.Deadline()),
        idle_(idle) {
    buf_.reserve(256 * 1024);  // reads are as large as the buffer's free room
  }
  ~StreamedResponseBody() override {
    // Detached first, because cancel_ ends the context and would otherwise run the closing
    // callback on a stream that is going away.
    closer_.Detach();
    s_->Close();
    if (cancel_) cancel_();
  }
  using Parser = detail::bhttp::response_parser<detail::bhttp::buffer_body>;

  Result<size_t> Read(char* out, size_t n) override {
    // A failure is kept and returned by each later Read, so a broken body is not mistaken for one
    // that ended. ReadHead must have succeeded before the first call, since it creates the parser.
    if (failed_) return failed_;
    // With no room to fill, ReadBodySome would keep looping on need_buffer.
    if (n == 0) return size_t{0};
    boost::system::error_code ec;
    armReadDeadline();
    size_t got = detail::ReadBodySome(reader_, buf_, *parser_, out, n, ec);
    if (ec) failed_ = ResponseReadError(ec, reader_);
    if (failed_) return failed_;
    return got;
  }

  // Reads the head of the final response (informational ones skipped).
  Error ReadHead(Response& res) {
    boost::system::error_code ec;
    armReadDeadline();
    for (;;) {
      // Each message needs a fresh parser, but buf_ is kept: it may already hold the start of the
      // next message, read along with a 1xx answer.
      parser_.emplace();
      // The size is left unlimited because the body is not held in memory; only the header is
      // capped, at 1 MiB.
      parser_->body_limit(boost::none);
      parser_->header_limit(1u << 20);
      detail::bhttp::read_header(reader_, buf_, *parser_, ec);
      if (ec) return ResponseReadError(ec, reader_);
      int status = parser_->get().result_int();
      // 101 counts as final, since no further HTTP response follows a protocol switch.
      if (status < 100 || status >= 200 || status == 101) break;
    }
    const auto& msg = parser_->get();
    res.status = msg.result_int();
    detail::CopyHeaders(msg, res.headers);
    auto declared = parser_->content_length();
    res.body_stream_length = declared ? static_cast<int64_t>(*declared) : -1;
    // Without a declared length the body is -1, unknown, unless the parser is already done after
    // the head, as for a 204; then it is known to be empty.
    if (parser_->is_done() && !declared) res.body_stream_length = 0;
    return Error();
  }

  // The earlier of the exchange's deadline and the idle limit from now.
  std::optional<Clock::time_point> NextDeadline() const {
    // Without an idle limit the context's deadline stands, or none. With an idle limit of 30
    // seconds, a deadline 10 seconds away gives 10, and one 120 seconds away gives 30.
    if (idle_ <= Clock::duration::zero()) return deadline_;
    Clock::time_point t = Clock::now() + idle_;
    if (deadline_ && *deadline_ < t) t = *deadline_;
    return t;
  }

 private:
  void armReadDeadline() {
    // Renewed for each Read, so a slow but steady body can run past the idle limit in total. With
    // no idle limit the deadline set by DoStream stays in force.
    if (idle_ > Clock::duration::zero()) s_->SetReadDeadline(NextDeadline());
  }

  // Declared before reader_ and closer_, which both point at the stream: members are built in this
  // order and destroyed in reverse.
  std::unique_ptr<Stream> s_;
  detail::StreamReader reader_;
  detail::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  CloseOnDone closer_;
  CancelFunc cancel_;
  std::optional<Clock::time_point> deadline_;
  Clock::duration idle_;
  Error failed_;
};

}  // namespace

std::string URL::Address() const {
  if (HasPort(host)) return host;
  if (scheme == "http") return host + ":80";
  if (scheme == "https") return host + ":443";
  return host;
}

std::string URL::String() const {
  std::string out = scheme + "://" + host + path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

Result<URL> ParseURL(std::string_view s) {
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return Errorf("parse {}: missing protocol scheme", Quote(s));
  URL u;
  u.scheme = Lowercase(s.substr(0, colon));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Errorf("parse {}: first path segment in URL cannot contain colon", Quote(s));
    }
  }
  std::string_view rest = s.substr(colon + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  u.host = std::string(rest.substr(0, end));
  if (u.host.empty()) return Errorf("parse {}: missing host", Quote(s));
  for (char c : u.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '@')
      return Errorf("parse {}: invalid character in host", Quote(s));
  }
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (u.path.empty()) u.path = "/";
  if (q != std::string_view::npos) u.raw_query = std::string(rest.substr(q + 1));
  for (char c : u.path) {
    if (static_cast<unsigned char>(c) <= ' ') return Errorf("parse {}: invalid character in path", Quote(s));
  }
  return u;
}

struct Client::Idle {
  std::unique_ptr<Stream> stream;
  Clock::time_point since;
  // Set by the peer-close notice, which can arrive while the connection sits in the pool; shared
  // so that the notice does not depend on the Idle's lifetime.
  std::shared_ptr<std::atomic<bool>> dead;
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Result<std::shared_ptr<TlsConfig>> Client::Tls() {
  // Built on first use: loading the system trust store takes a while.
  std::call_once(tls_once_, [&] {
    auto cfg = TlsConfig::Client(opts_.tls_verify, opts_.ca_pem);
    if (cfg.ok())
      tls_ = *cfg;
    else
      tls_err_ = cfg.error();
  });
  // A failed build is remembered as well: call_once does not run again, so later calls get the
  // same error. It also orders the writes before these reads, so mu_ is not needed.
  if (!tls_) return tls_err_;
  return tls_;
}

Client::~Client() { CloseIdleConnections(); }

void Client::CloseIdleConnections() {
  // Swapped out under the lock but destroyed after it is released, so closing streams does not
  // hold up other requests.
  std::map<std::string, std::vector<std::unique_ptr<Idle>>> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    drop.swap(idle_);
  }
}

std::unique_ptr<Stream> Client::TakeIdle(const std::string& key) {
  for (;;) {
    std::unique_ptr<Idle> it;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto found = idle_.find(key);
      if (found == idle_.end() || found->second.empty()) return nullptr;
      // The newest connection is taken first, as the least likely to have been dropped by the
      // server. Dead or expired ones are destroyed as the loop goes on to the next.
      it = std::move(found->second.back());
      found->second.pop_back();
    }
    // After this no close notice can still be on its way.
    it->stream->NotifyOnPeerClose(nullptr);
    if (!it->dead->load() && Clock::now() - it->since < opts_.idle_timeout) return std::move(it->stream);
  }
}

void Client::PutIdle(const std::string& key, std::unique_ptr<Stream> s) {
  auto idle = std::make_unique<Idle>();
  idle->dead = std::make_shared<std::atomic<bool>>(false);
  idle->since = Clock::now();
  // The finished exchange's deadlines must not carry over to the pooled stream.
  s->SetReadDeadline(std::nullopt);
  s->SetWriteDeadline(std::nullopt);
  s->NotifyOnPeerClose([dead = idle->dead] { dead->store(true); });
  idle->stream = std::move(s);
  // Declared before the lock guard, so it is destroyed after the unlock and the evicted stream
  // closes outside mu_.
  std::unique_ptr<Idle> evicted;
  std::lock_guard<std::mutex> g(mu_);
  auto& list = idle_[key];
  std::erase_if(list, [](const std::unique_ptr<Idle>& i) { return i->dead->load(); });
  list.push_back(std::move(idle));
  // The oldest entry is at the front: with a limit of 16, adding a 17th drops it.
  if (static_cast<int>(list.size()) > opts_.max_idle_per_host) {
    evicted = std::move(list.front());
    list.erase(list.begin());
  }
}

Result<std::unique_ptr<Stream>> Client::Dial(Context ctx, const URL& url) {
  DialFunc dial;
  // A registered dial function wins over the TCP default, even for "http" and "https". TLS is
  // still layered on top for "https", whatever did the dialing.
  if (auto it = opts_.dialers.find(url.scheme); it != opts_.dialers.end()) {
    dial = it->second;
  } else if (url.scheme == "http" || url.scheme == "https") {
    dial = DialTCP;
  } else {
    return Errorf("unsupported protocol scheme {}", Quote(url.scheme));
  }
  std::shared_ptr<TlsConfig> tls;
  if (url.scheme == "https") {
    KV_ASSIGN_OR_RETURN(tls, Tls());
  }
  auto [dctx, cancel] = WithTimeout(ctx, opts_.dial_timeout);
  ScopeGuard g([&c = cancel] { c(); });
  KV_ASSIGN_OR_RETURN(auto s, dial(dctx, url.Address()));
  if (tls) return TlsClient(std::move(s), tls, HostName(url.host));
  return s;
}

Result<Response> Client::Do(Context parent, const Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  auto url = ParseURL(req.target);
  if (!url.ok()) return Errorf("{} {}: {}", MethodWord(method), Quote(req.target), url.error());
  Context ctx = parent;
  CancelFunc cancel;
  if (opts_.timeout > Clock::duration::zero()) std::tie(ctx, cancel) = WithTimeout(parent, opts_.timeout);
  ScopeGuard g([&] {
    if (cancel) cancel();
  });
  bool retry = false;
  auto res = RoundTrip(ctx, req, *url, &retry);
  // The second attempt passes null, which makes RoundTrip skip the pool and leaves it no way to
  // ask for a third.
  if (!res.ok() && retry && !ctx.Done()) res = RoundTrip(ctx, req, *url, nullptr);
  if (res.ok()) return res;
  Error cause = res.error();
  auto deadline = ctx.Deadline();
  if (ctx.Done()) {
    // When the context ends, the stream is closed and the read or write fails with a secondary
    // error; the context's own error replaces it as the cause.
    cause = ctx.Err();
  } else if (deadline && Clock::now() >= *deadline) {
    // The stream's deadline can beat the context's own timer.
    cause = ErrDeadlineExceeded;
  }
  return Errorf("{} {}: {}", MethodWord(method), Quote(url->String()), cause);
}

Result<Response> Client::RoundTrip(Context ctx, const Request& req, const URL& url, bool* retry) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string key = url.scheme + "://" + url.Address();
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<Stream> s;
  if (retry) s = TakeIdle(key);  // a retry always dials afresh
  const bool reused = s != nullptr;
  if (!s) {
    KV_ASSIGN_OR_RETURN(s, Dial(ctx, url));
  }

  CloseOnDone closer(ctx, s.get());
  s->SetReadDeadline(ctx.Deadline());
  s->SetWriteDeadline(ctx.Deadline());

  std::string out = SerializeRequest(req, url, method);
  if (Error err = s->Write(out.data(), out.size())) {
    // A pooled connection may have been closed by the server just before this write. A fresh one
    // has no such excuse, and a POST is not repeated because the server might already have acted
    // on it.
    if (retry && reused && Replayable(method)) *retry = true;
    return err;
  }

  // The response; informational answers (1xx) are skipped.
  detail::StreamReader reader(*s);
  detail::beast::flat_buffer buf;
  std::optional<detail::bhttp::response_parser<detail::bhttp::string_body>> parser;
  boost::system::error_code ec;
  for (;;) {
    parser.emplace();
    parser->body_limit(opts_.max_response_body_bytes);
    parser->header_limit(1u << 20);
    // A HEAD answer may declare a Content-Length but carries no body, so without this the parser
    // would wait for bytes that do not come.
    if (method == "HEAD") parser->skip(true);
    detail::bhttp::read(reader, buf, *parser, ec);
    if (ec) break;
    int status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  if (ec) {
    // Once a single response byte has arrived the connection was alive, and the failure is
    // reported instead of retried.
    if (retry && reused && reader.bytes() == 0 && Replayable(method)) *retry = true;
    return ResponseReadError(ec, reader);
  }
  auto& msg = parser->get();
  Response res;
  res.status = msg.result_int();
  detail::CopyHeaders(msg, res.headers);
  res.body = std::move(msg.body());
  // Bytes left in buf would be lost with it, leaving the next response out of step; a body that
  // ends at end of stream leaves nothing to reuse.
  bool keep = msg.keep_alive() && !parser->need_eof() && buf.size() == 0;
  // Detached before pooling, or this context's end could close a stream that another request is
  // using. The Done check comes afterwards to catch a close that has already happened.
  closer.Detach();
  if (keep && !ctx.Done()) PutIdle(key, std::move(s));
  return res;
}

Result<Response> Client::DoStream(Context parent, const Request& req, Clock::duration idle) {
  std::string method = req.method.empty() ? "GET" : req.method;
  auto url = ParseURL(req.target);
  if (!url.ok()) return Errorf("{} {}: {}", MethodWord(method), Quote(req.target), url.error());
  // The time-out covers the whole exchange, so it stays with the body.
  Context ctx = parent;
  CancelFunc cancel;
  if (opts_.timeout > Clock::duration::zero()) std::tie(ctx, cancel) = WithTimeout(parent, opts_.timeout);
  auto fail = [&](Error cause) -> Error {
    // Read before cancel runs, because cancelling ends ctx and would turn every failure into a
    // cancellation.
    if (ctx.Done()) cause = ctx.Err();
    if (cancel) cancel();
    return Errorf("{} {}: {}", MethodWord(method), Quote(url->String()), cause);
  };
  if (ctx.Done()) return fail(ctx.Err());
  auto dialed = Dial(ctx, *url);
  if (!dialed.ok()) return fail(dialed.error());
  std::unique_ptr<Stream> s = std::move(*dialed);
  Stream* raw = s.get();
  // From here the body owns the time-out's cancel function.
  auto body = std::make_shared<StreamedResponseBody>(ctx, cancel, std::move(s), idle);
  // Cleared so that fail leaves the cancelling to the body's destructor.
  cancel = nullptr;
  raw->SetReadDeadline(ctx.Deadline());
  // One limit covers the whole write of the request, counted from now; reads get theirs renewed by
  // the body.
  raw->SetWriteDeadline(body->NextDeadline());
  std::string out = SerializeRequest(req, *url, method);
  if (Error err = raw->Write(out.data(), out.size())) return fail(err);
  Response res;
  if (Error err = body->ReadHead(res)) return fail(err);
  // The raw pointer is not used past this point: the stream lives and closes with the body, and is
  // not returned to the pool.
  res.body_stream = std::move(body);
  return res;
}

}  // namespace korvalin::http
