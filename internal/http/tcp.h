#pragma once
// TCP streams and listeners. Read and Write try the socket without
// blocking and then wait with poll(), so that deadlines and Close() can
// interrupt them; ReadIdle blocks in the socket itself.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/stream.h"

namespace korvalin::http {

class TcpStream final : public Stream {
 public:
  // Takes ownership of a connected socket.
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // One reader and one writer may run at once (from two threads).
  Result<size_t> Read(char* buf, size_t n) override;
  Error Write(const char* buf, size_t n) override;
  // Blocks in recv() itself, under a receive time-out kept within the
  // deadline; Close() wakes it by shutting the socket down.
  Result<size_t> ReadIdle(char* buf, size_t n) override;
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  void Close() override;
  void CloseWrite() override;
  void NotifyOnPeerClose(std::function<void()> cb) override;
  bool NotifyOnReadable(std::function<void()> cb) override;
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const override { return local_; }

 private:
  friend Result<std::unique_ptr<Stream>> DialTCP(Context ctx, const std::string& address);
  enum Dir { kRead = 0, kWrite = 1 };
  // Waits until fd is ready for dir, the deadline passes or Close().
  Error Wait(Dir dir);
  void WakeLocked(Dir dir);  // with mu_ held
  void SetDeadline(Dir dir, std::optional<Clock::time_point> t);

  int fd_;
  std::mutex mu_;
  // eventfds that wake a blocked reader / writer: made by the first call
  // that blocks in that direction and kept, so that a keep-alive connection
  // waiting for each next request costs no descriptor churn; -1 until then.
  // guarded by mu_
  int wake_[2] = {-1, -1};
  bool waiting_[2] = {false, false};  // a call is in poll(); guarded by mu_
  // The socket's receive time-out as last set (zero: none); touched by the
  // reader only.
  std::chrono::microseconds rcvtimeo_{0};
  std::optional<Clock::time_point> deadline_[2];  // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  bool watched_ = false;                          // guarded by mu_
  std::string remote_, local_;
};

// Connects to "host:port" ("[::1]:8448" for IPv6 literals). Honours the
// context's cancellation and deadline while connecting. Usable as a DialFunc.
Result<std::unique_ptr<Stream>> DialTCP(Context ctx, const std::string& address);

class TcpListener final : public StreamListener {
 public:
  // Binds "host:port", ":port" (every interface) or "host:0" (a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(const std::string& address);
  ~TcpListener() override;

  Result<std::unique_ptr<Stream>> Accept() override;
  void Close() override;
  // The bound address, with the real port: "127.0.0.1:43121".
  std::string Address() const override { return address_; }
  int Port() const { return port_; }

 private:
  TcpListener(int fd, std::string address, int port) : fd_(fd), address_(std::move(address)), port_(port) {}
  int fd_;
  std::string address_;
  int port_;
  std::mutex mu_;
  bool closed_ = false;
};

// Splits "host:port" / "[v6]:port"; host may be empty (":8008").
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace korvalin::http
