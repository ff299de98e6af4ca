// Three nodes in a line, A – B – C, each in its own network namespace, with
// a veth pair only between neighbours: the nodes find their neighbours by
// multicast, A reaches C through B, and an HTTP request from A is answered
// by C's listener. A capture on B's interfaces, taken meanwhile, holds no
// plaintext of the stream. Needs root (namespaces) and tcpdump.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "internal/http/client.h"
#include "internal/http/server.h"
#include "overlay/yggconn/netns_testutil.h"
#include "overlay/yggconn/node.h"
#include "tests/testutil/testutil.h"

namespace korvalin::yggconn {
namespace {

using testing::TempDir;

constexpr auto kSafety = std::chrono::seconds(60);
const std::string kQuestion = "plaintext-question-of-the-line-test;";
const std::string kAnswer = "plaintext-answer-of-the-line-test;";
constexpr int kRepeats = 500;  // about 17 KB each way

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::unique_ptr<Node> StartInChild(const std::string& config, int report) {
  NodeOptions o;
  o.config_path = config;
  o.listen = "tcp://[::]:0";
  o.beacon_period = std::chrono::milliseconds(100);
  o.routing.announce_period = std::chrono::milliseconds(200);
  Result<std::unique_ptr<Node>> node = Node::Start(o);
  if (!node.ok()) {
    Report(report, "start: " + node.error().Message());
    ::_exit(1);
  }
  return std::move(*node);
}

bool WaitReachable(Node& n, const std::string& key) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
  bool ok = n.WaitForPeer(ctx, key);
  cancel();
  return ok;
}

// B: relays, and says when it reaches both ends.
void MiddleMain(const std::string& config, const std::string& a, const std::string& c, int report, int control) {
  std::unique_ptr<Node> node = StartInChild(config, report);
  Report(report, WaitReachable(*node, a) && WaitReachable(*node, c) ? "ok" : "B reaches neither end");
  AwaitRelease(control);
}

// C: answers every request with the answer text and the body it got.
void ServerMain(const std::string& config, int report, int control) {
  std::unique_ptr<Node> node = StartInChild(config, report);
  http::Server server([](http::Request& req) {
    http::Response res;
    res.headers.Set("Content-Type", "text/plain");
    res.body = Repeat(kAnswer, kRepeats) + " from " + req.remote_addr + " got " + std::to_string(req.body.size());
    return res;
  });
  auto listener = node->Listener();
  std::thread serving([&] { (void)server.Serve(*listener); });
  Report(report, "ok");
  AwaitRelease(control);
  (void)server.Shutdown();
  serving.join();
}

// A: once C is reachable, asks it over HTTP.
void ClientMain(const std::string& config, const std::string& c, const std::string& middle, int report, int control) {
  std::unique_ptr<Node> node = StartInChild(config, report);
  auto fail = [&](const std::string& why) {
    Report(report, why);
    ::_exit(1);
  };
  if (!WaitReachable(*node, c)) fail("C is not reachable from A");
  std::optional<Node::RouteInfo> r = node->RouteTo(c);
  if (!r || r->next_hop != middle || r->hops != 2) fail("the route to C does not go through B");
  http::ClientOptions co;
  co.dialers["matrix"] = node->DialFunc();
  http::Client client(co);
  http::Request req;
  req.method = "POST";
  req.target = "matrix://" + c + "/_matrix/federation/v1/send/1";
  req.body = Repeat(kQuestion, kRepeats);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
  Result<http::Response> res = client.Do(ctx, req);
  cancel();
  if (!res.ok()) fail("request: " + res.error().Message());
  std::string want =
      Repeat(kAnswer, kRepeats) + " from " + node->DerivedServerName() + " got " + std::to_string(req.body.size());
  if (res->status != 200 || res->body != want) fail("answer " + std::to_string(res->status));
  Report(report, "ok");
  AwaitRelease(control);
}

// tcpdump on every interface of one namespace, writing to a file.
class Capture {
 public:
  bool Start(const std::string& netns, const std::string& file, std::string* error) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      // A buffer of 64 MiB (the default is 2): on a busy machine tcpdump
      // falls behind and the kernel drops what the small one cannot hold.
      std::string cmd =
          "exec ip netns exec " + netns + " tcpdump -i any --immediate-mode -U -s 0 -B 65536 -Z root -w " + file;
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
    // tcpdump says "listening on" once it captures.
    std::string said;
    for (;;) {
      std::string line = ReadLine(err_);
      said += line + "\n";
      if (line.find("listening on") != std::string::npos) return true;
      if (line == "no report in time" || line == "child ended without a report") {
        *error = "tcpdump did not start: " + said;
        return false;
      }
    }
  }
  // Stops it (it writes out what it holds on SIGINT); what it said then.
  std::string Stop() {
    if (pid_ <= 0) return "";
    ::kill(pid_, SIGINT);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::string said;
    for (std::string line; (line = ReadLine(err_)) != "child ended without a report";) said += line + "; ";
    ::close(err_);
    return said;
  }
  ~Capture() { Stop(); }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
};

TEST(LineOfThreeTest, RequestFromAReachesCThroughBAndBSeesNoPlaintext) {
  ASSERT_EQ(::geteuid(), 0u) << "this test must run as root: it creates network namespaces";
  ASSERT_EQ(std::system("command -v tcpdump >/dev/null"), 0) << "tcpdump is missing (scripts/install-deps.sh)";
  Namespaces ns;
  std::string error;
  ASSERT_TRUE(ns.Add("a", &error) && ns.Add("b", &error) && ns.Add("c", &error) &&
              ns.Join("a", "a", "b", "ba", &error) && ns.Join("b", "bc", "c", "c", &error))
      << "cannot build the test network (ip netns / ip link): " << error;

  TempDir dir;
  std::string pa = NodeConfigPath(dir.path(), "a"), pb = NodeConfigPath(dir.path(), "b"),
              pc = NodeConfigPath(dir.path(), "c");
  Result<NodeConfig> ca = LoadOrCreateNodeConfig(pa), cb = LoadOrCreateNodeConfig(pb), cc = LoadOrCreateNodeConfig(pc);
  ASSERT_TRUE(ca.ok() && cb.ok() && cc.ok());
  std::string ka = crypto::HexEncode(ca->public_key), kb = crypto::HexEncode(cb->public_key),
              kc = crypto::HexEncode(cc->public_key);

  Capture cap;
  std::string pcap = dir.path() + "/b.pcap";
  ASSERT_TRUE(cap.Start(ns.Name("b"), pcap, &error)) << error;

  Child b = SpawnInNamespace(ns.Name("b"), [&](int r, int c) { MiddleMain(pb, ka, kc, r, c); });
  Child c = SpawnInNamespace(ns.Name("c"), [&](int r, int ctl) { ServerMain(pc, r, ctl); });
  ASSERT_EQ(ReadLine(c.report), "ok");
  Child a = SpawnInNamespace(ns.Name("a"), [&](int r, int ctl) { ClientMain(pa, kc, kb, r, ctl); });
  std::string ra = ReadLine(a.report), rb = ReadLine(b.report);
  EXPECT_EQ(ra, "ok");
  EXPECT_EQ(rb, "ok");
  if (ra != "ok" || rb != "ok") {
    for (Child* ch : {&a, &b, &c}) ::kill(ch->pid, SIGKILL);
  }
  for (Child* ch : {&a, &b, &c}) EXPECT_TRUE(FinishChild(*ch));
  std::string stats = cap.Stop();

  std::ifstream in(pcap, std::ios::binary);
  std::string captured((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The stream crossed B twice each way (in on one side, out on the other).
  EXPECT_GT(captured.size(), 4 * kRepeats * kAnswer.size()) << "the capture missed the stream: " << stats;
  for (const std::string& plain : {kQuestion, kAnswer, std::string("/_matrix/federation/v1/send/1")}) {
    EXPECT_EQ(captured.find(plain), std::string::npos) << "plaintext on B's interfaces: " << plain;
  }
}

}  // namespace
}  // namespace korvalin::yggconn
