/*
 * Runs the media routes end to end inside a test. A request made with Do goes over TCP to the
 * TestServer, through the router into the State that Setup made, and works on a store in a
 * temporary directory; a fetch from another server leaves through the client's dialer and lands at
 * CannedOrigin. A test sets the origin's answer with Respond before it asks, then checks the
 * response, the stored record, the counters and the targets the origin saw. Shutdown has an order:
 * the server, then the State, then what both use.
 */
#pragma once
// A media API on a loopback port over a SQLite store, with an access token
// that names a local user, and a canned origin server that the plain client
// reaches for every other server's media.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hollowmere/client.h"
#include "internal/http/client.h"
#include "internal/http/router.h"
#include "internal/http/tcp.h"
#include "internal/http/testserver_test.h"
#include "internal/metrics/metrics.h"
#include "internal/sqlutil/fixture_test.h"
#include "mediaapi/routing/routing.h"
#include "mediaapi/storage/store_fixture_test.h"
#include "tests/testutil/testutil.h"

namespace korvalin::mediaapi::routing::testing {

using korvalin::testing::Gate;

inline constexpr const char* kServerName = "local.example";
inline constexpr const char* kToken = "secret-token";

class FakeUserAPI final : public httputil::UserInternalAPI {
 public:
  Error QueryAccessToken(Context, const httputil::QueryAccessTokenRequest& req,
                         httputil::QueryAccessTokenResponse& res) override {
    // Any other token gives no error either; Device just stays unset.
    if (req.AccessToken == kToken) res.Device = httputil::Device{"DEVICE", "@alice:local.example"};
    return {};
  }
};

// Answers each connection's one request with the raw bytes its responder
// gives for the request target, then closes.
class CannedOrigin {
 public:
  using Responder = std::function<std::string(const std::string& target)>;
  CannedOrigin() {
    // Port 0 lets the system pick a free port, so several fixtures can run side by side; Address()
    // gives the one chosen.
    auto l = http::TcpListener::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Run(); });
  }
  ~CannedOrigin() {
    // Closing makes the waiting Accept fail, which ends Run. Once that thread is joined conns_ can
    // no longer grow, so it is walked without mu_.
    listener_->Close();
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  void Respond(Responder r) {
    std::lock_guard<std::mutex> g(mu_);
    responder_ = std::move(r);
  }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> g(mu_);
    return targets_;
  }
  std::string Address() const { return listener_->Address(); }

  // A 200 answer with a declared length (or none, the body then ending with
  // the connection) and extra header lines.
  static std::string OK(const std::string& body, const std::string& headers = "", bool declareLength = true) {
    // The extra headers are pasted in as they are, so each line must bring its own CRLF.
    std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + headers;
    if (declareLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }
  static std::string Status(int code) {
    // The doubled braces come out as the body {}, the two bytes that the fixed length counts.
    return fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{{}}", code,
                       http::StatusText(code));
  }

 private:
  void Run() {
    for (;;) {
      auto s = listener_->Accept();
      if (!s.ok()) return;
      std::shared_ptr<http::Stream> stream(std::move(*s));
      // Taken only after Accept returns, so that waiting for a connection never blocks Respond or
      // Targets.
      std::lock_guard<std::mutex> g(mu_);
      conns_.emplace_back([this, stream] { Serve(*stream); });
    }
  }
  void Serve(http::Stream& s) {
    std::string in;
    char buf[4096];
    // Reads until the blank line after the headers has come, in however many pieces; a peer that
    // closes earlier gets no answer and its target is not recorded.
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto n = s.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      in.append(buf, *n);
    }
    size_t sp1 = in.find(' ');
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 6 - 3 - 1 = 2 characters from
    // 4 on: "/a".
    std::string target = in.substr(sp1 + 1, in.find(' ', sp1 + 1) - sp1 - 1);
    Responder r;
    {
      // The target is noted before the answer is made, and the responder is copied to run outside
      // the lock, so one that waits holds up neither other connections nor Targets().
      std::lock_guard<std::mutex> g(mu_);
      targets_.push_back(target);
      r = responder_;
    }
    std::string out = r ? r(target) : Status(404);
    (void)s.Write(out.data(), out.size());
    s.Close();
  }

  std::unique_ptr<http::TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  Responder responder_;               // guarded by mu_
  std::vector<std::string> targets_;  // guarded by mu_
  std::vector<std::thread> conns_;    // guarded by mu_
};

// The media routes of kServerName, served on a loopback port.
class MediaServer {
 public:
  // cfg's defaults are the process's; tweak sets what a test needs.
  explicit MediaServer(const std::function<void(config::MediaAPI&)>& tweak = nullptr) {
    global.ServerName = kServerName;
    cfg.Matrix = &global;
    cfg.BasePath = dir.File("media_store");
    cfg.AbsBasePath = cfg.BasePath;
    cfg.Database.ConnectionString = config::DataSource("file:" + dir.File("media.db"));
    // Runs after the defaults, so it can replace them, and before Open reads cfg.
    if (tweak) tweak(cfg);
    auto opened = storage::Open(cfg.Database);
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    db = std::make_shared<storage::testing::HookedDatabase>(*opened);
    http::ClientOptions co;
    // Every other server is the canned origin.
    co.dialers["matrix"] = [this](Context ctx, const std::string&) { return http::DialTCP(ctx, origin.Address()); };
    transport = std::make_shared<http::Client>(co);
    client = std::make_unique<hollowmere::Client>(transport);
    http::Router& media = router.PathPrefix("/_matrix/media/").Subrouter();
    state = Setup(media, cfg, db, &users, client.get(), &registry);
    http::ServerOptions so;
    so.body_limit = router.AsBodyLimit();
    server = std::make_unique<http::testing::TestServer>(router.AsHandler(), so);
  }
  ~MediaServer() {
    // Handlers use the State, so the server stops first; the State in turn goes before the store,
    // cfg and client it refers to.
    server->Stop();
    state.reset();  // waits for the thumbnail tasks
  }

  http::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                    std::map<std::string, std::string> headers = {}) {
    http::Request req;
    req.method = method;
    req.target = server->URL(path);
    req.body = body;
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto res = local.Do(Context::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    return res.ok() ? *res : http::Response{};
  }
  // Uploads body; the media ID, or "" on failure.
  std::string Upload(const std::string& body, const std::string& query = "",
                     std::map<std::string, std::string> headers = {{"Content-Type", "image/png"}}) {
    headers["Authorization"] = std::string("Bearer ") + kToken;
    http::Response res = Do("POST", "/_matrix/media/r0/upload" + query, body, headers);
    EXPECT_EQ(res.status, 200) << res.body;
    // An empty body is not valid JSON and would make parse throw, so it is read as {} and the
    // result is "".
    auto v = boost::json::parse(res.body.empty() ? "{}" : res.body);
    const std::string prefix = std::string("mxc://") + kServerName + "/";
    auto* uri = v.as_object().if_contains("content_uri");
    if (!uri || !uri->as_string().starts_with(prefix)) return "";
    return std::string(uri->as_string()).substr(prefix.size());
  }
  std::optional<types::MediaMetadata> Record(const std::string& id, const std::string& origin = kServerName) {
    auto r = db->GetMediaMetadata(Context::Background(), types::MediaID(id), origin);
    if (r.ok()) return *r;
    // Absence is a normal answer; any other store error also fails the test.
    EXPECT_TRUE(Is(r.error(), sqlutil::ErrNoRows)) << r.error();
    return std::nullopt;
  }
  // The counter's value for a status code, from the registry's exposition.
  double Count(const std::string& name, int code) {
    // Gives the first metric whose code label matches, or 0 when there is none; metrics that share
    // a code are not added up.
    for (const auto& family : registry.Collect()) {
      if (family.name != name) continue;
      for (const auto& m : family.metric) {
        for (const auto& l : m.label) {
          if (l.name == "code" && l.value == std::to_string(code)) return m.counter.value;
        }
      }
    }
    return 0;
  }

  // Members are destroyed from last to first, so dir, which holds the database and the media
  // files, goes last, and origin outlives the transport that dials it.
  korvalin::testing::TempDir dir;
  config::Global global;
  config::MediaAPI cfg;
  std::shared_ptr<storage::testing::HookedDatabase> db;
  CannedOrigin origin;
  std::shared_ptr<http::Client> transport;
  std::unique_ptr<hollowmere::Client> client;
  FakeUserAPI users;
  metrics::Registry registry;
  http::Router router;
  std::shared_ptr<State> state;
  std::unique_ptr<http::testing::TestServer> server;
  http::Client local;
};

}  // namespace korvalin::mediaapi::routing::testing
