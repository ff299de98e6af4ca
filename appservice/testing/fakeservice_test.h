#pragma once
// A fake application service on a loopback port: it records every request
// and answers each with the next status of its script (200 once the script
// has run out), and lets a test wait for the n-th request.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/http/testserver_test.h"
#include "internal/log.h"

namespace korvalin::appservice::testing {

struct SeenRequest {
  std::string method, path, query, body;
};

class FakeService {
 public:
  FakeService() : server_([this](http::Request& r) { return Handle(r); }) {}

  // http://127.0.0.1:port, the registration's "url".
  std::string URL() const { return "http://" + server_.address(); }

  void Script(std::deque<int> statuses) {
    std::lock_guard lock(mu_);
    script_ = std::move(statuses);
  }
  // Runs inside the n-th request (0-based), before it is answered.
  void OnRequest(std::function<void(size_t n, const SeenRequest&)> f) {
    std::lock_guard lock(mu_);
    onRequest_ = std::move(f);
  }
  // Waits (at most a minute, failing the test then) for n requests.
  std::vector<SeenRequest> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::minutes(1), [&] { return seen_.size() >= n; });
    EXPECT_TRUE(ok) << "the service got " << seen_.size() << " requests, not " << n;
    return seen_;
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  http::Response Handle(http::Request& r) {
    SeenRequest s{r.method, r.path, r.raw_query, r.body};
    std::function<void(size_t, const SeenRequest&)> hook;
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = seen_.size();
      hook = onRequest_;
    }
    if (hook) hook(n, s);
    http::Response res;
    std::lock_guard lock(mu_);
    res.status = 200;
    if (!script_.empty()) {
      res.status = script_.front();
      script_.pop_front();
    }
    res.headers.Set("Content-Type", "application/json");
    res.body = "{}";
    seen_.push_back(std::move(s));
    cv_.notify_all();
    return res;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> script_;
  std::vector<SeenRequest> seen_;
  std::function<void(size_t, const SeenRequest&)> onRequest_;
  http::testing::TestServer server_;  // last: stops before the rest goes
};

// Keeps every log line while it lives.
class CapturedLog final : public LogHook {
 public:
  CapturedLog() { AddLogHook(this); }
  ~CapturedLog() override { RemoveLogHook(this); }
  void Fire(const LogEntry& e) override {
    std::lock_guard lock(mu_);
    std::string line = e.message;
    for (const auto& f : e.fields) line += " " + f.key + "=" + f.value;
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace korvalin::appservice::testing
