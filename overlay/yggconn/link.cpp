/*
 * Runs many flow-controlled streams over one TLS connection. A single thread sits in Link::Run and
 * does the TLS reads and writes; other threads change state under mu_, append frames to obuf_ and
 * call Wake so that the loop sends them. Arriving bytes pass through FrameReader to HandleFrame,
 * which updates the StreamState and wakes blocked readers and writers through its condition
 * variables. User callbacks are collected in a list under the lock and called once it is released,
 * since they may call back into the link. LinkStream is the handle users and relays hold; it
 * forwards to the Stream and Port methods of the link.
 */
#include "overlay/yggconn/link.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/log.h"

namespace korvalin::yggconn {

namespace {

// Credit beyond this is refused as nonsense rather than overflowing.
constexpr uint64_t kMaxCredit = uint64_t{1} << 40;
// SSL_read calls per turn of the link loop before it looks at writes again.
constexpr int kReadsPerTurn = 16;
// Replies (WINDOW, CLOSE, RESET) queued beyond the stream data before the
// link stops reading: a peer that sends without ever reading cannot make
// this node queue answers without bound.
constexpr size_t kControlBacklog = 1 << 20;

// Most significant byte first, as ReadU32 expects it: 258 becomes the bytes 0, 0, 1, 2.
std::string U32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

// Whether a frame's stream is one this node opened (the opener's frames
// carry the flag).
bool OpenedByUs(const FrameHeader& h) { return (h.flags & kFlagFromOpener) == 0; }

// The string must hold at least four bytes; HandleWindowFrame checks that first. Going through
// unsigned char keeps a byte of 0x80 or more from being sign-extended into the higher ones.
uint32_t ReadU32(const std::string& s) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Waits on cv until pred() holds or *deadline passes; the deadline is read
// again after every wake-up so SetReadDeadline affects blocked calls.
template <class Pred>
bool WaitWithDeadline(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                      const std::optional<Clock::time_point>& deadline, Pred pred) {
  // The predicate is tested before the deadline, so data that is already there is still delivered
  // when the deadline has passed. False means that time ran out with nothing to act on.
  while (!pred()) {
    if (deadline) {
      if (Clock::now() >= *deadline) return false;
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
  return true;
}

}  // namespace

// The handle a user of a stream holds. Closing it (or dropping it) closes
// the stream.
class LinkStream final : public http::Stream, public RelayPort {
 public:
  // The hex strings are computed from st_, so st_ has to stay declared before them. For a stream
  // this node opened the far end is the target; for one the peer opened it is the opener.
  LinkStream(std::shared_ptr<Link> link, std::shared_ptr<StreamState> st)
      : link_(std::move(link)),
        st_(std::move(st)),
        remote_hex_(crypto::HexEncode(st_->opened_by_us ? st_->target : st_->opener)),
        local_hex_(crypto::HexEncode(st_->opened_by_us ? st_->opener : st_->target)) {}
  ~LinkStream() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override { return link_->StreamRead(st_, buf, n); }
  Error Write(const char* buf, size_t n) override { return link_->StreamWrite(st_, buf, n); }
  void SetReadDeadline(std::optional<Clock::time_point> t) override { link_->StreamSetDeadline(st_, true, t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { link_->StreamSetDeadline(st_, false, t); }
  void Close() override { link_->StreamClose(st_); }
  void NotifyOnPeerClose(std::function<void()> cb) override { link_->StreamNotifyOnPeerClose(st_, std::move(cb)); }
  bool NotifyOnReadable(std::function<void()> cb) override { return link_->StreamNotifyOnReadable(st_, std::move(cb)); }
  // The stream's far and near ends (on a relayed hop, the two nodes the
  // stream joins).
  std::string RemoteAddress() const override { return remote_hex_; }
  std::string LocalAddress() const override { return local_hex_; }
  void Reset(const std::string& reason) { link_->StreamReset(st_, reason); }

  // The relay's side of the handle. These calls take the link's lock but do not wait for data or
  // credit; the relay learns through OnChange when to try again.
  size_t Writable() override { return link_->PortWritable(st_); }
  size_t Take(char* buf, size_t n) override { return link_->PortTake(st_, buf, n); }
  void WriteNow(const char* buf, size_t n) override { link_->PortWrite(st_, buf, n); }
  bool Ended() override { return link_->PortEnded(st_); }
  Error Failure() override { return link_->PortFailure(st_); }
  void OnChange(std::function<void()> cb) override { link_->PortOnChange(st_, std::move(cb)); }

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<StreamState> st_;
  const std::string remote_hex_, local_hex_;
};

// The link takes over fd: Run closes it when the session ends, while the destructor closes only
// wake_fd_.
Link::Link(int fd, SSLPtr ssl, crypto::Bytes local_key, crypto::Bytes peer_key, bool dialled_by_us, LinkOptions opts,
           Callbacks cbs)
    : fd_(fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ssl_(std::move(ssl)),
      local_key_(std::move(local_key)),
      peer_key_(std::move(peer_key)),
      peer_hex_(crypto::HexEncode(peer_key_)),
      local_hex_(crypto::HexEncode(local_key_)),
      dialled_by_us_(dialled_by_us),
      opts_(opts),
      cbs_(std::move(cbs)) {
  // A WINDOW frame can only add credit, so a window smaller than the initial one could not be told
  // to the peer.
  if (opts_.stream_window < kInitialStreamWindow) opts_.stream_window = kInitialStreamWindow;
}

Link::~Link() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// True as soon as the link begins to stop, even while Run is still flushing the last frames.
bool Link::Closed() {
  std::lock_guard<std::mutex> g(mu_);
  return stop_ || failure_;
}

// Called with mu_ held. Only the first call after Run has drained the eventfd writes to it; later
// ones find wake_pending_ set and save the system call.
void Link::Wake() {
  if (wake_pending_) return;
  wake_pending_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// Only asks for the end and returns at once. Run then flushes what is queued, for at most
// close_flush, and tears the connection down.
void Link::Close() {
  std::lock_guard<std::mutex> g(mu_);
  stop_ = true;
  Wake();
}

// Sent at most once per link. From here on OpenStream refuses new streams, while those already
// open carry on.
void Link::SendGoAwayLocked() {
  if (goaway_sent_) return;
  goaway_sent_ = true;
  FrameHeader h;
  h.type = FrameType::GoAway;
  h.src = local_key_;
  h.dst = peer_key_;
  AppendFrame(obuf_, h, {});
  Wake();
}

// Checked wherever one of its three conditions may have become true: in Retire, on the peer's
// GOAWAY and when a stream is removed.
void Link::MaybeEndLocked() {
  // Every stream the peer opened before its GOAWAY is known by now, since
  // frames arrive in order; none will follow.
  if (goaway_sent_ && goaway_received_ && streams_.empty()) {
    stop_ = true;
    Wake();
  }
}

// Ends the link gently: open streams run to their end, and the peer's answering GOAWAY completes
// the exchange. With no streams open the link stops as soon as that answer arrives.
void Link::Retire() {
  std::lock_guard<std::mutex> g(mu_);
  SendGoAwayLocked();
  MaybeEndLocked();
}

bool Link::Retiring() {
  std::lock_guard<std::mutex> g(mu_);
  return goaway_sent_ || goaway_received_;
}

// Source and destination run from this end to the other, whoever opened the stream: on one the
// peer opened, this end is the target, so the target becomes the source.
void Link::QueueFrameLocked(FrameType type, const StreamState& st, std::string_view payload) {
  FrameHeader h;
  h.type = type;
  h.flags = st.opened_by_us ? kFlagFromOpener : 0;
  h.stream_id = st.id;
  h.src = st.opened_by_us ? st.opener : st.target;
  h.dst = st.opened_by_us ? st.target : st.opener;
  AppendFrame(obuf_, h, payload);
  Wake();
}

// False tells the caller that nothing was queued, either because the link is ending or because too
// much output is already waiting for a slow peer.
bool Link::SendRoutes(std::string_view payload) {
  std::lock_guard<std::mutex> g(mu_);
  if (stop_ || failure_ || obuf_.size() > opts_.send_buffer + kControlBacklog) return false;
  FrameHeader h;
  h.type = FrameType::Route;
  h.src = local_key_;
  h.dst = peer_key_;
  AppendFrame(obuf_, h, payload);
  Wake();
  return true;
}

Result<std::unique_ptr<http::Stream>> Link::OpenStream() {
  // A stream for the neighbour itself, with this node as the opener.
  return OpenStream(StreamInfo{local_key_, peer_key_, kDefaultHopLimit});
}

Result<std::unique_ptr<http::Stream>> Link::OpenStream(const StreamInfo& info) {
  std::lock_guard<std::mutex> g(mu_);
  if (stop_ || failure_ || goaway_sent_) return Errorf("yggconn: link to {} is closed", peer_hex_);
  // Zero marks the IDs as used up; handing it out would also clash with the keepalive, which
  // relies on no stream having ID 0.
  if (next_id_ == 0) return Errorf("yggconn: link to {} has no stream IDs left", peer_hex_);
  auto st = std::make_shared<StreamState>();
  st->id = next_id_++;
  st->opened_by_us = true;
  st->opener = info.opener;
  st->target = info.target;
  // The key includes who opened the stream, so both ends may use the same number: 5 opened here
  // and 5 opened by the peer are two streams.
  streams_[{st->id, true}] = st;
  FrameHeader h;
  h.type = FrameType::Open;
  h.flags = kFlagFromOpener;
  h.hop_limit = info.hop_limit;
  h.stream_id = st->id;
  h.src = st->opener;
  h.dst = st->target;
  AppendFrame(obuf_, h, {});
  Wake();
  // The peer starts with the initial window, so only the difference is granted: were that 100 and
  // stream_window 250, the frame would carry 150 and recv_allowed become 250. It must follow OPEN,
  // because a WINDOW for an unknown stream is ignored.
  if (opts_.stream_window > kInitialStreamWindow) {
    QueueFrameLocked(FrameType::Window, *st, U32(opts_.stream_window - kInitialStreamWindow));
    st->recv_allowed = opts_.stream_window;
  }
  return std::unique_ptr<http::Stream>(std::make_unique<LinkStream>(shared_from_this(), st));
}

// Keeps the first failure if there already is one. Blocked readers and writers are woken to see
// it. The stream stays in streams_, so the caller has to remove it.
void Link::FailStreamLocked(StreamState& st, Error why, std::vector<std::function<void()>>& after) {
  if (!st.failure) st.failure = std::move(why);
  // Copied, not moved: on_change stays registered for later events, while on_readable and
  // on_peer_close fire once and are moved out.
  if (st.on_change) after.push_back(st.on_change);
  FireReadableLocked(st, after);
  st.read_cv.notify_all();
  st.write_cv.notify_all();
  if (!st.peer_close_seen) {
    st.peer_close_seen = true;
    if (st.on_peer_close) after.push_back(std::move(st.on_peer_close));
    st.on_peer_close = nullptr;
  }
}

// A failed stream goes at once, an orderly one only when both ends have closed. Erasing may drop
// the last reference to the state, so a caller holding only a raw pointer or reference must not
// touch it afterwards.
void Link::RemoveIfDoneLocked(StreamState& st) {
  if (st.removed) return;
  if (st.failure || (st.local_closed && st.peer_closed)) {
    st.removed = true;
    streams_.erase({st.id, st.opened_by_us});
    MaybeEndLocked();
  }
}

// Runs with mu_ held. A returned error makes Run drop the whole link; trouble with a single stream
// is answered by a reset of that stream and an empty error.
Error Link::HandleFrame(FrameReader::Frame& f, std::vector<std::function<void()>>& after) {
  const FrameHeader& h = f.header;
  // The link's own frames name no stream.
  if (h.type == FrameType::Route) return HandleRouteFrame(f, after);
  if (h.type == FrameType::GoAway) return HandleGoAwayFrame(h, after);
  auto it = streams_.find({h.stream_id, OpenedByUs(h)});
  StreamState* st = it == streams_.end() ? nullptr : it->second.get();
  switch (h.type) {
    case FrameType::Open:
      return HandleOpenFrame(h, st, after);
    case FrameType::Data:
      return HandleDataFrame(f, st, after);
    case FrameType::Window:
      return HandleWindowFrame(f, st, after);
    case FrameType::Close:
      return HandleCloseFrame(st, after);
    case FrameType::Reset:
      return HandleResetFrame(f, st, after);
    case FrameType::GoAway:
    case FrameType::Route:
      break;  // handled above
  }
  return Error();
}

Error Link::HandleRouteFrame(FrameReader::Frame& f, std::vector<std::function<void()>>& after) {
  const FrameHeader& h = f.header;
  // Only the neighbour itself announces routes on its link.
  if (h.stream_id != 0 || h.src != peer_key_ || h.dst != local_key_) return NewError("misaddressed route frame");
  if (!cbs_.on_routes) return Error();
  auto self = shared_from_this();
  // The callback runs on Run's thread after mu_ is released, and self keeps the link alive until
  // then. The payload is moved out of the frame, which will be gone by that time.
  after.push_back([this, self, payload = std::move(f.payload)] {
    if (Error e = cbs_.on_routes(this, payload)) {
      Log().WithField("peer", peer_hex_).WithError(e).Warn("yggconn: dropping the link: bad route announcement");
      // Fail comes first so that the bad announcement is kept as the cause; when Run later fails
      // the link with "closed", it finds failure_ set and changes nothing.
      Fail(e);
      Close();
    }
  });
  return Error();
}

// A repeated or misaddressed GOAWAY is ignored. The first one is answered with our own, so one
// side retiring is enough to retire the link.
Error Link::HandleGoAwayFrame(const FrameHeader& h, std::vector<std::function<void()>>& after) {
  if (h.src != peer_key_ || h.dst != local_key_ || goaway_received_) return Error();
  goaway_received_ = true;
  SendGoAwayLocked();
  MaybeEndLocked();
  auto self = shared_from_this();
  after.push_back([this, self] {
    if (cbs_.on_retired) cbs_.on_retired(this);
  });
  return Error();
}

Error Link::HandleOpenFrame(const FrameHeader& h, StreamState* st, std::vector<std::function<void()>>& after) {
  // An OPEN must carry the opener's flag and a fresh ID. Without the flag and with no such stream
  // it is dropped silently; if it hits an existing stream, that stream is reset.
  if (OpenedByUs(h) || st) {
    if (st) ResetStreamLocked(*st, "stream opened twice", after);
    return Error();
  }
  // The count covers streams of both directions, but only the peer's new ones are refused here.
  if (streams_.size() >= opts_.max_streams) {
    ResetUnknownStreamLocked(h, "too many streams");
    return Error();
  }
  auto ns = std::make_shared<StreamState>();
  ns->id = h.stream_id;
  ns->opened_by_us = false;
  ns->opener = h.src;
  ns->target = h.dst;
  streams_[{ns->id, false}] = ns;
  if (opts_.stream_window > kInitialStreamWindow) {
    QueueFrameLocked(FrameType::Window, *ns, U32(opts_.stream_window - kInitialStreamWindow));
    ns->recv_allowed = opts_.stream_window;
  }
  auto self = shared_from_this();
  // std::function needs a copyable callable and a unique_ptr is not one, hence the shared_ptr
  // around it.
  auto handle = std::make_shared<std::unique_ptr<http::Stream>>(std::make_unique<LinkStream>(self, ns));
  // Until the node has taken the stream, a Close of the handle (the node
  // refusing it drops it) must not send CLOSE: a refused stream is reset.
  ns->pending_accept = true;
  StreamInfo info{h.src, h.dst, h.hop_limit};
  after.push_back([this, self, ns, handle, info] {
    // An empty string means the stream was accepted. With no on_stream callback every stream is
    // refused.
    std::string refusal = cbs_.on_stream ? cbs_.on_stream(std::move(*handle), info) : "refused";
    std::vector<std::function<void()>> more;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Three outcomes: a refusal sends RESET; an accepted stream that was closed during the
      // callback sends the CLOSE that StreamClose held back; otherwise nothing is sent. ns keeps
      // the state alive even if the link failed meanwhile and emptied streams_.
      ns->pending_accept = false;
      if (!refusal.empty()) {
        if (!ns->failure && !ns->removed) {
          QueueFrameLocked(FrameType::Reset, *ns, refusal);
          FailStreamLocked(*ns, Errorf("yggconn: stream refused: {}", refusal), more);
        }
        ns->local_closed = true;
      } else if (ns->close_deferred && !ns->failure && !ns->removed) {
        QueueFrameLocked(FrameType::Close, *ns, {});
      }
      RemoveIfDoneLocked(*ns);
    }
    for (auto& fn : more) fn();
  });
  return Error();
}

Error Link::HandleDataFrame(FrameReader::Frame& f, StreamState* st, std::vector<std::function<void()>>& after) {
  if (!st) {
    ResetUnknownStreamLocked(f.header, "unknown stream");
    return Error();
  }
  if (st->local_closed || st->failure) return Error();  // nobody will read it
  // recv_allowed is what the peer may still send. Going over it costs the peer this stream, not
  // the link.
  if (f.payload.size() > st->recv_allowed) {
    ResetStreamLocked(*st, "flow control window exceeded", after);
    return Error();
  }
  // While the stream is open, recv_allowed, the unread bytes and consumed add up to the same
  // total, so the unread data stays within the window.
  st->recv_allowed -= f.payload.size();
  // With everything read, the payload is taken over without a copy.
  if (st->rpos == st->rbuf.size()) {
    st->rbuf = std::move(f.payload);
    st->rpos = 0;
  } else {
    st->rbuf.append(f.payload);
  }
  st->read_cv.notify_all();
  if (st->on_change) after.push_back(st->on_change);
  FireReadableLocked(*st, after);
  return Error();
}

Error Link::HandleWindowFrame(const FrameReader::Frame& f, StreamState* st, std::vector<std::function<void()>>& after) {
  // Keepalives for stream 0 end here, and so do WINDOW frames that crossed with the end of their
  // stream.
  if (!st) return Error();
  if (f.payload.size() != 4) {
    ResetStreamLocked(*st, "bad window frame", after);
    return Error();
  }
  // One frame adds less than 2^32 and the sum is checked each time, so it cannot get past 2^40 +
  // 2^32 before the reset.
  st->send_credit += ReadU32(f.payload);
  if (st->send_credit > kMaxCredit) {
    ResetStreamLocked(*st, "window too large", after);
    return Error();
  }
  st->write_cv.notify_all();
  if (st->on_change) after.push_back(st->on_change);
  return Error();
}

// The peer's CLOSE ends both directions for the user: buffered data can still be read, then reads
// return 0, and writes fail. The entry stays until this end closes too.
Error Link::HandleCloseFrame(StreamState* st, std::vector<std::function<void()>>& after) {
  if (!st) return Error();
  st->peer_closed = true;
  if (st->on_change) after.push_back(st->on_change);
  FireReadableLocked(*st, after);
  st->read_cv.notify_all();
  st->write_cv.notify_all();
  if (!st->peer_close_seen) {
    st->peer_close_seen = true;
    if (st->on_peer_close) after.push_back(std::move(st->on_peer_close));
    st->on_peer_close = nullptr;
  }
  RemoveIfDoneLocked(*st);
  return Error();
}

// No RESET is sent in reply, and one for an unknown stream is ignored, so two nodes cannot keep
// resetting each other. The peer's text is cut to 200 bytes before it enters the error.
Error Link::HandleResetFrame(const FrameReader::Frame& f, StreamState* st, std::vector<std::function<void()>>& after) {
  if (!st) return Error();
  std::string reason = f.payload.substr(0, 200);
  FailStreamLocked(*st, Errorf("yggconn: stream reset by {}: {}", peer_hex_, reason), after);
  RemoveIfDoneLocked(*st);
  return Error();
}

// There is no state to take addresses from, so the link's own keys are used. The flag is the
// reverse of the one received: a frame from the opener is answered as its target, and the other
// way round.
void Link::ResetUnknownStreamLocked(const FrameHeader& h, const std::string& reason) {
  FrameHeader r;
  r.type = FrameType::Reset;
  r.flags = OpenedByUs(h) ? kFlagFromOpener : 0;
  r.stream_id = h.stream_id;
  r.src = local_key_;
  r.dst = peer_key_;
  AppendFrame(obuf_, r, reason);
  Wake();
}

// RESET is queued first because it needs the stream's ID and addresses, and RemoveIfDoneLocked may
// free the state.
void Link::ResetStreamLocked(StreamState& st, const std::string& reason, std::vector<std::function<void()>>& after) {
  QueueFrameLocked(FrameType::Reset, st, reason);
  FailStreamLocked(st, Errorf("yggconn: stream to {} reset: {}", peer_hex_, reason), after);
  RemoveIfDoneLocked(st);
}

// The first cause wins and later calls do nothing. It does not wake the loop, so a caller that
// needs Run to notice also calls Close.
void Link::Fail(Error why) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (failure_) return;
    failure_ = why;
    stop_ = true;
    Error lost = Errorf("yggconn: link to {} lost: {}", peer_hex_, why);
    for (auto& [key, st] : streams_) {
      FailStreamLocked(*st, lost, after);
      // Marked by hand, since RemoveIfDoneLocked would erase from streams_ in the middle of this
      // loop.
      st->removed = true;
    }
    streams_.clear();
  }
  for (auto& fn : after) fn();
}

// Blocks until the link ends. Each turn takes over queued output, writes, reads, checks the timers
// and sleeps in poll only if no bytes moved.
void Link::Run() {
  auto self = shared_from_this();
  FrameReader reader;
  // Output being sent. Only this thread touches it, so SSL_write runs without the lock while
  // others append to obuf_.
  std::string wbuf;
  size_t wpos = 0;
  std::vector<char> rb(64 * 1024);
  Error why;

  std::optional<Clock::time_point> flush_until;  // set once Close() was called
  // When bytes last left for the peer and last came from it.
  Clock::time_point last_sent = Clock::now(), last_heard = last_sent;
  const bool keepalive = opts_.keepalive_interval > Clock::duration::zero();
  const bool idle_check = opts_.idle_timeout > Clock::duration::zero();

  for (;;) {
    std::vector<std::function<void()>> drained;  // relays waiting for room
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stop_) {
        // Let what is queued (the last CLOSE frames) leave first.
        if (!flush_until) flush_until = Clock::now() + opts_.close_flush;
        if ((obuf_.empty() && wpos == wbuf.size()) || Clock::now() >= *flush_until) {
          why = NewError("closed");
          break;
        }
      }
      // Swapped only when wbuf has gone out completely: after a partial attempt OpenSSL expects
      // the retry to present the same bytes.
      if (wpos == wbuf.size() && !obuf_.empty()) {
        wbuf.clear();
        wpos = 0;
        std::swap(wbuf, obuf_);
        // obuf_data_ counts the stream payload waiting in obuf_, which is now empty. The send
        // buffer is shared, so writers of all streams are woken to compete for the room.
        if (obuf_data_ > 0) {
          obuf_data_ = 0;
          for (auto& [key, st] : streams_) {
            st->write_cv.notify_all();
            if (st->on_change) drained.push_back(st->on_change);
          }
        }
      }
    }
    for (auto& fn : drained) fn();

    bool poll_out = false;
    bool progressed = false;
    size_t backlog;
    {
      std::lock_guard<std::mutex> g(mu_);
      backlog = obuf_.size() + (wbuf.size() - wpos);
    }
    // With a send_buffer of 1 MiB, reading stops once 2 MiB of output are waiting.
    bool may_read = backlog < opts_.send_buffer + kControlBacklog;
    // While this end holds back from reading, the peer's silence is ours.
    if (!may_read) last_heard = Clock::now();
    while (wpos < wbuf.size()) {
      // SSL_get_error looks at this thread's error queue, where an old entry would turn a plain
      // "try again" into a fatal error.
      ERR_clear_error();
      int r =
          SSL_write(ssl_.get(), wbuf.data() + wpos, static_cast<int>(std::min<size_t>(wbuf.size() - wpos, INT_MAX)));
      if (r > 0) {
        wpos += static_cast<size_t>(r);
        progressed = true;
        last_sent = Clock::now();
        continue;
      }
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_WRITE) {
        poll_out = true;
      } else if (e == SSL_ERROR_WANT_READ) {
        // TLS must read before it can go on writing, so this overrides the backlog limit;
        // otherwise neither direction would move.
        may_read = true;
      } else {
        why = Errorf("write: {}", e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? std::string(std::strerror(errno))
                                                                                  : OpenSSLErrors());
      }
      break;
    }
    if (why) break;

    for (int i = 0; may_read && i < kReadsPerTurn; ++i) {
      ERR_clear_error();
      int r = SSL_read(ssl_.get(), rb.data(), static_cast<int>(rb.size()));
      if (r > 0) {
        progressed = true;
        last_heard = Clock::now();
        reader.Feed(rb.data(), static_cast<size_t>(r));
        std::vector<std::function<void()>> after;
        std::string perr;
        {
          std::lock_guard<std::mutex> g(mu_);
          // One read may complete several frames or none; the reader keeps an unfinished one for
          // the next Feed.
          while (auto f = reader.Next(&perr)) {
            if (Error e = HandleFrame(*f, after)) {
              perr = e.Message();
              break;
            }
          }
        }
        // Runs before the error check, so callbacks of the good frames ahead of a bad one are
        // still called.
        for (auto& fn : after) fn();
        if (!perr.empty()) {
          why = NewError(perr);
          break;
        }
        continue;
      }
      int e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_WANT_WRITE) {
        poll_out = true;
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        why = NewError("closed by peer");
      } else if (e == SSL_ERROR_SYSCALL) {
        why = ERR_peek_error() == 0 && errno != 0 ? NewError(std::strerror(errno)) : NewError("connection closed");
      } else if (e != SSL_ERROR_WANT_READ) {
        why = Errorf("read: {}", OpenSSLErrors());
      }
      break;
    }
    if (why) break;
    // poll sees only the socket, not bytes OpenSSL has already taken from it, so the loop goes
    // round until a turn moves nothing.
    if (progressed) continue;

    Clock::time_point now = Clock::now();
    if (idle_check && now - last_heard >= opts_.idle_timeout) {
      Log().WithField("peer", peer_hex_).Warn("yggconn: dropping the link: the peer has gone silent");
      why = Errorf("nothing heard from the peer for {} ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(now - last_heard).count());
      break;
    }
    // Only when nothing is in flight and the link is not closing; any other traffic already shows
    // the peer that this end is alive.
    if (keepalive && !flush_until && now - last_sent >= opts_.keepalive_interval && wpos == wbuf.size()) {
      std::lock_guard<std::mutex> g(mu_);
      if (obuf_.empty()) {
        // A WINDOW of nothing for stream 0, which no stream has: every node
        // takes it without a word, old ones included.
        FrameHeader h;
        h.type = FrameType::Window;
        h.src = local_key_;
        h.dst = peer_key_;
        AppendFrame(obuf_, h, U32(0));
      }
      last_sent = now;
      continue;
    }

    pollfd p[2] = {{fd_, static_cast<short>((may_read ? POLLIN : 0) | (poll_out ? POLLOUT : 0)), 0},
                   {wake_fd_, POLLIN, 0}};
    // The earliest of the flush, idle and keepalive times decides how long poll may sleep; with
    // none of them it waits for an event.
    std::optional<Clock::time_point> wake_at = flush_until;
    auto sooner = [&](Clock::time_point t) {
      if (!wake_at || t < *wake_at) wake_at = t;
    };
    if (idle_check) sooner(last_heard + opts_.idle_timeout);
    if (keepalive && !flush_until) sooner(last_sent + opts_.keepalive_interval);
    int timeout = -1;
    if (wake_at) {
      // The cast rounds down, so one millisecond is added: with 2.7 ms left poll gets 3, not 2,
      // and does not wake early and spin. A time long past gives 0.
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*wake_at - now).count() + 1));
    }
    int n = ::poll(p, 2, timeout);
    if (n < 0 && errno != EINTR) {
      why = NewError(std::strerror(errno));
      break;
    }
    if (p[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t rd = ::read(wake_fd_, &v, sizeof v);
      std::lock_guard<std::mutex> g(mu_);
      // Cleared after the eventfd is read. A Wake that falls in between writes nothing, but the
      // loop is about to look at obuf_ and stop_ anyway.
      wake_pending_ = false;
    }
  }

  // Streams fail first, which releases blocked users, then the socket is closed, and on_closed
  // comes last; self keeps the link alive through it.
  Fail(why);
  // Best effort: tell the peer the session ends; it may be gone already.
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (cbs_.on_closed) cbs_.on_closed(this);
}

// The order of the checks matters: this end's own close beats everything, and buffered data comes
// before the end or a failure. If 10 bytes arrive and then a RESET, the reader gets the 10 bytes
// first and the error on the next call. A result of 0 is the end of the stream.
Result<size_t> Link::StreamRead(const std::shared_ptr<StreamState>& st, char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ready = WaitWithDeadline(lock, st->read_cv, st->read_deadline, [&] { return ReadableLocked(*st); });
  if (st->local_closed) return http::ErrClosed;
  if (!ready) return http::ErrTimeout;
  if (st->rpos < st->rbuf.size()) return TakeLocked(*st, buf, n);
  if (st->peer_closed) return size_t{0};
  return st->failure;
}

// Readable means that a read would not block, which includes the end of the stream and errors.
bool Link::ReadableLocked(const StreamState& st) {
  return st.rpos < st.rbuf.size() || st.peer_closed || st.failure || st.local_closed;
}

void Link::FireReadableLocked(StreamState& st, std::vector<std::function<void()>>& after) {
  if (!st.on_readable) return;
  after.push_back(std::move(st.on_readable));
  st.on_readable = nullptr;
}

// One callback at a time: a new one replaces the old and fires once. If the stream is readable
// already, it runs right here on the caller's thread, after the lock is released so that it may
// read.
bool Link::StreamNotifyOnReadable(const std::shared_ptr<StreamState>& st, std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!ReadableLocked(*st)) {
      st->on_readable = std::move(cb);
      return true;
    }
    st->on_readable = nullptr;
  }
  if (cb) cb();
  return true;
}

size_t Link::TakeLocked(StreamState& st, char* buf, size_t n) {
  size_t k = std::min(n, st.rbuf.size() - st.rpos);
  std::memcpy(buf, st.rbuf.data() + st.rpos, k);
  st.rpos += k;
  if (st.rpos == st.rbuf.size()) {
    st.rbuf.clear();
    st.rpos = 0;
  }
  st.consumed += k;
  // Give credit back once half the window has been read, so the peer
  // never waits while the reader keeps up.
  if (!st.peer_closed && !st.failure && st.consumed >= opts_.stream_window / 2) {
    QueueFrameLocked(FrameType::Window, st, U32(static_cast<uint32_t>(st.consumed)));
    st.recv_allowed += st.consumed;
    st.consumed = 0;
  }
  return k;
}

// The smaller of the peer's credit and the room in the shared send buffer: with a credit of 500, a
// send_buffer of 1000 and 700 bytes queued, 300 may be written.
size_t Link::WritableLocked(const StreamState& st) const {
  if (st.failure || st.local_closed || st.peer_closed || stop_ || obuf_data_ >= opts_.send_buffer) return 0;
  return static_cast<size_t>(std::min<uint64_t>(st.send_credit, opts_.send_buffer - obuf_data_));
}

// The caller must keep n within send_credit: once the credit is 0, k would be 0 and the loop would
// not end.
void Link::QueueDataLocked(StreamState& st, const char* buf, size_t n) {
  while (n > 0) {
    size_t k = std::min<size_t>({n, st.send_credit, kMaxFramePayload});
    QueueFrameLocked(FrameType::Data, st, std::string_view(buf, k));
    st.send_credit -= k;
    obuf_data_ += k;
    buf += k;
    n -= k;
  }
}

size_t Link::PortWritable(const std::shared_ptr<StreamState>& st) {
  std::lock_guard<std::mutex> g(mu_);
  return WritableLocked(*st);
}

// Zero only means nothing to take now; PortEnded and PortFailure tell whether more can come.
size_t Link::PortTake(const std::shared_ptr<StreamState>& st, char* buf, size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  if (st->local_closed || st->rpos == st->rbuf.size()) return 0;
  return TakeLocked(*st, buf, n);
}

void Link::PortWrite(const std::shared_ptr<StreamState>& st, const char* buf, size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the relay spends this stream's credit, so what Writable offered is
  // still there; other streams may have filled the send buffer meanwhile,
  // which only lets it run over by one turn.
  if (st->failure || st->local_closed || st->peer_closed || stop_) return;
  QueueDataLocked(*st, buf, static_cast<size_t>(std::min<uint64_t>(n, st->send_credit)));
}

// After the peer's CLOSE the buffered bytes still have to be taken before the stream counts as
// ended. A failure is reported by PortFailure, not here.
bool Link::PortEnded(const std::shared_ptr<StreamState>& st) {
  std::lock_guard<std::mutex> g(mu_);
  return st->local_closed || (st->peer_closed && st->rpos == st->rbuf.size());
}

Error Link::PortFailure(const std::shared_ptr<StreamState>& st) {
  std::lock_guard<std::mutex> g(mu_);
  return st->failure;
}

// Stays set until replaced. A copy already collected for calling can still run shortly after the
// change.
void Link::PortOnChange(const std::shared_ptr<StreamState>& st, std::function<void()> cb) {
  std::lock_guard<std::mutex> g(mu_);
  st->on_change = std::move(cb);
}

// Success means queued, not sent. Each round queues at most one frame and then waits for room
// again, so on an error or timeout the first part of the data may already be on its way.
Error Link::StreamWrite(const std::shared_ptr<StreamState>& st, const char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  while (n > 0) {
    bool ready = WaitWithDeadline(lock, st->write_cv, st->write_deadline, [&] {
      return st->failure || st->local_closed || st->peer_closed || stop_ ||
             (st->send_credit > 0 && obuf_data_ < opts_.send_buffer);
    });
    if (st->local_closed) return http::ErrClosed;
    if (st->failure) return st->failure;
    if (stop_) return Errorf("yggconn: link to {} is closed", peer_hex_);
    if (st->peer_closed) return Errorf("yggconn: stream closed by {}", peer_hex_);
    if (!ready) return http::ErrTimeout;
    size_t k = std::min<size_t>({n, st->send_credit, kMaxFramePayload});
    QueueDataLocked(*st, buf, k);
    buf += k;
    n -= k;
  }
  return Error();
}

// Unread data is dropped and blocked calls return ErrClosed. Closing again does nothing, which
// lets the handle's destructor follow an explicit Close.
void Link::StreamClose(const std::shared_ptr<StreamState>& st) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (st->local_closed) return;
    st->local_closed = true;
    st->rbuf.clear();
    st->rpos = 0;
    st->on_peer_close = nullptr;
    FireReadableLocked(*st, after);
    st->read_cv.notify_all();
    st->write_cv.notify_all();
    if (st->pending_accept) {
      st->close_deferred = true;
    } else {
      // A stream that has failed or been removed needs no CLOSE. Otherwise the entry stays until
      // the peer's CLOSE arrives, unless that came first.
      if (!st->failure && !st->removed) QueueFrameLocked(FrameType::Close, *st, {});
      RemoveIfDoneLocked(*st);
    }
  }
  for (auto& fn : after) fn();
}

// No value means waiting without limit. The notify makes a call that is already blocked look at
// the new time.
void Link::StreamSetDeadline(const std::shared_ptr<StreamState>& st, bool read, std::optional<Clock::time_point> t) {
  std::lock_guard<std::mutex> g(mu_);
  if (read) {
    st->read_deadline = t;
    st->read_cv.notify_all();
  } else {
    st->write_deadline = t;
    st->write_cv.notify_all();
  }
}

// Unlike a close, this also works after StreamClose while the peer has not yet closed. The frame
// carries at most 200 bytes of the reason; the local error keeps all of it.
void Link::StreamReset(const std::shared_ptr<StreamState>& st, const std::string& reason) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (st->removed || st->failure) return;
    QueueFrameLocked(FrameType::Reset, *st, reason.substr(0, 200));
    FailStreamLocked(*st, Errorf("yggconn: stream reset: {}", reason), after);
    st->local_closed = true;
    RemoveIfDoneLocked(*st);
  }
  for (auto& fn : after) fn();
}

// Null for a stream of another kind, so callers have to check.
RelayPort* RelayPort::Of(http::Stream& s) { return dynamic_cast<LinkStream*>(&s); }

void ResetLinkStream(http::Stream& s, const std::string& reason) {
  if (auto* ls = dynamic_cast<LinkStream*>(&s)) {
    ls->Reset(reason);
  } else {
    s.Close();
  }
}

void Link::StreamNotifyOnPeerClose(const std::shared_ptr<StreamState>& st, std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Stored for later, or dropped if this end has closed; an empty callback clears the earlier
    // one. A failure counts as the peer having gone, so a late caller is called back at once,
    // outside the lock.
    if (!st->peer_close_seen || !cb || st->local_closed) {
      st->on_peer_close = st->local_closed ? nullptr : std::move(cb);
      return;
    }
  }
  cb();  // the peer has already gone
}

}  // namespace korvalin::yggconn
