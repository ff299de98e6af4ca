#pragma once
// A link: one authenticated TLS session over TCP to a neighbouring node,
// carrying any number of streams (between the two nodes, or hops of streams
// relayed between other nodes) and the route announcements. One task per
// link owns the socket and the TLS session and does all of its reading and
// writing; streams hand it frames through a buffer and wait on their own
// credit, so a stream whose reader is slow holds back only itself.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/errors.h"
#include "internal/http/stream.h"
#include "overlay/yggconn/frame.h"
#include "overlay/yggconn/tls.h"

namespace korvalin::yggconn {

struct LinkOptions {
  // Receive window of each stream: how many bytes the peer may send ahead
  // of the reader. At least kInitialStreamWindow.
  uint32_t stream_window = 1 << 20;
  // Bytes of stream data queued for the socket before writers wait.
  size_t send_buffer = 1 << 20;
  // Streams open at once on one link; the peer's further OPENs are refused.
  size_t max_streams = 4096;
  // On Close, how long queued frames may take to leave before the socket
  // is closed regardless.
  Clock::duration close_flush = std::chrono::seconds(1);
  // After this long without sending, the link sends a keep-alive, so that
  // its peer keeps hearing from it while there is nothing else to say.
  Clock::duration keepalive_interval = std::chrono::seconds(4);
  // A link that hears nothing from its peer for this long ends: the peer
  // stopped, lost power or is cut off without a word (TCP's own keep-alive
  // cannot tell a stopped process from a quiet one, since the kernel still
  // answers for it). Zero for never.
  Clock::duration idle_timeout = std::chrono::seconds(12);
};

class Link;

// The per-stream state shared by the link task and the stream handle. All
// fields are guarded by the link's mutex.
struct StreamState {
  uint32_t id = 0;
  bool opened_by_us = false;
  // The stream's two ends: the node that opened it and the node it is for.
  // On a relayed hop neither is a node of this link.
  crypto::Bytes opener, target;

  std::string rbuf;  // received, not yet read
  size_t rpos = 0;
  uint64_t recv_allowed = kInitialStreamWindow;  // bytes the peer may still send
  uint64_t consumed = 0;                         // read since the last WINDOW frame
  uint64_t send_credit = kInitialStreamWindow;

  bool local_closed = false;
  bool peer_closed = false;  // CLOSE received
  Error failure;             // RESET received or sent, or the link died
  bool removed = false;
  bool pending_accept = false;  // opened by the peer, not yet handed over
  bool close_deferred = false;  // closed while pending_accept

  std::optional<Clock::time_point> read_deadline, write_deadline;
  std::condition_variable read_cv, write_cv;
  std::function<void()> on_peer_close;
  bool peer_close_seen = false;  // the callback's event already happened
  // Called once (no lock held) when a read would no longer wait.
  std::function<void()> on_readable;
  // Set on relayed hops: called (from a link task, no lock held) when data,
  // credit or room to send arrives, or the stream ends.
  std::function<void()> on_change;
};

// What the OPEN of a stream said.
struct StreamInfo {
  crypto::Bytes opener, target;
  uint8_t hop_limit = kDefaultHopLimit;
};

// Resets a stream of a link (s must come from a link), telling the other
// end why. Relays use it to pass on a reset from the next hop.
void ResetLinkStream(http::Stream& s, const std::string& reason);

// A stream of a link seen without waiting, so a relay can move data between
// two hops from the link tasks themselves, with no task of its own.
class RelayPort {
 public:
  // nullptr unless s is a stream of a link.
  static RelayPort* Of(http::Stream& s);
  virtual ~RelayPort() = default;
  // Bytes WriteNow takes at once (credit and room in the send buffer).
  virtual size_t Writable() = 0;
  // What has arrived, up to n bytes; 0 when nothing has.
  virtual size_t Take(char* buf, size_t n) = 0;
  // Queues n bytes, n at most what Writable() said; the caller must be the
  // only writer of the stream.
  virtual void WriteNow(const char* buf, size_t n) = 0;
  // Closed here, or closed by the peer with everything taken.
  virtual bool Ended() = 0;
  virtual Error Failure() = 0;
  // cb runs whenever any of the above may have changed.
  virtual void OnChange(std::function<void()> cb) = 0;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  struct Callbacks {
    // A stream the peer opened, for this node or to be relayed. Returns an
    // empty string to take it, or why it is refused (the stream is then
    // reset with that reason).
    std::function<std::string(std::unique_ptr<http::Stream>, const StreamInfo&)> on_stream;
    // Route announcements from the peer (from the link task). An error ends
    // the link: the peer broke the protocol.
    std::function<Error(Link*, std::string_view payload)> on_routes;
    // The link ended (called once, from the link task).
    std::function<void(Link*)> on_closed;
    // The peer will open no more streams on this link (from the link task).
    std::function<void(Link*)> on_retired;
  };

  Link(int fd, SSLPtr ssl, crypto::Bytes local_key, crypto::Bytes peer_key, bool dialled_by_us, LinkOptions opts,
       Callbacks cbs);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Runs the link task until Close() or a failure.
  void Run();
  // Ends the link; streams on it fail. Safe from any thread, idempotent.
  void Close();
  // Ends the link without cutting off streams already on it: for a second
  // link to the same peer. Both ends stop opening streams on it (GOAWAY);
  // it closes once both have and its last stream is done.
  void Retire();
  bool Retiring();

  // A stream from this node to the peer.
  Result<std::unique_ptr<http::Stream>> OpenStream();
  // A stream between any two nodes, the next hop of it being the peer.
  Result<std::unique_ptr<http::Stream>> OpenStream(const StreamInfo& info);
  // Queues route announcements; false (dropped) while the peer is not
  // reading what is already queued.
  bool SendRoutes(std::string_view payload);

  const crypto::Bytes& PeerKey() const { return peer_key_; }
  bool DialledByUs() const { return dialled_by_us_; }
  bool Closed();
  // Sequence number given by the node to order links to the same peer.
  uint64_t serial = 0;

 private:
  friend class LinkStream;
  friend void ResetLinkStream(http::Stream& s, const std::string& reason);
  using Key = std::pair<uint32_t, bool>;  // stream ID, opened by us

  void Wake();
  void QueueFrameLocked(FrameType type, const StreamState& st, std::string_view payload);
  // An error ends the link.
  Error HandleFrame(FrameReader::Frame& f, std::vector<std::function<void()>>& after);
  // One a frame kind, under mu_; what must run after the lock is dropped
  // (callbacks, the node's on_stream) goes into after.
  Error HandleRouteFrame(FrameReader::Frame& f, std::vector<std::function<void()>>& after);
  Error HandleGoAwayFrame(const FrameHeader& h, std::vector<std::function<void()>>& after);
  Error HandleOpenFrame(const FrameHeader& h, StreamState* st, std::vector<std::function<void()>>& after);
  Error HandleDataFrame(FrameReader::Frame& f, StreamState* st, std::vector<std::function<void()>>& after);
  Error HandleWindowFrame(const FrameReader::Frame& f, StreamState* st, std::vector<std::function<void()>>& after);
  Error HandleCloseFrame(StreamState* st, std::vector<std::function<void()>>& after);
  Error HandleResetFrame(const FrameReader::Frame& f, StreamState* st, std::vector<std::function<void()>>& after);
  // Answers a frame for a stream this link has not (or will not) set up.
  void ResetUnknownStreamLocked(const FrameHeader& h, const std::string& reason);
  // Resets a known stream: RESET to the peer, the stream failed here.
  void ResetStreamLocked(StreamState& st, const std::string& reason, std::vector<std::function<void()>>& after);
  void FailStreamLocked(StreamState& st, Error why, std::vector<std::function<void()>>& after);
  void RemoveIfDoneLocked(StreamState& st);
  void SendGoAwayLocked();
  void MaybeEndLocked();
  void Fail(Error why);

  // Stream operations (the handle calls these).
  Result<size_t> StreamRead(const std::shared_ptr<StreamState>& st, char* buf, size_t n);
  bool StreamNotifyOnReadable(const std::shared_ptr<StreamState>& st, std::function<void()> cb);
  static bool ReadableLocked(const StreamState& st);
  static void FireReadableLocked(StreamState& st, std::vector<std::function<void()>>& after);
  Error StreamWrite(const std::shared_ptr<StreamState>& st, const char* buf, size_t n);
  void StreamClose(const std::shared_ptr<StreamState>& st);
  void StreamSetDeadline(const std::shared_ptr<StreamState>& st, bool read, std::optional<Clock::time_point> t);
  void StreamNotifyOnPeerClose(const std::shared_ptr<StreamState>& st, std::function<void()> cb);
  void StreamReset(const std::shared_ptr<StreamState>& st, const std::string& reason);
  size_t PortWritable(const std::shared_ptr<StreamState>& st);
  size_t PortTake(const std::shared_ptr<StreamState>& st, char* buf, size_t n);
  void PortWrite(const std::shared_ptr<StreamState>& st, const char* buf, size_t n);
  bool PortEnded(const std::shared_ptr<StreamState>& st);
  Error PortFailure(const std::shared_ptr<StreamState>& st);
  void PortOnChange(const std::shared_ptr<StreamState>& st, std::function<void()> cb);
  size_t TakeLocked(StreamState& st, char* buf, size_t n);
  size_t WritableLocked(const StreamState& st) const;
  void QueueDataLocked(StreamState& st, const char* buf, size_t n);

  const int fd_;
  const int wake_fd_;
  SSLPtr ssl_;
  const crypto::Bytes local_key_, peer_key_;
  const std::string peer_hex_, local_hex_;
  const bool dialled_by_us_;
  LinkOptions opts_;  // fixed after construction
  const Callbacks cbs_;

  std::mutex mu_;
  std::condition_variable space_cv_;  // obuf_ drained below send_buffer
  std::string obuf_;                  // frames waiting for the link task
  size_t obuf_data_ = 0;              // stream data bytes in obuf_
  bool wake_pending_ = false;
  bool stop_ = false;
  bool goaway_sent_ = false;
  bool goaway_received_ = false;
  Error failure_;  // set once the link has ended
  uint32_t next_id_ = 1;
  std::map<Key, std::shared_ptr<StreamState>> streams_;
};

}  // namespace korvalin::yggconn
