#pragma once
// The HTTP/1.1 server: one thread per connection running a plain loop of
// read request, handle, write response. It serves any StreamListener, so TCP
// and overlay connections go through the same code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/http/stream.h"

namespace korvalin::http {

using Handler = std::function<Response(Request&)>;

// Returned by Serve once Shutdown was called.
extern const Error ErrServerClosed;  // "http: Server closed"

struct ServerOptions {
  // Whole request (headers and body), from its first byte; the first
  // request of a connection counts from the accept.
  Clock::duration read_timeout = std::chrono::seconds(60);
  // Writing one response.
  Clock::duration write_timeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection.
  Clock::duration idle_timeout = std::chrono::seconds(120);
  // Larger request bodies are answered 413 and the connection closed.
  uint64_t max_body_bytes = 64ull << 20;
  uint32_t max_header_bytes = 1u << 20;
  // After refusing a request whose body was not read, unread bytes are
  // drained for at most this long so the client sees the answer rather than
  // a reset.
  Clock::duration linger_timeout = std::chrono::milliseconds(500);
  // Back-off after a failing Accept (file descriptors exhausted, …).
  Clock::duration accept_retry = std::chrono::milliseconds(5);
  // Parent of every request context (carries the process's values).
  Context base_context = Context::Background();
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  // Shuts down and waits for connection threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener fails or Shutdown; each stream gets its own
  // thread. Several listeners may be served at once from several threads.
  // Returns ErrServerClosed after Shutdown. The listener must outlive the
  // call.
  Error Serve(StreamListener& listener);

  // Stops accepting, closes idle connections and cancels the context of
  // every request in flight; connections close after their current
  // response. Waits for every connection to finish, or until ctx ends (then
  // the remaining streams are closed and ctx's error returned).
  Error Shutdown(const Context& ctx = Context::Background());

  // Connections currently open (for tests and metrics).
  int ActiveConnections();

 private:
  struct Conn;
  void ServeConn(std::shared_ptr<Conn> c);
  Response CallHandler(Request& req);

  Handler handler_;
  ServerOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::atomic<bool> shutting_down_{false};  // set under mu_
  std::set<StreamListener*> listeners_;     // guarded by mu_
  std::set<std::shared_ptr<Conn>> conns_;   // guarded by mu_
  int serving_ = 0;                         // Serve calls running; guarded by mu_
  std::condition_variable cv_;              // conns_ or serving_ changed
};

}  // namespace korvalin::http
