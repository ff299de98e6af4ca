#include "internal/http/server.h"

#include <cxxabi.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <stdexcept>
#include <thread>

#include "internal/allocator.h"
#include "internal/http/beast_io.h"
#include "internal/http/body.h"
#include "internal/http/later.h"
#include "internal/http/tls.h"
#include "internal/log.h"
#include "internal/task.h"

namespace korvalin::http {

const Error& ErrServerClosed = *new Error(NewError("http: Server closed"));

namespace {

using detail::bhttp::error;

// "Date" value, formatted once a second.
const std::string& HttpDate() {
  static thread_local time_t cached_at = 0;
  static thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cached_at) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_at = now;
  }
  return cached;
}

// Ranks connections by when they began to wait: the clock rather than a
// counter of the server's, which every request of every connection would
// write.
uint64_t WaitRank() { return static_cast<uint64_t>(Clock::now().time_since_epoch().count()); }

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The wire form of a response head; the body follows unless head_only.
std::string SerializeHead(const Response& res, int version, bool keep_alive, bool head_request) {
  std::string out;
  out.reserve(256 + res.headers.All().size() * 48);
  std::string_view reason = StatusText(res.status);
  char status[16];
  const char* statusEnd = std::to_chars(status, status + sizeof status, res.status).ptr;
  out += "HTTP/1.1 ";
  out.append(status, static_cast<size_t>(statusEnd - status));
  out += ' ';
  out += reason.empty() ? std::string_view("status code") : reason;
  out += "\r\n";
  bool has_date = false;
  std::optional<std::string> head_length;
  for (const auto& [k, v] : res.headers.All()) {
    if (EqualFold(k, "Content-Length")) {
      if (head_request) head_length = v;
      continue;
    }
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    if (EqualFold(k, "Date")) has_date = true;
    detail::AppendHeaderLine(out, k, v);
  }
  if (!has_date) detail::AppendHeaderLine(out, "Date", HttpDate());
  if (!NoBodyStatus(res.status)) {
    const uint64_t length =
        res.body_stream ? static_cast<uint64_t>(std::max<int64_t>(res.body_stream_length, 0)) : res.body.size();
    detail::AppendHeaderLine(out, "Content-Length",
                             head_length && !res.body_stream ? *head_length : std::to_string(length));
  }
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

Response PlainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

// Pieces of a streamed body moved per read or write.
constexpr size_t kStreamChunk = 256 * 1024;

// The body of a request to a streaming route, read from the connection as
// the handler asks for it. The read time-out runs per read, so a large
// body is bounded by its progress rather than by one deadline.
class StreamedRequestBody final : public BodyReader {
 public:
  using Parser = detail::bhttp::request_parser<detail::bhttp::buffer_body>;
  StreamedRequestBody(Stream& s, detail::StreamReader& reader, detail::beast::flat_buffer& buf,
                      detail::bhttp::request_parser<detail::bhttp::string_body>&& head,
                      std::optional<uint64_t> max_bytes, Clock::duration timeout, std::function<Error()> send_continue)
      : s_(s),
        reader_(reader),
        buf_(buf),
        parser_(std::move(head)),
        timeout_(timeout),
        send_continue_(std::move(send_continue)) {
    parser_.body_limit(max_bytes ? boost::optional<uint64_t>(*max_bytes) : boost::none);
    // A body of a declared length needs no parsing: it is read straight
    // into the caller's buffer, past the bytes that came with the head.
    if (!parser_.chunked() && parser_.content_length()) left_ = *parser_.content_length();
    // Reads are as large as the buffer's free room: room for large ones.
    buf_.reserve(kStreamChunk);
  }

  Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return failed_;
    if (Complete() || n == 0) return size_t{0};
    if (send_continue_) {
      // The client waits for this before it sends the body.
      failed_ = send_continue_();
      send_continue_ = nullptr;
      if (failed_) return failed_;
    }
    s_.SetReadDeadline(Clock::now() + timeout_);
    if (left_) return ReadDeclared(out, n);
    boost::system::error_code ec;
    size_t got = detail::ReadBodySome(reader_, buf_, parser_, out, n, ec);
    if (!ec) return got;
    if (ec == error::body_limit) {
      failed_ = ErrBodyTooLarge;
    } else if (reader_.last_error()) {
      failed_ = reader_.last_error();
    } else if (ec == error::partial_message || ec == error::end_of_stream) {
      failed_ = NewError("unexpected EOF");
    } else {
      failed_ = Errorf("malformed HTTP request body: {}", ec.message());
    }
    return failed_;
  }

  // The whole body was read, so the connection can carry another request.
  bool Complete() const { return !failed_ && (left_ ? *left_ == 0 : parser_.is_done()); }

 private:
  Result<size_t> ReadDeclared(char* out, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, *left_));
    size_t got = 0;
    if (buf_.size() > 0) {
      got = std::min(n, buf_.size());
      std::memcpy(out, buf_.data().data(), got);
      buf_.consume(got);
    } else {
      auto r = s_.Read(out, n);
      if (!r.ok()) return failed_ = r.error();
      if (*r == 0) return failed_ = NewError("unexpected EOF");
      got = *r;
    }
    *left_ -= got;
    return got;
  }

  Stream& s_;
  detail::StreamReader& reader_;
  detail::beast::flat_buffer& buf_;
  Parser parser_;
  Clock::duration timeout_;
  std::function<Error()> send_continue_;
  std::optional<uint64_t> left_;  // bytes of a declared length still to come
  Error failed_;
};

// Copies exactly length bytes of body to s, each piece under the write
// time-out; a body that ends early or fails ends the connection.
Error WriteStreamedBody(Stream& s, BodyReader& body, int64_t length, Clock::duration timeout) {
  auto chunk = std::make_unique<char[]>(kStreamChunk);
  uint64_t left = static_cast<uint64_t>(std::max<int64_t>(length, 0));
  while (left > 0) {
    KV_ASSIGN_OR_RETURN(size_t n, body.Read(chunk.get(), std::min<uint64_t>(left, kStreamChunk)));
    if (n == 0) return NewError("http: response body shorter than its Content-Length");
    s.SetWriteDeadline(Clock::now() + timeout);
    KV_TRY(s.Write(chunk.get(), n));
    left -= n;
  }
  return Error();
}

using HeadParser = detail::bhttp::request_parser<detail::bhttp::string_body>;

// The cancel function of the request a connection runs, for the peer's
// hang-up (reported from another thread).
class InFlight {
 public:
  // cancel (or null between requests) stays valid until the next Set.
  void Set(const CancelFunc* cancel) {
    std::lock_guard<std::mutex> g(mu_);
    cancel_ = cancel;
    if (cancel_ && closed_) (*cancel_)();  // gone already
  }
  void PeerClosed() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    if (cancel_) (*cancel_)();
  }

 private:
  std::mutex mu_;
  const CancelFunc* cancel_ = nullptr;  // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
};

}  // namespace

// One request and what its answer depends on.
struct Server::Exchange {
  HeadParser parser;
  Request req;
  int version = 11;
  bool head_request = false;
  bool keep_alive = true;
  std::unique_ptr<StreamedRequestBody> streamed;
  CancelFunc cancel;  // of req.ctx, while the request is in flight
};

struct Server::Slots {
  int open = 0;  // connections counted against the cap; guarded by Server::mu_
};

struct Server::Conn {
  std::unique_ptr<Stream> stream;
  std::shared_ptr<Slots> slots;  // of the listener it came from
  bool counted = false;          // holds one of slots' places; guarded by Server::mu_
  // Per connection, so that busy connections share no lock.
  std::mutex mu;
  bool idle = false;        // waiting for a request; guarded by mu
  bool evicted = false;     // closed to make room; guarded by mu
  uint64_t idle_since = 0;  // rank of the moment it went idle; guarded by mu

  // The request loop's state, held here rather than on a thread's stack.
  std::unique_ptr<detail::StreamReader> reader;
  detail::beast::flat_buffer buf;
  bool tls = false;
  std::string remote;
  Context ctx = Context::Background();  // parent of its requests' contexts
  CancelFunc cancel;
  std::shared_ptr<InFlight> in_flight;
  bool first = true;           // no request read yet
  bool answered_late = false;  // its last answer was a late one
  Clock::time_point read_deadline;
  std::optional<Exchange> x;  // the request being served
  // While parked: its place in the idle timer; guarded by the timer's lock.
  std::optional<std::multimap<Clock::time_point, std::shared_ptr<Conn>>::iterator> parked;
};

// Closes parked connections whose idle time-out passed: closing wakes
// their readiness callback, and the connection ends on a pooled thread.
// One thread, started with the first parked connection.
class Server::IdleTimer {
 public:
  ~IdleTimer() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Add(const std::shared_ptr<Conn>& c, Clock::time_point deadline) {
    std::lock_guard<std::mutex> g(mu_);
    const bool first = due_.empty() || deadline < due_.begin()->first;
    c->parked = due_.emplace(deadline, c);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { Run(); });
    } else if (first) {
      cv_.notify_all();
    }
  }

  // After it returns the timer no longer touches c.
  void Remove(Conn& c) {
    std::lock_guard<std::mutex> g(mu_);
    if (!c.parked) return;
    due_.erase(*c.parked);
    c.parked.reset();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = due_.begin();
      if (Clock::now() < it->first) {
        const Clock::time_point when = it->first;  // the entry may go while we wait
        cv_.wait_until(lock, when);
        continue;
      }
      std::shared_ptr<Conn> c = std::move(it->second);
      due_.erase(it);
      c->parked.reset();
      c->stream->Close();  // under the lock: the connection cannot end meanwhile
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::shared_ptr<Conn>> due_;  // guarded by mu_
  bool stop_ = false;                                            // guarded by mu_
  std::thread thread_;
};

// Threads for connections, kept for reuse. A connection's loop runs on one
// from its accept until it ends, parks or a request of it waits for a late
// answer (Run: a free thread, else one started on the caller's, so an
// accepted connection never waits). Parked connections turning readable and
// late answers come in bursts (a wake of thousands) from threads that must
// not stall: they join a ready queue (Ready) that at most ready_max threads
// serve at once, and the callers never start a thread; a keeper thread
// starts what the queue and a reserve of spare idle threads need. The queue
// has two lanes, clients' next requests and late answers. Of the ready_max
// places, answer_share run late answers only; the others run next requests
// first and answers while no request waits. A next request may wait on
// what a wake holds (the sync API's notifier while it wakes thousands), so
// a wake's answers neither queue behind the next requests of the wake
// before nor wait for places those hold; the requests keep places of their
// own. A ready task still running after ready_slice (a handler that waits,
// a slow client) stops counting against ready_max, so one slow request
// cannot hold up the others. Idle threads beyond max_idle end.
class Server::Threads {
 public:
  struct Limits {
    int max_idle = 64;
    Clock::duration idle_release = std::chrono::seconds(1);
    int ready_max = 8;
    // Of ready_max, the places for late answers only.
    int answer_share = 1;
    int spare = 2;
    Clock::duration ready_slice = std::chrono::milliseconds(20);
  };
  enum Lane { kRequests, kAnswers };

  explicit Threads(Limits l) : l_(l) {
    l_.spare = std::clamp(l_.spare, 0, l_.max_idle);
    l_.ready_max = std::max(l_.ready_max, 1);
    // A single place serves both lanes in turn.
    slots_[kAnswers] = l_.ready_max == 1 ? 0 : std::clamp(l_.answer_share, 1, l_.ready_max - 1);
    slots_[kRequests] = l_.ready_max - slots_[kAnswers];
  }
  // Runs what is queued, then waits for every thread to end.
  ~Threads() {
    std::unique_lock<std::mutex> lock(mu_);
    stop_ = true;
    work_cv_.notify_all();
    keeper_cv_.notify_all();
    gone_cv_.wait(lock, [&] { return threads_ == 0 && !keeper_running_; });
  }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  void Run(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      work_.push_back(std::move(fn));
      // Idle threads take general work before ready work, so each queued
      // piece has an idle thread of its own or gets a new one here.
      if (static_cast<int>(work_.size()) <= idle_) {
        work_cv_.notify_one();
        return;
      }
      threads_++;
      starting_++;  // counted as on its way, so the keeper starts none for it
    }
    Go("http-conn", [this] { Loop(); });
  }

  // rank: when the connection began to wait (WaitRank); within
  // a lane the one that waited longest goes first, as a scheduler favours
  // a thread that slept: a client back after a pause (a sender) does not
  // queue behind a crowd that was answered a moment ago.
  void Ready(Lane lane, uint64_t rank, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mu_);
    StartKeeperLocked();  // normally running since the connection parked or waited
    ready_[lane].emplace(rank, std::move(fn));
    if (ReadyRunnableLocked()) work_cv_.notify_one();
    NudgeKeeperLocked();
  }

  // Before the first connection parks or waits for a late answer, on its
  // own thread: a server that does neither (overlay streams) needs no
  // keeper and keeps no spare threads.
  void StartKeeper() {
    if (keeper_started_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(mu_);
    StartKeeperLocked();
  }

  // The calling thread's ready task is about to wait long (a stream that
  // cannot park): it stops counting against ready_max.
  void LeaveReady() {
    Worker* w = tl_worker_;
    if (!w || w->owner != this) return;
    std::lock_guard<std::mutex> g(mu_);
    LeaveReadyLocked(*w);
  }

  int Count() {
    std::lock_guard<std::mutex> g(mu_);
    return threads_;
  }

  // Ready tasks waiting for a thread.
  int Waiting() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(ReadySizeLocked());
  }

 private:
  struct Worker {
    Threads* owner;
    std::optional<Lane> ready;  // the place of the ready task it runs; guarded by mu_
    uint64_t since = 0;         // the keeper's round when it took it; guarded by mu_
  };
  static thread_local Worker* tl_worker_;

  size_t ReadySizeLocked() const { return ready_[kRequests].size() + ready_[kAnswers].size(); }
  bool ReadyEmptyLocked() const { return ReadySizeLocked() == 0; }
  // The next ready task to run: its place and its lane.
  struct Pick {
    Lane place, lane;
  };
  std::optional<Pick> PickLocked() const {
    const bool answers = !ready_[kAnswers].empty(), requests = !ready_[kRequests].empty();
    if (answers && running_[kAnswers] < slots_[kAnswers]) return Pick{kAnswers, kAnswers};
    if (running_[kRequests] >= slots_[kRequests] || (!answers && !requests)) return std::nullopt;
    if (answers && requests && slots_[kAnswers] == 0) {
      return Pick{kRequests, last_lane_ == kAnswers ? kRequests : kAnswers};
    }
    return Pick{kRequests, requests ? kRequests : kAnswers};
  }
  bool ReadyRunnableLocked() const { return PickLocked().has_value(); }
  // Ready tasks wait, all places for them taken.
  bool ReadyBlockedLocked() const { return !ReadyEmptyLocked() && !ReadyRunnableLocked(); }

  // Threads the queues and the reserve want beyond those idle or starting.
  int DeficitLocked() const {
    const int answers = static_cast<int>(ready_[kAnswers].size());
    const int own = std::min(answers, std::max(slots_[kAnswers] - running_[kAnswers], 0));
    const int rest = std::min(static_cast<int>(ready_[kRequests].size()) + answers - own,
                              std::max(slots_[kRequests] - running_[kRequests], 0));
    return static_cast<int>(work_.size()) + own + rest + l_.spare - idle_ - starting_;
  }

  // hand_on: another thread is to take the place (the caller does not
  // look for a task next).
  void LeaveReadyLocked(Worker& w, bool hand_on = true) {
    if (!w.ready) return;
    running_[*w.ready]--;
    w.ready.reset();
    if (hand_on && !ReadyEmptyLocked()) {
      work_cv_.notify_one();
      NudgeKeeperLocked();
    }
  }

  void StartKeeperLocked() {
    if (keeper_running_ || stop_) return;
    keeper_running_ = true;
    keeper_started_.store(true, std::memory_order_release);
    Go("http-keeper", [this] { Keep(); });
  }

  // A keeper timing a slice looks at the queue again when it ends: only a
  // thread deficit wakes it earlier, so that a burst does not wake it once
  // a task.
  void NudgeKeeperLocked() {
    if (DeficitLocked() > 0 || (!keeper_slicing_ && ReadyBlockedLocked())) {
      keeper_cv_.notify_one();
    }
  }

  // Starts the threads the queues and the reserve want, and ends the ready
  // turn of tasks that outlast a slice while others wait.
  void Keep() {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Clock::time_point> slice_end;
    uint64_t round = 0;
    for (;;) {
      while (!stop_ && DeficitLocked() > 0) {
        threads_++;
        starting_++;
        lock.unlock();
        Go("http-conn", [this] { Loop(); });
        lock.lock();
      }
      if (stop_) break;
      if (ReadyBlockedLocked()) {
        // Tasks taken before this round began that still run when it ends
        // have had their slice.
        if (!slice_end) {
          round = ++round_;
          slice_end = Clock::now() + l_.ready_slice;
          keeper_slicing_ = true;
        }
        if (keeper_cv_.wait_until(lock, *slice_end, [&] { return stop_ || DeficitLocked() > 0; })) continue;
        for (Worker* w : workers_) {
          if (w->ready && w->since < round && !ReadyEmptyLocked()) LeaveReadyLocked(*w);
        }
        slice_end.reset();
        keeper_slicing_ = false;
        continue;
      }
      slice_end.reset();
      keeper_slicing_ = false;
      keeper_cv_.wait(lock, [&] { return stop_ || DeficitLocked() > 0 || ReadyBlockedLocked(); });
    }
    keeper_running_ = false;
    gone_cv_.notify_all();
  }

  // Takes the next task, general work first; with mu_ held.
  bool TakeLocked(Worker& w, std::function<void()>& fn) {
    if (!work_.empty()) {
      fn = std::move(work_.front());
      work_.pop_front();
      // A ready place this thread left stays open for another.
      if (ReadyRunnableLocked()) work_cv_.notify_one();
    } else if (auto pick = PickLocked()) {
      auto first = ready_[pick->lane].begin();
      fn = std::move(first->second);
      ready_[pick->lane].erase(first);
      w.ready = pick->place;
      w.since = round_;
      running_[pick->place]++;
      last_lane_ = pick->lane;
    } else {
      return false;
    }
    NudgeKeeperLocked();  // the reserve may want a thread again
    return true;
  }

  void Loop() {
    Worker w{this, std::nullopt, 0};
    tl_worker_ = &w;
    std::unique_lock<std::mutex> lock(mu_);
    starting_--;
    workers_.push_back(&w);
    std::function<void()> fn;
    for (;;) {
      if (!TakeLocked(w, fn)) {
        if (stop_ || idle_ >= l_.max_idle) break;
        idle_++;
        auto has_work = [&] { return stop_ || !work_.empty() || ReadyRunnableLocked(); };
        // Past idle_release without work the thread's allocator cache goes
        // back; then it waits on.
        if (!work_cv_.wait_for(lock, l_.idle_release, has_work)) {
          lock.unlock();
          allocator::MarkThreadIdle();
          lock.lock();
          work_cv_.wait(lock, has_work);
        }
        idle_--;
        if (!TakeLocked(w, fn)) {
          if (stop_) break;
          continue;
        }
      }
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      // This thread takes the next ready task itself: waking another for
      // it would cost a context switch a task in a burst.
      LeaveReadyLocked(w, false);
    }
    workers_.erase(std::find(workers_.begin(), workers_.end(), &w));
    threads_--;
    tl_worker_ = nullptr;
    gone_cv_.notify_all();
    // A thread leaving may take the reserve below its mark.
    NudgeKeeperLocked();
  }

  Limits l_;
  std::mutex mu_;
  std::condition_variable work_cv_, gone_cv_, keeper_cv_;
  std::deque<std::function<void()>> work_;                   // guarded by mu_
  std::multimap<uint64_t, std::function<void()>> ready_[2];  // per lane, by rank; guarded by mu_
  std::vector<Worker*> workers_;                             // guarded by mu_
  int threads_ = 0;                                          // guarded by mu_
  int idle_ = 0;                                             // waiting for work; guarded by mu_
  int starting_ = 0;                                         // started, not yet looking for work; guarded by mu_
  int slots_[2] = {0, 0};                                    // places for ready tasks, per kind
  int running_[2] = {0, 0};                                  // ready tasks in each kind of place; guarded by mu_
  Lane last_lane_ = kRequests;                               // guarded by mu_
  uint64_t round_ = 0;                                       // the keeper's slice rounds; guarded by mu_
  bool keeper_running_ = false;                              // guarded by mu_
  bool keeper_slicing_ = false;                              // the keeper times a slice; guarded by mu_
  std::atomic<bool> keeper_started_{false};                  // once keeper_running_ was set
  bool stop_ = false;                                        // guarded by mu_
};

thread_local Server::Threads::Worker* Server::Threads::tl_worker_ = nullptr;

int DefaultMaxConnections() {
  rlimit rl{};
  uint64_t files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) files = rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : rl.rlim_cur;
  // Two descriptors a connection (its socket and the wake-up descriptor
  // its reads wait with), two listeners, and a quarter of the descriptors
  // for the rest of the process; threads bound it from above.
  uint64_t n = files * 3 / 4 / 2;
  return static_cast<int>(std::clamp<uint64_t>(n, 16, 10000));
}

Server::Server(Handler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(std::move(opts)), ctx_(Context::Background()) {
  std::tie(ctx_, cancel_) = WithCancel(opts_.base_context);
  idle_timer_ = std::make_unique<IdleTimer>();
  Threads::Limits limits;
  limits.max_idle = std::max(opts_.idle_threads, 0);
  limits.idle_release = opts_.idle_release;
  limits.ready_max = opts_.resume_threads;  // at least 1: Threads sees to it
  limits.answer_share = opts_.resume_answer_threads;
  limits.spare = opts_.spare_threads;
  limits.ready_slice = opts_.resume_slice;
  threads_ = std::make_unique<Threads>(limits);
}

Server::~Server() { (void)Shutdown(); }

int Server::ActiveConnections() {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(conns_.size());
}

int Server::IdleConnections() {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (const auto& c : conns_) {
    std::lock_guard<std::mutex> cg(c->mu);
    n += c->idle && !c->evicted;
  }
  return n;
}

int Server::SuspendedRequests() { return suspended_.load(); }

int Server::ConnectionThreads() { return threads_->Count(); }

int Server::ReadyConnections() { return threads_->Waiting(); }

bool Server::EvictLongestIdle(const std::shared_ptr<Slots>& slots) {
  for (;;) {
    std::shared_ptr<Conn> oldest;
    uint64_t since = 0;
    for (const auto& c : conns_) {
      if (c->slots != slots || !c->counted) continue;
      std::lock_guard<std::mutex> cg(c->mu);
      if (c->idle && !c->evicted && (!oldest || c->idle_since < since)) {
        oldest = c;
        since = c->idle_since;
      }
    }
    if (!oldest) return false;
    std::lock_guard<std::mutex> cg(oldest->mu);
    if (!oldest->idle || oldest->idle_since != since) continue;  // woke up meanwhile
    oldest->evicted = true;
    oldest->stream->Close();
    oldest->counted = false;
    slots->open--;
    return true;
  }
}

Error Server::Serve(StreamListener& listener) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (shutting_down_) return ErrServerClosed;
    listeners_.insert(&listener);
    serving_++;
  }
  ScopeGuard done([&] {
    std::lock_guard<std::mutex> g(mu_);
    listeners_.erase(&listener);
    serving_--;
    cv_.notify_all();
  });
  const int cap = opts_.max_connections > 0 ? opts_.max_connections : DefaultMaxConnections();
  auto slots = std::make_shared<Slots>();
  Clock::duration backoff = opts_.accept_retry;
  for (;;) {
    auto accepted = listener.Accept();
    std::unique_lock<std::mutex> lock(mu_);
    if (shutting_down_) {
      if (accepted.ok()) (*accepted)->Close();
      return ErrServerClosed;
    }
    if (!accepted.ok()) {
      lock.unlock();
      if (Is(accepted.error(), ErrClosed)) return accepted.error();
      // Transient failures (descriptor limits) must not end the server.
      Log()
          .WithError(accepted.error())
          .Warnf("http: Accept error; retrying in {}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count());
      if (!ctx_.SleepFor(backoff)) return ErrServerClosed;
      backoff = std::min<Clock::duration>(backoff * 2, std::chrono::seconds(1));
      continue;
    }
    backoff = opts_.accept_retry;
    auto c = std::make_shared<Conn>();
    c->stream = std::move(*accepted);
    c->slots = slots;
    if (slots->open >= cap) {
      // Counted before looking, so a connection going idle meanwhile
      // either is seen or wakes us.
      waiting_for_slot_++;
      ScopeGuard stop_waiting([&] { waiting_for_slot_--; });
      while (slots->open >= cap && !EvictLongestIdle(slots)) {
        cv_.wait(lock);
        if (shutting_down_) {
          c->stream->Close();
          return ErrServerClosed;
        }
      }
    }
    slots->open++;
    c->counted = true;
    conns_.insert(c);
    lock.unlock();
    threads_->Run([this, c] { ServeConn(c); });
  }
}

Error Server::Shutdown(Context ctx) {
  {
    std::lock_guard<std::mutex> g(mu_);
    shutting_down_ = true;
    for (StreamListener* l : listeners_) l->Close();
    for (const auto& c : conns_) {
      std::lock_guard<std::mutex> cg(c->mu);
      if (c->idle) c->stream->Close();
    }
    cv_.notify_all();
  }
  // Requests in flight see their context end; their connections close
  // after the response.
  cancel_();
  std::unique_lock<std::mutex> lock(mu_);
  if (ctx.Wait(lock, cv_, [&] { return conns_.empty() && serving_ == 0; })) return Error();
  for (const auto& c : conns_) c->stream->Close();
  return ctx.Err();
}

Response Server::CallHandler(const Handler& h, Request& req) {
  try {
    return h(req);
  } catch (const std::exception& e) {
    LoggerFromContext(req.ctx).WithField("path", req.path).Errorf("http: handler failed: {}", e.what());
  } catch (...) {
    LoggerFromContext(req.ctx).WithField("path", req.path).Error("http: handler failed with a non-standard exception");
  }
  return PlainError(500, "Internal Server Error\n");
}

void Server::ServeConn(std::shared_ptr<Conn> c) {
  Drive(c, [&] {
    Stream& s = *c->stream;
    c->reader = std::make_unique<detail::StreamReader>(s);
    c->tls = IsTLSStream(s);
    c->remote = s.RemoteAddress();
    // Request contexts hang off one context per connection, which hangs off
    // the server's: shutdown reaches every request without a shared lock.
    std::tie(c->ctx, c->cancel) = WithCancel(ctx_);
    // A client that goes away while its request runs (a long-poll) ends the
    // request's context. One registration for the connection: each request
    // only names what to cancel.
    c->in_flight = std::make_shared<InFlight>();
    s.NotifyOnPeerClose([in_flight = c->in_flight] { in_flight->PeerClosed(); });
    c->read_deadline = Clock::now() + opts_.read_timeout;
    return ServeRequests(c);
  });
}

void Server::Drive(const std::shared_ptr<Conn>& c, const std::function<bool()>& step) {
  try {
    if (step()) return;  // c belongs to its late answer now
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const std::exception& e) {
    // Whatever goes wrong in one connection ends that connection only.
    Log().WithField("remote", c->stream->RemoteAddress()).Errorf("http: connection failed: {}", e.what());
  } catch (...) {
    Log()
        .WithField("remote", c->stream->RemoteAddress())
        .Error("http: connection failed with a non-standard exception");
  }
  EndConn(c);
}

void Server::EndConn(const std::shared_ptr<Conn>& c) {
  if (c->cancel) c->cancel();
  if (c->in_flight) c->stream->NotifyOnPeerClose(nullptr);
  c->stream->Close();
  c->x.reset();
  c->reader.reset();
  std::lock_guard<std::mutex> g(mu_);
  if (c->counted) c->slots->open--;
  c->counted = false;
  c->stream.reset();
  conns_.erase(c);
  cv_.notify_all();
}

namespace {

// Writes a response head and body under the write time-out.
Error WriteResponse(const ServerOptions& opts, Stream& s, const Response& res, int version, bool keep_alive,
                    bool head_request) {
  s.SetWriteDeadline(Clock::now() + opts.write_timeout);
  std::string out = SerializeHead(res, version, keep_alive, head_request);
  if (res.body_stream) {
    KV_TRY(s.Write(out.data(), out.size()));
    if (head_request || NoBodyStatus(res.status)) return Error();
    return WriteStreamedBody(s, *res.body_stream, res.body_stream_length, opts.write_timeout);
  }
  bool body = !head_request && !NoBodyStatus(res.status) && !res.body.empty();
  if (body && res.body.size() <= 16 * 1024) {
    out += res.body;
    return s.Write(out.data(), out.size());
  }
  KV_TRY(s.Write(out.data(), out.size()));
  if (body) return s.Write(res.body.data(), res.body.size());
  return Error();
}

// Lets the client see an answer refusing its request before the connection
// goes: the unread rest of the request is drained for a while.
void Linger(const ServerOptions& opts, Stream& s) {
  s.CloseWrite();
  s.SetReadDeadline(Clock::now() + opts.linger_timeout);
  char sink[16 * 1024];
  for (size_t drained = 0; drained < (1u << 20);) {
    auto r = s.Read(sink, sizeof sink);
    if (!r.ok() || *r == 0) break;
    drained += *r;
  }
}

void Refuse(const ServerOptions& opts, Stream& s, const Response& res, bool head_request = false) {
  if (WriteResponse(opts, s, res, 11, false, head_request)) return;
  Linger(opts, s);
}

void RefuseText(const ServerOptions& opts, Stream& s, int status, std::string_view text) {
  Refuse(opts, s, PlainError(status, text));
}

// A failed read: answered where the request was at fault; time-outs, resets
// and a client gone mid-request just close.
void ReadFailed(const ServerOptions& opts, Stream& s, const boost::system::error_code& ec) {
  if (ec == error::body_limit) {
    RefuseText(opts, s, 413, "413 Request Entity Too Large");
  } else if (ec == error::header_limit) {
    RefuseText(opts, s, 431, "431 Request Header Fields Too Large");
  } else if (ec.category() == detail::bhttp::make_error_code(error::bad_version).category() &&
             ec != error::end_of_stream && ec != error::partial_message) {
    RefuseText(opts, s, 400, "400 Bad Request");
  }
}

}  // namespace

Server::Wait Server::AwaitRequest(const std::shared_ptr<Conn>& conn) {
  Conn& c = *conn;
  Stream& s = *c.stream;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (shutting_down_.load() || c.evicted) return Wait::kEnd;
    c.idle = true;
    c.idle_since = WaitRank();
  }
  if (waiting_for_slot_.load() > 0) {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  }
  if (c.buf.size() == 0) {
    if (c.first) {
      s.SetReadDeadline(c.read_deadline);
      boost::system::error_code ec;
      size_t n = c.reader->read_some(c.buf.prepare(4096), ec);
      if (ec) return Wait::kEnd;
      c.buf.commit(n);
    } else if (opts_.park_idle && (c.answered_late || opts_.park_after_direct) && Park(conn)) {
      return Wait::kParked;
    } else {
      // A wait that holds its thread: not on a resume turn.
      threads_->LeaveReady();
      // Only Close (eviction, shutdown) and the idle time-out end this
      // wait, which lets the stream block in one system call. Past
      // idle_release the thread's allocator cache goes back, then the
      // wait goes on to the idle time-out.
      const Clock::time_point now = Clock::now();
      const Clock::time_point idleEnd = now + opts_.idle_timeout;
      const bool release = opts_.idle_release < opts_.idle_timeout;
      auto b = c.buf.prepare(4096);
      s.SetReadDeadline(release ? now + opts_.idle_release : idleEnd);
      auto n = s.ReadIdle(static_cast<char*>(b.data()), b.size());
      if (release && !n.ok() && Is(n.error(), ErrTimeout)) {
        allocator::MarkThreadIdle();
        s.SetReadDeadline(idleEnd);
        n = s.ReadIdle(static_cast<char*>(b.data()), b.size());
      }
      if (!n.ok() || *n == 0) return Wait::kEnd;
      c.buf.commit(*n);
    }
  }
  return EndWait(c) ? Wait::kReady : Wait::kEnd;
}

bool Server::EndWait(Conn& c) {
  {
    std::lock_guard<std::mutex> g(c.mu);
    c.idle = false;
    if (shutting_down_.load() || c.evicted) return false;
  }
  if (!c.first) c.read_deadline = Clock::now() + opts_.read_timeout;
  c.stream->SetReadDeadline(c.read_deadline);
  return true;
}

bool Server::Park(const std::shared_ptr<Conn>& c) {
  const Clock::time_point idle_end = Clock::now() + opts_.idle_timeout;
  c->read_deadline = idle_end;
  // Timed before the callback can run, so that Unpark always finds it.
  idle_timer_->Add(c, idle_end);
  threads_->StartKeeper();
  const uint64_t rank = c->idle_since;
  if (c->stream->NotifyOnReadable(
          [this, c, rank] { threads_->Ready(Threads::kRequests, rank, [this, c] { Unpark(c); }); }))
    return true;
  idle_timer_->Remove(*c);
  return false;
}

void Server::Unpark(const std::shared_ptr<Conn>& c) {
  Drive(c, [&] {
    idle_timer_->Remove(*c);
    Stream& s = *c->stream;
    // Readable, so this returns at once but for a TLS record still coming
    // in, which the idle time-out bounds.
    s.SetReadDeadline(c->read_deadline);
    auto b = c->buf.prepare(4096);
    auto n = s.Read(static_cast<char*>(b.data()), b.size());
    if (!n.ok() || *n == 0) return false;
    c->buf.commit(*n);
    return ServeRequests(c, true);
  });
}

bool Server::ReadHead(Conn& c, Exchange& x) {
  Stream& s = *c.stream;
  HeadParser& parser = x.parser;
  parser.body_limit(boost::none);  // checked below, once the route is known
  parser.header_limit(opts_.max_header_bytes);
  boost::system::error_code ec;
  try {
    detail::bhttp::read_header(*c.reader, c.buf, parser, ec);
  } catch (const std::length_error&) {
    // A field name or value longer than the parser can hold.
    RefuseText(opts_, s, 431, "431 Request Header Fields Too Large");
    return false;
  } catch (const std::exception&) {
    RefuseText(opts_, s, 400, "400 Bad Request");
    return false;
  }
  if (ec) {
    ReadFailed(opts_, s, ec);
    return false;
  }

  auto& msg = parser.get();
  Request& req = x.req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  } else if (!target.starts_with('/') && target != "*") {
    RefuseText(opts_, s, 400, "400 Bad Request");
    return false;
  }
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  detail::CopyHeaders(msg, req.headers);
  req.host = req.headers.Get("Host");
  req.remote_addr = c.remote;
  req.tls = c.tls;
  x.version = msg.version();
  x.head_request = req.method == "HEAD";
  x.keep_alive = msg.keep_alive();
  return true;
}

bool Server::ReadBody(Conn& c, Exchange& x) {
  HeadParser& parser = x.parser;
  if (parser.is_done()) return true;
  Stream& s = *c.stream;
  Request& req = x.req;
  auto& msg = parser.get();
  // Read the body under the limit of the route that serves it: a declared
  // length over it is refused before any of the body is read.
  BodyLimit limit = opts_.body_limit ? opts_.body_limit(req) : BodyLimit{};
  const uint64_t max_bytes = limit.stream
                                 ? limit.max_bytes.value_or(UINT64_MAX)
                                 : std::min(limit.max_bytes.value_or(opts_.max_body_bytes), opts_.max_body_bytes);
  auto too_large = [&] {
    if (!limit.too_large) return RefuseText(opts_, s, 413, "413 Request Entity Too Large");
    auto [rctx, rcancel] = WithCancel(c.ctx);
    req.ctx = rctx;
    Response res = CallHandler(*limit.too_large, req);
    rcancel();
    Refuse(opts_, s, res, x.head_request);
  };
  if (auto declared = parser.content_length(); declared && *declared > max_bytes) {
    too_large();
    return false;
  }
  auto expect = msg[detail::bhttp::field::expect];
  const bool wants_continue =
      x.version >= 11 && EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
  auto send_continue = [this, &s]() -> Error {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    s.SetWriteDeadline(Clock::now() + opts_.write_timeout);
    return s.Write(kContinue.data(), kContinue.size());
  };
  if (limit.stream) {
    // The handler reads the body; 100 Continue goes out when it starts.
    x.streamed = std::make_unique<StreamedRequestBody>(
        s, *c.reader, c.buf, std::move(parser), limit.max_bytes, opts_.read_timeout,
        wants_continue ? std::function<Error()>(send_continue) : nullptr);
    req.body_reader = x.streamed.get();
    return true;
  }
  parser.body_limit(max_bytes);
  if (wants_continue && send_continue()) return false;
  boost::system::error_code ec;
  try {
    detail::bhttp::read(*c.reader, c.buf, parser, ec);
  } catch (const std::length_error&) {
    RefuseText(opts_, s, 431, "431 Request Header Fields Too Large");  // a trailer field
    return false;
  } catch (const std::exception&) {
    RefuseText(opts_, s, 400, "400 Bad Request");
    return false;
  }
  if (ec == error::body_limit) {
    too_large();
    return false;
  }
  if (ec) {
    ReadFailed(opts_, s, ec);
    return false;
  }
  // Trailer fields of a chunked body join the header fields.
  if (msg.chunked()) {
    req.headers = Headers();
    detail::CopyHeaders(msg, req.headers);
  }
  req.body = std::move(msg.body());
  return true;
}

Response Server::Handle(Conn& c, Exchange& x) {
  Request& req = x.req;
  std::tie(req.ctx, x.cancel) = WithCancel(c.ctx);
  req.suspendable = opts_.late_answers;
  c.in_flight->Set(&x.cancel);
  Response res = CallHandler(handler_, req);
  if (res.later && req.suspendable) return res;
  res.later = nullptr;
  return Finish(c, x, std::move(res));
}

Response Server::Finish(Conn& c, Exchange& x, Response res) {
  if (res.status < 100 || res.status > 999) {
    LoggerFromContext(x.req.ctx)
        .WithField("path", x.req.path)
        .Errorf("http: handler answered invalid status {}", res.status);
    res = PlainError(500, "Internal Server Error\n");
  }
  c.in_flight->Set(nullptr);
  x.cancel();
  return res;
}

bool Server::Answer(Conn& c, Exchange& x, const Response& res) {
  Stream& s = *c.stream;
  if (shutting_down_.load()) x.keep_alive = false;
  for (const auto& v : res.headers.Values("Connection")) {
    if (EqualFold(v, "close")) x.keep_alive = false;
  }
  // A streamed body the handler left unread ends the connection; the
  // client still sees the answer.
  const bool unread = x.streamed && !x.streamed->Complete();
  if (unread) x.keep_alive = false;
  x.req.body_reader = nullptr;
  x.streamed.reset();
  if (WriteResponse(opts_, s, res, x.version, x.keep_alive, x.head_request)) return false;
  if (unread) Linger(opts_, s);
  return x.keep_alive;
}

bool Server::ServeRequests(const std::shared_ptr<Conn>& c, bool woken) {
  for (;; c->first = false) {
    if (woken) {
      woken = false;
      if (!EndWait(*c)) return false;
    } else {
      const Wait w = AwaitRequest(c);
      if (w == Wait::kEnd) return false;
      if (w == Wait::kParked) return true;  // its next bytes pick the loop up
    }
    Exchange& x = c->x.emplace();
    if (!ReadHead(*c, x) || !ReadBody(*c, x)) return false;
    Response res = Handle(*c, x);
    if (res.later) {
      // The connection waits without a thread; its answer picks the loop up.
      suspended_++;
      threads_->StartKeeper();
      std::shared_ptr<Later<Response>> later = std::move(res.later);
      const uint64_t rank = WaitRank();
      later->OnComplete([this, c, rank](Response answer) {
        suspended_--;
        threads_->Ready(Threads::kAnswers, rank,
                        [this, c, answer = std::move(answer)]() mutable { Resume(c, std::move(answer)); });
      });
      return true;
    }
    if (!Answer(*c, x, res)) return false;
    c->answered_late = false;
  }
}

void Server::Resume(const std::shared_ptr<Conn>& c, Response res) {
  Drive(c, [&] {
    Response answer = Finish(*c, *c->x, std::move(res));
    answer.later = nullptr;
    if (!Answer(*c, *c->x, answer)) return false;
    c->first = false;
    c->answered_late = true;
    return ServeRequests(c);
  });
}

}  // namespace korvalin::http
