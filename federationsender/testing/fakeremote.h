#pragma once
// Remote servers for the federation sender's tests and benchmarks: each is
// an HTTP server on a loopback port that checks the X-Matrix signature of
// every request, records the transactions it is sent and answers what the
// test routes to it. A network of them gives the federation client that
// reaches each by name, and a key ring that knows every key.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hollowmere/client.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/keyring.h"
#include "hollowmere/request.h"
#include "hollowmere/testing/federation.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"

namespace korvalin::federationsender::testing {

namespace http = korvalin::http;

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds kSafetyWait{30};

// Waits until pred holds, checking every millisecond; false after the
// safety time.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds safety = kSafetyWait) {
  const auto end = std::chrono::steady_clock::now() + safety;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FakeRemote {
 public:
  struct Seen {
    std::string method, path, query, body;
    bool verified = false;
  };
  using Handler = std::function<http::Response(const http::Request&, const hollowmere::FederationRequest&)>;

  FakeRemote(hollowmere::ServerName name, std::shared_ptr<hollowmere::KeyRing> ring)
      : name_(std::move(name)), ring_(std::move(ring)) {
    Key.Name = name_;
    auto l = http::TcpListener::Listen("127.0.0.1:0");
    if (!l.ok()) std::abort();
    listener_ = std::move(*l);
    address_ = listener_->Address();
    server_ = std::make_unique<http::Server>([this](http::Request& r) { return handle(r); }, http::ServerOptions{});
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~FakeRemote() {
    (void)server_->Shutdown();
    thread_.join();
  }

  const hollowmere::ServerName& Name() const { return name_; }
  const std::string& Address() const { return address_; }

  // Answers requests whose path begins with prefix (the longest prefix
  // wins); unrouted paths get 404 M_UNRECOGNIZED.
  void Route(const std::string& method, const std::string& prefix, Handler h) {
    std::lock_guard<std::mutex> g(mu_);
    routes_[method + " " + prefix] = std::move(h);
  }
  // Answers every transaction with this status (200 with no per-event
  // results by default).
  void SetSendStatus(int status) {
    std::lock_guard<std::mutex> g(mu_);
    sendStatus_ = status;
  }
  // While held, transactions wait before they are answered.
  void HoldTransactions(bool hold) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = hold;
    cv_.notify_all();
  }

  // The verified transactions received, in order, failed answers included.
  std::vector<hollowmere::Transaction> Transactions() {
    std::lock_guard<std::mutex> g(mu_);
    return transactions_;
  }
  // Those that were answered with success.
  std::vector<hollowmere::Transaction> Delivered() {
    std::lock_guard<std::mutex> g(mu_);
    return delivered_;
  }
  bool WaitForTransactions(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kSafetyWait, [&] { return transactions_.size() >= n; });
  }
  // Waits until n events in all have been delivered.
  bool WaitForDeliveredPDUs(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kSafetyWait, [&] { return deliveredPDUs_ >= n; });
  }
  bool WaitForDelivered(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kSafetyWait, [&] { return delivered_.size() >= n; });
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  // The event IDs delivered, in order.
  std::vector<std::string> DeliveredEventIDs() {
    std::vector<std::string> ids;
    for (const auto& t : Delivered()) {
      for (const auto& pdu : t.PDUs) {
        auto ev = hollowmere::NewEventFromUntrustedJSON(pdu, "6");
        ids.push_back(ev.ok() ? ev->EventID() : "unparsable");
      }
    }
    return ids;
  }

  // The remote's own signing key.
  hollowmere::testing::TestServerKey Key;

  // A JSON answer.
  static http::Response Answer(int status, std::string body) {
    http::Response res;
    res.status = status;
    res.body = std::move(body);
    res.headers.Set("Content-Type", "application/json");
    return res;
  }

 private:
  http::Response handle(http::Request& r) {
    auto check = hollowmere::VerifyHTTPRequest(r, std::chrono::system_clock::now(), name_, *ring_);
    std::unique_lock<std::mutex> lock(mu_);
    seen_.push_back({r.method, r.path, r.raw_query, r.body, check.FederationRequest.has_value()});
    // Key documents are fetched without a signature.
    const bool keyRequest = r.path.rfind("/_matrix/key/", 0) == 0;
    if (!check.FederationRequest && !keyRequest) {
      http::Response res;
      res.status = check.Response.Code;
      res.body = R"({"errcode":"M_UNAUTHORIZED","error":"bad signature"})";
      return res;
    }
    const std::string sendPrefix = "/_matrix/federation/v1/send/";
    if (r.method == "PUT" && r.path.rfind(sendPrefix, 0) == 0) return handleSend(lock, r);
    const Handler* best = nullptr;
    size_t bestLen = 0;
    for (const auto& [key, h] : routes_) {
      size_t space = key.find(' ');
      if (key.substr(0, space) != r.method) continue;
      std::string prefix = key.substr(space + 1);
      if (r.path.rfind(prefix, 0) == 0 && prefix.size() >= bestLen) {
        best = &h;
        bestLen = prefix.size();
      }
    }
    if (!best) return Answer(404, R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})");
    Handler h = *best;
    lock.unlock();
    hollowmere::FederationRequest unsignedReq(r.method, "", name_, r.target, r.body);
    return h(r, check.FederationRequest ? *check.FederationRequest : unsignedReq);
  }

  http::Response handleSend(std::unique_lock<std::mutex>& lock, const http::Request& r) {
    boost::system::error_code ec;
    auto body = boost::json::parse(r.body, ec);
    if (ec) return Answer(400, R"({"errcode":"M_NOT_JSON","error":"bad body"})");
    auto txn = hollowmere::Transaction::FromJSON(body);
    if (!txn.ok()) return Answer(400, R"({"errcode":"M_BAD_JSON","error":"bad transaction"})");
    transactions_.push_back(*txn);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (sendStatus_ != 200) return Answer(sendStatus_, R"({"errcode":"M_UNKNOWN","error":"try later"})");
    delivered_.push_back(*txn);
    deliveredPDUs_ += txn->PDUs.size();
    cv_.notify_all();
    return Answer(200, R"({"pdus":{}})");
  }

  hollowmere::ServerName name_;
  std::shared_ptr<hollowmere::KeyRing> ring_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Handler> routes_;
  int sendStatus_ = 200;
  bool hold_ = false;
  size_t deliveredPDUs_ = 0;
  std::vector<hollowmere::Transaction> transactions_, delivered_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::StreamListener> listener_;
  std::string address_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A stream that fails once its server is marked down, so that kept-alive
// connections break as a dead server's would.
class downAwareStream final : public http::Stream {
 public:
  downAwareStream(std::unique_ptr<http::Stream> s, std::function<bool()> down)
      : s_(std::move(s)), down_(std::move(down)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (down_()) return NewError("read: connection reset by peer");
    return s_->Read(buf, n);
  }
  Error Write(const char* buf, size_t n) override {
    if (down_()) return NewError("write: broken pipe");
    return s_->Write(buf, n);
  }
  void SetReadDeadline(std::optional<korvalin::Clock::time_point> t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<korvalin::Clock::time_point> t) override { s_->SetWriteDeadline(t); }
  void Close() override { s_->Close(); }
  void NotifyOnPeerClose(std::function<void()> cb) override { s_->NotifyOnPeerClose(std::move(cb)); }
  std::string RemoteAddress() const override { return s_->RemoteAddress(); }
  std::string LocalAddress() const override { return s_->LocalAddress(); }

 private:
  std::unique_ptr<http::Stream> s_;
  std::function<bool()> down_;
};

// Fixed keys that any number of servers' request checks read at once.
class SharedKeyDatabase final : public hollowmere::KeyDatabase {
 public:
  void Add(const hollowmere::testing::TestServerKey& k) {
    std::lock_guard<std::mutex> g(mu_);
    keys_.Add(k);
  }
  Result<hollowmere::KeyLookupResults> FetchKeys(korvalin::Context ctx,
                                                 const hollowmere::KeyLookupRequests& requests) override {
    std::lock_guard<std::mutex> g(mu_);
    return keys_.FetchKeys(ctx, requests);
  }
  std::string FetcherName() const override { return "shared"; }
  Error StoreKeys(korvalin::Context ctx, const hollowmere::KeyLookupResults& results) override {
    std::lock_guard<std::mutex> g(mu_);
    return keys_.StoreKeys(ctx, results);
  }

 private:
  std::mutex mu_;
  hollowmere::testing::StaticKeyDatabase keys_;
};

// This server and the remotes it talks to.
class FakeNetwork {
 public:
  explicit FakeNetwork(hollowmere::ServerName me = "me.example") {
    Me.Name = std::move(me);
    Keys->Add(Me);
    // Requests carry one signature each: no point spreading a check.
    KeyRing->Parallelism = 1;
  }

  FakeRemote& Add(const hollowmere::ServerName& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto& slot = remotes_[name];
    slot = std::make_unique<FakeRemote>(name, KeyRing);
    Keys->Add(slot->Key);
    return *slot;
  }
  FakeRemote& Remote(const hollowmere::ServerName& name) {
    std::lock_guard<std::mutex> g(mu_);
    return *remotes_.at(name);
  }
  // While down, streams to the server cannot be opened.
  void SetDown(const hollowmere::ServerName& name, bool down) {
    std::lock_guard<std::mutex> g(mu_);
    if (down) {
      down_.insert(name);
    } else {
      down_.erase(name);
    }
  }

  std::shared_ptr<http::Client> Transport() {
    http::ClientOptions opts;
    opts.dialers["matrix"] = [this](korvalin::Context ctx, const std::string& host) {
      std::string address;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = remotes_.find(host);
        if (it == remotes_.end() || down_.count(host)) {
          return Result<std::unique_ptr<http::Stream>>(NewError("dial " + host + ": connection refused"));
        }
        address = it->second->Address();
      }
      auto s = http::DialTCP(ctx, address);
      if (!s.ok()) return s;
      return Result<std::unique_ptr<http::Stream>>(std::make_unique<downAwareStream>(std::move(*s), [this, host] {
        std::lock_guard<std::mutex> g(mu_);
        return down_.count(host) > 0;
      }));
    };
    return std::make_shared<http::Client>(std::move(opts));
  }
  // A client that signs as Me.
  std::shared_ptr<hollowmere::FederationClient> Client() {
    return std::make_shared<hollowmere::FederationClient>(Me.Name, Me.ID, Me.Pair.private_key, Transport());
  }

  hollowmere::testing::TestServerKey Me;
  std::shared_ptr<SharedKeyDatabase> Keys = std::make_shared<SharedKeyDatabase>();
  std::shared_ptr<hollowmere::KeyRing> KeyRing = [this] {
    auto ring = std::make_shared<hollowmere::KeyRing>();
    ring->KeyDatabase = Keys;
    return ring;
  }();

 private:
  std::mutex mu_;
  std::map<hollowmere::ServerName, std::unique_ptr<FakeRemote>> remotes_;
  std::set<hollowmere::ServerName> down_;
};

}  // namespace korvalin::federationsender::testing
