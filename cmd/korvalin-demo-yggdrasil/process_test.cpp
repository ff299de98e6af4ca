// Runs the built korvalin-demo-yggdrasil as a process: it must come up,
// serve its local listener, and stop cleanly on SIGTERM.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/korvalin-demo-yggdrasil/yggconn/node.h"
#include "internal/http/client.h"
#include "internal/http/tcp.h"
#include "internal/version.h"
#include "tests/testutil/testutil.h"

extern char** environ;

namespace korvalin::demo {
namespace {

// Generous bounds so a loaded machine does not fail the test; the waits
// end as soon as their condition holds.
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(10);

class Process {
 public:
  enum class Stdout { kDiscard, kCapture };  // kCapture: into Output() with standard error

  // env: "NAME=value" entries added to this process's environment, less
  // its PPROFLISTEN (profiling is on only where a test asks for it).
  Process(const std::string& dir, std::vector<std::string> args, Stdout out = Stdout::kDiscard,
          std::vector<std::string> env = {}) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    if (out == Stdout::kCapture) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    args_.push_back(KORVALIN_DEMO_BINARY);
    for (auto& a : args) args_.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = std::move(env);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("PPROFLISTEN=", 0) != 0) envp.push_back(*e);
    }
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KORVALIN_DEMO_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> g(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard<std::mutex> g(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~Process() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    reader_.join();
  }

  // Waits until standard error holds text; false at end of output or limit.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || eof_; }) &&
           out_.find(text) != std::string::npos;
  }
  std::string Output() {
    std::lock_guard<std::mutex> g(mu_);
    return out_;
  }
  // The value of field key in the first line containing text.
  std::string Field(const std::string& text, const std::string& key) {
    std::string out = Output();
    size_t at = out.find(text);
    if (at == std::string::npos) return "";
    size_t end = out.find('\n', at);
    size_t start = out.rfind('\n', at);
    std::string line = out.substr(start == std::string::npos ? 0 : start + 1, end - start);
    size_t k = line.find(" " + key + "=");
    if (k == std::string::npos) return "";
    std::string v = line.substr(k + key.size() + 2);
    v = v.substr(0, v.find_first_of(" \n"));
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }

  // Waits until a line of standard error holds text and the field key=value.
  bool WaitForLine(const std::string& text, const std::string& key, const std::string& value,
                   std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return HasLineLocked(text, key, value) || eof_; }) &&
           HasLineLocked(text, key, value);
  }
  bool HasLine(const std::string& text, const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> g(mu_);
    return HasLineLocked(text, key, value);
  }

  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 if the process is still running after limit.
  int WaitExit(std::chrono::seconds limit) {
    // The reader sees end of output when the process (and every copy of its
    // standard error) is gone.
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return eof_; })) return -1;
    }
    int st = 0;
    EXPECT_EQ(waitpid(pid_, &st, 0), pid_);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  bool HasLineLocked(const std::string& text, const std::string& key, const std::string& value) const {
    const std::string field = " " + key + "=" + value;
    for (size_t start = 0; start < out_.size();) {
      size_t end = out_.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      std::string_view line(out_.data() + start, end - start);
      for (size_t at = line.find(field); at != std::string_view::npos; at = line.find(field, at + 1)) {
        size_t after = at + field.size();
        if ((after == line.size() || line[after] == ' ') && line.find(text) != std::string_view::npos) return true;
      }
      start = end + 1;
    }
    return false;
  }

  std::vector<std::string> args_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
};

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A node of the test's own, without discovery: it links only where told.
std::unique_ptr<yggconn::Node> StartTestNode(const std::string& dir, const std::string& name) {
  yggconn::NodeOptions opts;
  opts.config_path = yggconn::NodeConfigPath(dir, name);
  opts.listen = "tcp://127.0.0.1:0";
  opts.multicast = false;
  auto node = yggconn::Node::Start(std::move(opts));
  EXPECT_TRUE(node.ok()) << node.error().Message();
  return node.ok() ? std::move(*node) : nullptr;
}

constexpr const char* kUnrecognized = R"({"errcode":"M_UNRECOGNIZED","error":"Unrecognized request"})";

// A router's own refusal of a request: JSON that a browser client may read,
// with the methods the path does take.
void ExpectUnrecognized(const http::Response& res, int status, const std::string& allow = "") {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, kUnrecognized);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.headers.Get("Allow"), allow);
}

// Links node to the process at link_port, insisting on the key its name
// says, and asks that process's overlay router for path over a stream:
// the answer.
http::Response OverlayRouterAnswer(yggconn::Node& node, int link_port, const std::string& name,
                                   const std::string& method, const std::string& path) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStartLimit);
  EXPECT_TRUE(node.ConnectPeer(ctx, "tcp://127.0.0.1:" + std::to_string(link_port) + "?key=" + name).IsNil());
  http::ClientOptions copts;
  copts.dialers["matrix"] = node.DialFunc();
  http::Client client(std::move(copts));
  http::Request req;
  req.method = method;
  req.target = "matrix://" + name + path;
  auto res = client.Do(ctx, req);
  EXPECT_TRUE(res.ok()) << res.error().Message();
  client.CloseIdleConnections();
  cancel();
  return res.ok() ? *res : http::Response{};
}

// The status and body the overlay router answers for GET path.
void ExpectOverlayRouterAnswer(yggconn::Node& node, int link_port, const std::string& name, const std::string& path,
                               int status, const std::string& body) {
  SCOPED_TRACE(name + path);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStartLimit);
  ASSERT_TRUE(node.ConnectPeer(ctx, "tcp://127.0.0.1:" + std::to_string(link_port) + "?key=" + name).IsNil());
  http::ClientOptions copts;
  copts.dialers["matrix"] = node.DialFunc();
  http::Client client(std::move(copts));
  http::Request req;
  req.method = "GET";
  req.target = "matrix://" + name + path;
  auto res = client.Do(ctx, req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, body);
  client.CloseIdleConnections();
  cancel();
}

void ExpectOverlayRouterAnswers404(yggconn::Node& node, int link_port, const std::string& name,
                                   const std::string& path) {
  SCOPED_TRACE(name + path);
  ExpectUnrecognized(OverlayRouterAnswer(node, link_port, name, "GET", path), 404);
}

// The federation API's version route, which needs no signature, shows the
// request reached the federation routes.
void ExpectOverlayRouterAnswers(yggconn::Node& node, int link_port, const std::string& name) {
  ExpectOverlayRouterAnswer(node, link_port, name, "/_matrix/federation/v1/version", 200,
                            fmt::format(R"({{"server":{{"version":"{}","name":"Korvalin"}}}})", kVersion));
}

http::Response LocalRequest(int port, const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& token = "") {
  http::Client client;
  http::Request req;
  req.method = method;
  req.target = "http://127.0.0.1:" + std::to_string(port) + path;
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
  }
  auto res = client.Do(Context::Background(), req);
  EXPECT_TRUE(res.ok()) << res.error().Message();
  client.CloseIdleConnections();
  return res.ok() ? *res : http::Response{};
}

http::Response LocalGet(int port, const std::string& path) { return LocalRequest(port, "GET", path); }

TEST(DemoProcessTest, StartsServesAndStopsOnSIGTERM) {
  testing::TempDir dir;
  std::string serverName;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Process p(dir.path(), {"-name", "node", "-port", "0"});
    ASSERT_TRUE(p.WaitForOutput("Listening for clients", kStartLimit)) << p.Output();

    // The node keeps its name across restarts, from its 0600 configuration file.
    std::string name = p.Field("Overlay node started", "server_name");
    EXPECT_EQ(name.size(), 64u) << p.Output();
    if (run == 0) serverName = name;
    EXPECT_EQ(name, serverName);
    auto conf = std::filesystem::path(dir.path()) / "node-yggdrasil.conf";
    ASSERT_TRUE(std::filesystem::exists(conf));
    EXPECT_EQ(std::filesystem::status(conf).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The local listener serves the client routes, and not the key routes.
    int port = PortOf(p.Field("Listening for clients", "address"));
    http::Response versions = LocalGet(port, "/_matrix/client/versions");
    EXPECT_EQ(versions.status, 200);
    EXPECT_NE(versions.body.find("\"r0.6.1\""), std::string::npos) << versions.body;
    ExpectUnrecognized(LocalGet(port, "/_matrix/key/v2/server"), 404);
    ExpectUnrecognized(LocalGet(port, "/_matrix/client/r0/nothing"), 404);
    ExpectUnrecognized(LocalGet(port, "/nothing"), 404);
    ExpectUnrecognized(LocalRequest(port, "DELETE", "/_matrix/client/versions"), 405, "GET, OPTIONS");

    // The account made in the first run is in the store's file and logs in
    // in the second.
    EXPECT_TRUE(std::filesystem::exists(dir.File("node-account.db")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("node-device.db")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("node-roomserver.db")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("node-tolvane.db")));
    if (run == 0) {
      http::Response reg =
          LocalRequest(port, "POST", "/_matrix/client/r0/register",
                       R"({"username":"bob","password":"a long password","auth":{"type":"m.login.dummy"}})");
      EXPECT_EQ(reg.status, 200) << reg.body;
    } else {
      http::Response login = LocalRequest(
          port, "POST", "/_matrix/client/r0/login",
          R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"bob"},"password":"a long password"})");
      EXPECT_EQ(login.status, 200) << login.body;
      EXPECT_NE(login.body.find("\"@bob:" + name + "\""), std::string::npos) << login.body;
    }

    p.Signal(SIGTERM);
    EXPECT_EQ(p.WaitExit(kStopLimit), 0) << p.Output();
    std::string out = p.Output();
    EXPECT_NE(out.find("Shutting down"), std::string::npos) << out;
    EXPECT_NE(out.find("Every component has finished"), std::string::npos) << out;
    EXPECT_EQ(out.find("Profiling listener"), std::string::npos) << out;  // off unless asked for
  }
}

// A process killed the moment it has answered keeps what the answer
// reported: each commit is in the store's write-ahead log before the 200
// goes out, synced or not.
TEST(DemoProcessTest, AccountAndDeviceSurviveSIGKILLAfterTheAnswer) {
  testing::TempDir dir;
  auto field = [](const std::string& body, const char* key) -> std::string {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object() || !v.as_object().contains(key)) return "";
    return std::string(v.as_object().at(key).as_string());
  };
  struct Step {
    const char* name;
    const char* path;  // the write whose answer is followed by SIGKILL
    const char* body;
  };
  const std::vector<Step> steps = {
      {"register", "/_matrix/client/r0/register",
       R"({"username":"carol","password":"a long password","auth":{"type":"m.login.dummy"}})"},
      {"login", "/_matrix/client/r0/login",
       R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"carol"},"password":"a long password"})"},
  };
  std::vector<std::string> tokens, devices;
  for (size_t run = 0; run <= steps.size(); ++run) {
    SCOPED_TRACE(run < steps.size() ? steps[run].name : "after both");
    Process p(dir.path(), {"-name", "crash", "-port", "0"});
    ASSERT_TRUE(p.WaitForOutput("Listening for clients", kStartLimit)) << p.Output();
    int port = PortOf(p.Field("Listening for clients", "address"));
    // Every token handed out before a kill still works, for its device.
    for (const std::string& token : tokens) {
      http::Response who = LocalRequest(port, "GET", "/_matrix/client/r0/account/whoami", "", token);
      EXPECT_EQ(who.status, 200) << who.body;
      EXPECT_EQ(field(who.body, "user_id").rfind("@carol:", 0), 0u) << who.body;
    }
    if (!tokens.empty()) {
      http::Response list = LocalRequest(port, "GET", "/_matrix/client/r0/devices", "", tokens.back());
      EXPECT_EQ(list.status, 200) << list.body;
      for (const std::string& d : devices) EXPECT_NE(list.body.find("\"" + d + "\""), std::string::npos) << list.body;
    }
    if (run == steps.size()) break;
    http::Response res = LocalRequest(port, "POST", steps[run].path, steps[run].body);
    p.Signal(SIGKILL);
    ASSERT_EQ(res.status, 200) << res.body;
    tokens.push_back(field(res.body, "access_token"));
    devices.push_back(field(res.body, "device_id"));
    ASSERT_FALSE(tokens.back().empty()) << res.body;
    ASSERT_FALSE(devices.back().empty()) << res.body;
    EXPECT_EQ(p.WaitExit(kStopLimit), 128 + SIGKILL) << p.Output();
  }
}

TEST(DemoProcessTest, ServesHTTPOverTheOverlay) {
  testing::TempDir dir;
  Process p(dir.path(), {"-name", "remote", "-port", "0"});
  ASSERT_TRUE(p.WaitForOutput("Listening on the overlay", kStartLimit)) << p.Output();
  std::string name = p.Field("Overlay node started", "server_name");
  int linkPort = PortOf(p.Field("Overlay node started", "link"));

  auto node = StartTestNode(dir.path(), "local");
  ASSERT_TRUE(node);
  ExpectOverlayRouterAnswers(*node, linkPort, name);
  // The client routes are for the local listener only.
  ExpectOverlayRouterAnswers404(*node, linkPort, name, "/_matrix/client/versions");
  ExpectOverlayRouterAnswers404(*node, linkPort, name, "/_matrix/client/r0/login");
  ExpectOverlayRouterAnswers404(*node, linkPort, name, "/_matrix/federation/v1/nothing");
  ExpectOverlayRouterAnswers404(*node, linkPort, name, "/nothing");
  ExpectUnrecognized(OverlayRouterAnswer(*node, linkPort, name, "PUT", "/_matrix/federation/v1/version"), 405, "GET");
  node->Close();

  p.Signal(SIGINT);
  EXPECT_EQ(p.WaitExit(kStopLimit), 0) << p.Output();
}

// Two nodes as processes, B with -peer naming A by address and key: each
// logs the other's proven key as linked and serves its overlay router.
// (Until the federation routes exist, nothing in the binary sends a request
// across the link itself; a node of the test's own reaches both routers.)
// A third process told that B is at A's address checks the key A proves,
// refuses the link and says why; A knows it only by its own key. (Through
// multicast C may still link to A and to B honestly, under their own keys.)
TEST(DemoProcessTest, TwoProcessesLinkAndAWrongKeyIsRefused) {
  testing::TempDir dir;
  Process a(dir.path(), {"-name", "a", "-port", "0"});
  ASSERT_TRUE(a.WaitForOutput("Listening on the overlay", kStartLimit)) << a.Output();
  std::string nameA = a.Field("Overlay node started", "server_name");
  int linkPortA = PortOf(a.Field("Overlay node started", "link"));
  std::string addrA = "tcp://127.0.0.1:" + std::to_string(linkPortA);

  Process b(dir.path(), {"-name", "b", "-port", "0", "-peer", addrA + "?key=" + nameA});
  ASSERT_TRUE(b.WaitForOutput("Listening on the overlay", kStartLimit)) << b.Output();
  std::string nameB = b.Field("Overlay node started", "server_name");
  int linkPortB = PortOf(b.Field("Overlay node started", "link"));
  ASSERT_EQ(nameB.size(), 64u) << b.Output();
  ASSERT_NE(nameA, nameB);

  // Multicast discovery may bring the same link up first; either way the
  // names logged are the keys each side proved.
  ASSERT_TRUE(b.WaitForLine("yggconn: linked (", "peer", nameA, kStartLimit)) << b.Output();
  ASSERT_TRUE(a.WaitForLine("yggconn: linked (", "peer", nameB, kStartLimit)) << a.Output();
  EXPECT_FALSE(b.HasLine("static peer unreachable", "level", "warning")) << b.Output();

  auto node = StartTestNode(dir.path(), "observer");
  ASSERT_TRUE(node);
  ExpectOverlayRouterAnswers(*node, linkPortA, nameA);
  ExpectOverlayRouterAnswers(*node, linkPortB, nameB);
  node->Close();

  Process c(dir.path(), {"-name", "c", "-port", "0", "-peer", addrA + "?key=" + nameB});
  ASSERT_TRUE(c.WaitForOutput("Overlay node started", kStartLimit)) << c.Output();
  std::string nameC = c.Field("Overlay node started", "server_name");
  ASSERT_TRUE(c.WaitForLine("the node there is " + nameA + ", not " + nameB, "level", "warning", kStartLimit))
      << c.Output();
  EXPECT_TRUE(c.HasLine("yggconn: static peer unreachable", "level", "warning")) << c.Output();
  // A names C's connection (the refused one, whose handshake completed, or
  // an honest one through multicast) by the key C proved, never by the one
  // C expected.
  EXPECT_TRUE(a.WaitForLine("yggconn: linked (", "peer", nameC, kStartLimit)) << a.Output();

  for (Process* p : {&c, &b, &a}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->WaitExit(kStopLimit), 0) << p->Output();
  }
}

TEST(DemoProcessTest, PeerFlagLinksToTheStaticPeer) {
  testing::TempDir dir;
  yggconn::NodeOptions opts;
  opts.config_path = yggconn::NodeConfigPath(dir.path(), "static");
  opts.listen = "tcp://127.0.0.1:0";
  opts.multicast = false;
  auto node = yggconn::Node::Start(std::move(opts));
  ASSERT_TRUE(node.ok()) << node.error().Message();

  Process p(dir.path(),
            {"-name", "dialler", "-port", "0", "-peer", "tcp://127.0.0.1:" + std::to_string((*node)->LinkPort())});
  ASSERT_TRUE(p.WaitForOutput("Overlay node started", kStartLimit)) << p.Output();
  std::string name = p.Field("Overlay node started", "server_name");
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStartLimit);
  EXPECT_TRUE((*node)->WaitForPeer(ctx, name)) << p.Output();
  cancel();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(kStopLimit), 0) << p.Output();
  (*node)->Close();
}

// A node whose process is stopped (SIGSTOP) keeps its sockets open and its
// kernel keeps answering TCP, so only the links' own keep-alive can tell:
// the link goes within the idle time-out, and comes back with the process.
TEST(DemoProcessTest, AStoppedNodesLinkGoesWithinTheIdleTimeout) {
  testing::TempDir dir;
  Process p(dir.path(), {"-name", "stopped", "-port", "0"});
  ASSERT_TRUE(p.WaitForOutput("Listening on the overlay", kStartLimit)) << p.Output();
  std::string name = p.Field("Overlay node started", "server_name");
  std::string link = "tcp://127.0.0.1:" + std::to_string(PortOf(p.Field("Overlay node started", "link")));

  yggconn::NodeOptions opts;
  opts.config_path = yggconn::NodeConfigPath(dir.path(), "watcher");
  opts.listen = "tcp://127.0.0.1:0";
  opts.multicast = false;
  opts.static_peer = link + "?key=" + name;
  opts.redial_min = std::chrono::milliseconds(50);
  opts.redial_max = std::chrono::milliseconds(200);
  opts.link.keepalive_interval = std::chrono::milliseconds(200);
  opts.link.idle_timeout = std::chrono::seconds(1);
  auto node = yggconn::Node::Start(std::move(opts));
  ASSERT_TRUE(node.ok()) << node.error().Message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStartLimit);
  ASSERT_TRUE((*node)->WaitForPeer(ctx, name)) << p.Output();

  p.Signal(SIGSTOP);
  EXPECT_TRUE((*node)->WaitUntil(ctx, [&] { return !(*node)->Reachable(name); }));
  p.Signal(SIGCONT);
  EXPECT_TRUE((*node)->WaitForPeer(ctx, name)) << p.Output();
  cancel();

  (*node)->Close();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(kStopLimit), 0) << p.Output();
}

TEST(DemoProcessTest, StartFailuresExitNonZeroWithOneLine) {
  testing::TempDir dir;
  // A port already taken: the local listener cannot start.
  auto taken = http::TcpListener::Listen(":0");
  ASSERT_TRUE(taken.ok());
  int port = PortOf((*taken)->Address());
  {
    Process p(dir.path(), {"-name", "busy", "-port", std::to_string(port)});
    EXPECT_EQ(p.WaitExit(kStartLimit), 1) << p.Output();
    EXPECT_NE(p.Output().find("level=fatal msg=\"Failed to listen on :" + std::to_string(port) + "\""),
              std::string::npos)
        << p.Output();
  }
  {
    // A node configuration that cannot be read is never replaced.
    testing::WriteFile(dir.File("broken-yggdrasil.conf"), "{not json");
    Process p(dir.path(), {"-name", "broken", "-port", "0"});
    EXPECT_EQ(p.WaitExit(kStartLimit), 1) << p.Output();
    EXPECT_NE(p.Output().find("level=fatal msg=\"Failed to start the overlay node\""), std::string::npos) << p.Output();
    EXPECT_EQ(testing::ReadFile(dir.File("broken-yggdrasil.conf")), "{not json");
  }
  {
    // An account store that cannot be opened stops start-up.
    std::filesystem::create_directory(dir.File("noaccounts-account.db"));
    Process p(dir.path(), {"-name", "noaccounts", "-port", "0"});
    EXPECT_EQ(p.WaitExit(kStartLimit), 1) << p.Output();
    EXPECT_NE(p.Output().find("level=panic msg=\"failed to connect to accounts db\""), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("Listening for clients"), std::string::npos) << p.Output();
  }
  {
    Process p(dir.path(), {"-colour", "red"});
    EXPECT_EQ(p.WaitExit(kStartLimit), 2);
    EXPECT_EQ(p.Output().rfind("flag provided but not defined: -colour\nUsage of ", 0), 0u) << p.Output();
  }
  {
    Process p(dir.path(), {"-help"});
    EXPECT_EQ(p.WaitExit(kStartLimit), 0);
    EXPECT_NE(p.Output().find("-peer string"), std::string::npos) << p.Output();
  }
}

// -version prints the version and exits: no node, no files, no listener.
// Every run names a port that is taken, so a build that started a server
// fails at once rather than serving on the default port.
TEST(DemoProcessTest, VersionPrintsTheVersionAndExits) {
  testing::TempDir dir;
  auto taken = http::TcpListener::Listen(":0");
  ASSERT_TRUE(taken.ok());
  const std::string port = std::to_string(PortOf((*taken)->Address()));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version", "-port", port}, {"--version=true", "-port", port}, {"-port", port, "-name", "v", "-version"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    Process p(dir.path(), args, Process::Stdout::kCapture);
    EXPECT_EQ(p.WaitExit(kStartLimit), 0) << p.Output();
    EXPECT_EQ(p.Output(), "Korvalin version " + std::string(kVersion) + "\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// With PPROFLISTEN the node serves CPU and heap profiles on that address,
// and only there; the heap is sampled from the start.
TEST(DemoProcessTest, ServesProfilesOnThePPROFLISTENAddress) {
  if (!KORVALIN_DEMO_PROFILING) GTEST_SKIP() << "built without gperftools";
  testing::TempDir dir;
  Process p(dir.path(), {"-name", "prof", "-port", "0"}, Process::Stdout::kDiscard, {"PPROFLISTEN=127.0.0.1:0"});
  ASSERT_TRUE(p.WaitForOutput("Listening for clients", kStartLimit)) << p.Output();
  std::string address = p.Field("Profiling listener started", "address");
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << p.Output();
  int port = PortOf(address);
  int clientPort = PortOf(p.Field("Listening for clients", "address"));

  http::Response heap = LocalGet(port, "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_EQ(heap.headers.Get("Content-Type"), "application/octet-stream");
  // The legacy heap profile's first line names the sampling period.
  EXPECT_EQ(heap.body.rfind("heap profile: ", 0), 0u) << heap.body.substr(0, 200);
  EXPECT_NE(heap.body.substr(0, heap.body.find('\n')).find("@ heap_v2/524288"), std::string::npos)
      << heap.body.substr(0, 200);
  EXPECT_NE(heap.body.find("MAPPED_LIBRARIES:"), std::string::npos);

  // The client listener keeps serving while a CPU profile is taken.
  std::thread profile([&] {
    http::Response cpu = LocalGet(port, "/debug/pprof/profile?seconds=1");
    EXPECT_EQ(cpu.status, 200);
    ASSERT_GE(cpu.body.size(), 5 * sizeof(uintptr_t));
    uintptr_t header[5];
    std::memcpy(header, cpu.body.data(), sizeof header);
    EXPECT_EQ(header[0], 0u);
    EXPECT_EQ(header[1], 3u);
    EXPECT_GT(header[3], 0u);  // the sampling period
  });
  EXPECT_EQ(LocalGet(clientPort, "/_matrix/client/versions").status, 200);
  profile.join();
  EXPECT_EQ(LocalGet(clientPort, "/debug/pprof/heap").status, 404);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.WaitExit(kStopLimit), 0) << p.Output();
}

}  // namespace
}  // namespace korvalin::demo
