// The HTTP server's request read path: any bytes a client or an overlay
// peer may send (request heads, fields of any length, bodies by length or
// in chunks, trailers, requests pipelined one after another), arriving in
// pieces of any size. The connection must end in answers or a close, the
// process must not fail, and the server must stop cleanly afterwards.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/log.h"

namespace {

using namespace korvalin;

// Whether the server has let go of the stream.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  void Close() {
    std::lock_guard<std::mutex> g(mu);
    closed = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return closed; });
  }
};

// Hands out the input at most piece bytes a read, then the end of the
// stream; answers go nowhere.
class InputStream final : public http::Stream {
 public:
  InputStream(std::string data, size_t piece, std::shared_ptr<Done> done)
      : data_(std::move(data)), piece_(piece), done_(std::move(done)) {}
  ~InputStream() override { done_->Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return http::ErrClosed;
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Write(const char*, size_t) override { return closed_ ? http::ErrClosed : Error(); }
  void SetReadDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  void Close() override {
    closed_ = true;
    done_->Close();
  }
  void NotifyOnPeerClose(std::function<void()>) override {}
  std::string RemoteAddress() const override { return "192.0.2.1:4000"; }
  std::string LocalAddress() const override { return "192.0.2.2:8008"; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
  std::shared_ptr<Done> done_;
  std::atomic<bool> closed_{false};
};

// One stream, then nothing until closed.
class OneStreamListener final : public http::StreamListener {
 public:
  explicit OneStreamListener(std::unique_ptr<http::Stream> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<http::Stream>> Accept() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (s_) return std::move(s_);
    cv_.wait(lock, [&] { return closed_; });
    return http::ErrClosed;
  }
  void Close() override {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string Address() const override { return "fuzz"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<http::Stream> s_;
  bool closed_ = false;
};

http::Response Echo(http::Request& req) {
  http::Response res;
  res.body = req.method + " " + req.path + " " + req.raw_query + " " + std::to_string(req.body.size());
  for (const auto& [k, v] : req.headers.All()) res.headers.Add("X-Echo-" + k, v.substr(0, 64));
  (void)req.Query();
  return res;
}

// Routes with a small body limit of their own and routes with the server's.
const http::Router& Routes() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    http::Router& small = r->PathPrefix("/small/").Subrouter();
    small.SetBodyLimit(64, [](http::Request&) {
      http::Response res;
      res.status = 413;
      res.body = R"({"errcode":"M_TOO_LARGE","error":"The request body is too large"})";
      return res;
    });
    small.Handle("/{name}", Echo);
    r->PathPrefix("/").Handler(Echo);
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    SetLogLevel(Level::Panic);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  // The first byte sets how many bytes each read gets.
  size_t piece = data[0] == 0 ? 1 : data[0] * 7u;
  auto done = std::make_shared<Done>();
  http::ServerOptions opts;
  opts.max_body_bytes = 4096;
  opts.body_limit = Routes().AsBodyLimit();
  opts.linger_timeout = std::chrono::milliseconds(0);
  http::Server server(Routes().AsHandler(), opts);
  OneStreamListener listener(
      std::make_unique<InputStream>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece, done));
  std::thread serve([&] { (void)server.Serve(listener); });
  done->Wait();
  (void)server.Shutdown();
  serve.join();
  return 0;
}
