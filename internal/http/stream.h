#pragma once
// Byte streams the HTTP server serves and the HTTP client dials: TCP
// connections and streams carried by the overlay both implement Stream, so
// the same server loop and client code run over either.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::http {

// Returned by Read/Write once their deadline has passed.
extern const Error& ErrTimeout;  // "i/o timeout"
// Returned by operations on a closed stream or listener.
extern const Error& ErrClosed;  // "use of closed network connection"

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at most n bytes into buf; 0 means the peer closed its side.
  // Blocks until data, end of stream, the read deadline or Close().
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all n bytes, blocking under the write deadline.
  virtual Error Write(const char* buf, size_t n) = 0;
  // Read for a wait that only Close() and the read deadline in force when
  // it starts may end: a deadline set from another thread meanwhile applies
  // from the next call. The server waits for a kept-alive connection's next
  // request with it, which a transport may serve with fewer system calls.
  virtual Result<size_t> ReadIdle(char* buf, size_t n) { return Read(buf, n); }

  // A deadline of nullopt means none. Applies to calls already blocked too.
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;

  // Closes both directions and wakes blocked Read/Write calls. Idempotent.
  virtual void Close() = 0;
  // Ends the sending side only, where the transport can (TCP sends its
  // FIN); reads go on. The server uses it so a refused client sees the
  // answer and the end rather than a reset. Does nothing by default.
  virtual void CloseWrite() {}

  // Calls cb (once, from any thread) when the peer closes or the stream
  // fails, while the caller is not reading: the server uses it to cancel a
  // request whose client went away. A second call replaces the callback;
  // nullptr removes it. Data arriving (a pipelined request) does not fire it.
  virtual void NotifyOnPeerClose(std::function<void()> cb) = 0;

  // Calls cb once (from any thread, maybe before returning) when a Read
  // would not block: data, the peer's close, a failure or Close(). Lets a
  // connection wait for its next request without a thread. False when the
  // stream cannot tell; cb is then dropped. One registration at a time.
  virtual bool NotifyOnReadable(std::function<void()> /*cb*/) { return false; }

  // "host:port" for TCP; the peer's identity for overlay streams.
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
};

// A source of incoming streams: a TCP acceptor or the overlay node.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // Blocks until a stream arrives; ErrClosed once Close() was called.
  virtual Result<std::unique_ptr<Stream>> Accept() = 0;
  virtual void Close() = 0;
  virtual std::string Address() const = 0;
};

// Opens a stream to an address ("host:port", or whatever a transport's
// scheme names). The HTTP client's transport is one of these.
using DialFunc = std::function<Result<std::unique_ptr<Stream>>(Context ctx, const std::string& address)>;

}  // namespace korvalin::http
