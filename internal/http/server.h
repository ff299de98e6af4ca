#pragma once
// The HTTP/1.1 server: a connection's thread runs a plain loop of read
// request, handle, write response. A handler may answer later
// (Response::later): the connection then waits without a thread, and its
// loop goes on, on a thread of the server's, once the answer comes. It
// serves any StreamListener, so TCP and overlay connections go through the
// same code.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/http/stream.h"

namespace korvalin::http {

using Handler = std::function<Response(Request&)>;

// Returned by Serve once Shutdown was called.
extern const Error& ErrServerClosed;  // "http: Server closed"

// What the route that will serve a request accepts as its body. The server
// resolves it from the request's head (everything but the body) before it
// reads the body, so a request holds no more memory than its route allows.
struct BodyLimit {
  // The largest body, never above the server's max_body_bytes; nullopt
  // leaves the server's limit.
  std::optional<uint64_t> max_bytes;
  // Answers a request whose body is over the limit, called with the
  // request's head and an empty body; the connection closes after it.
  // Null: a plain-text 413. Owned by whoever resolved the limit, which
  // outlives the server.
  const Handler* too_large = nullptr;
  // The handler reads the body from Request::body_reader as it arrives
  // (Route::StreamBody); max_bytes, when set, still bounds it, the server's
  // max_body_bytes does not. The read time-out then runs per read.
  bool stream = false;
};
using BodyLimitFunc = std::function<BodyLimit(const Request& head)>;

struct ServerOptions {
  // Whole request (headers and body), from its first byte; the first
  // request of a connection counts from the accept.
  Clock::duration read_timeout = std::chrono::seconds(60);
  // Writing one response.
  Clock::duration write_timeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection.
  Clock::duration idle_timeout = std::chrono::seconds(120);
  // A connection that waits for its next request longer than this gives
  // its thread's allocator cache back (allocator::MarkThreadIdle): with a
  // thread a connection, every idle one would keep a cache of its own.
  // Handlers that wait long do the same before their wait.
  Clock::duration idle_release = std::chrono::seconds(1);
  // Larger request bodies are answered 413 and the connection closed. A
  // declared length is checked before any of the body is read; a chunked
  // body is counted as it arrives.
  uint64_t max_body_bytes = 64ull << 20;
  // The limit of the route a request goes to, within max_body_bytes (a
  // router's AsBodyLimit()); unset, max_body_bytes holds for every request.
  BodyLimitFunc body_limit;
  uint32_t max_header_bytes = 1u << 20;
  // After refusing a request whose body was not read, unread bytes are
  // drained for at most this long so the client sees the answer rather than
  // a reset.
  Clock::duration linger_timeout = std::chrono::milliseconds(500);
  // Back-off after a failing Accept (file descriptors exhausted, …).
  Clock::duration accept_retry = std::chrono::milliseconds(5);
  // Connections open at once per listener. A connection arriving at the
  // cap closes the one idle the longest (waiting for the next request);
  // with none idle it waits until one goes idle or ends. 0: derived from
  // the open-file limit (DefaultMaxConnections).
  int max_connections = 0;
  // Parent of every request context (carries the process's values).
  Context base_context = Context::Background();
  // Requests may be answered later (Request::suspendable); off, a handler
  // that waits holds its connection's thread.
  bool late_answers = true;
  // Threads that served a connection are kept, idle, up to this many, for
  // the next connection or late answer; beyond it they end.
  int idle_threads = 64;
  // A kept-alive connection waits for its next request without a thread
  // where its stream can report readiness (Stream::NotifyOnReadable);
  // off, or on a stream that cannot, the wait holds a thread.
  bool park_idle = true;
  // Parking follows late answers only, by default: a client that waited
  // (a long-polling /sync) sends its next request at once and then waits
  // again, while a connection answered at once keeps its thread, since
  // parking after every answer cost a busy client most of its throughput
  // (each request through the readiness watcher and the ready queue).
  bool park_after_direct = false;
  // Parked connections that turned readable and late answers go on at
  // most this many at once, so that a wake of thousands neither starts a
  // thread each nor delays new connections, which never wait behind them.
  // More at once made each slower, the sender's request among them
  // (measured: 4 kept a send as fast as without parking, 8 and more did
  // not).
  int resume_threads = 4;
  // Of resume_threads, those for late answers alone (at least one and at
  // most all but one; with a single resume thread it serves both in turn);
  // the others serve next requests first and answers while no request
  // waits. A wake's answers thus neither queue behind the next requests of
  // the wake before (thousands, each registering its wait again) nor wait
  // for threads such requests hold while they wait on the wake's locks;
  // the requests keep threads of their own.
  int resume_answer_threads = 1;
  // Idle threads kept ready (within idle_threads) so that a new
  // connection or a resumed one never waits for a thread to start.
  int spare_threads = 2;
  // A resumed connection still busy after this (a handler that waits, a
  // slow client) stops counting against resume_threads.
  Clock::duration resume_slice = std::chrono::milliseconds(20);
};

// The cap of connections per listener under the process's current
// open-file limit: a TCP connection holds a thread, its socket and a
// wake-up descriptor, and two listeners and the stores need room beside
// them.
int DefaultMaxConnections();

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
  Error Shutdown(Context ctx = Context::Background());

  // Connections currently open, and those of them waiting for a request
  // (for tests and metrics).
  int ActiveConnections();
  int IdleConnections();
  // Requests waiting for their late answer, and the threads the server
  // holds for its connections, busy or idle.
  int SuspendedRequests();
  int ConnectionThreads();
  // Parked connections and late answers ready to go on, waiting for one of
  // the resume threads.
  int ReadyConnections();

 private:
  struct Conn;
  struct Exchange;
  struct Slots;
  class Threads;
  class IdleTimer;
  enum class Wait { kEnd, kReady, kParked };
  void ServeConn(std::shared_ptr<Conn> c);
  // Runs step, a part of c's request loop, and ends the connection unless
  // step left a request waiting for its late answer (returned true).
  void Drive(const std::shared_ptr<Conn>& c, const std::function<bool()>& step);
  // The request loop from the wait for the next request; true when a
  // request was suspended.
  // woken: the wait already ended with bytes in c's buffer.
  bool ServeRequests(const std::shared_ptr<Conn>& c, bool woken = false);
  void Resume(const std::shared_ptr<Conn>& c, Response res);
  void EndConn(const std::shared_ptr<Conn>& c);
  // The steps of one request; false ends the connection (after whatever
  // answer the step owed the client).
  // Waits for the first bytes of the next request.
  Wait AwaitRequest(const std::shared_ptr<Conn>& c);
  // After the wait: false when the connection was closed meanwhile.
  bool EndWait(Conn& c);
  // Parks c until its stream is readable; false when it cannot.
  bool Park(const std::shared_ptr<Conn>& c);
  // The next request of a parked connection arrived (or its end).
  void Unpark(const std::shared_ptr<Conn>& c);
  bool ReadHead(Conn& c, Exchange& x);
  // Reads the body within the route's limit, or hands it to the handler
  // unread for a streaming route.
  bool ReadBody(Conn& c, Exchange& x);
  // Calls the handler; an answer to come later leaves the request in
  // flight.
  Response Handle(Conn& c, Exchange& x);
  // Ends the request in flight with its answer.
  Response Finish(Conn& c, Exchange& x, Response res);
  // Writes the answer; false when the connection does not go on.
  bool Answer(Conn& c, Exchange& x, const Response& res);
  // Closes the connection of slots idle the longest; false when none is
  // idle. Called with mu_ held.
  bool EvictLongestIdle(const std::shared_ptr<Slots>& slots);
  Response CallHandler(const Handler& h, Request& req);

  Handler handler_;
  ServerOptions opts_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::atomic<bool> shutting_down_{false};  // set under mu_
  std::set<StreamListener*> listeners_;     // guarded by mu_
  std::set<std::shared_ptr<Conn>> conns_;   // guarded by mu_
  int serving_ = 0;                         // Serve calls running; guarded by mu_
  std::condition_variable cv_;              // conns_, serving_ or shutting_down_ changed; a connection went idle
  std::atomic<int> waiting_for_slot_{0};    // Serve calls at their cap: idle connections notify cv_
  std::atomic<int> suspended_{0};
  std::unique_ptr<IdleTimer> idle_timer_;  // closes parked connections at their idle time-out
  // Last, so that it goes first: its threads may still be leaving a
  // connection that used the members above.
  std::unique_ptr<Threads> threads_;
};

}  // namespace korvalin::http
