// Multicast discovery between two network namespaces joined by a veth pair.
// The test builds and removes the namespaces itself, so it needs root; each
// node runs in a child process that has entered one namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "cmd/korvalin-demo-yggdrasil/yggconn/multicast.h"
#include "cmd/korvalin-demo-yggdrasil/yggconn/node.h"
#include "tests/testutil/testutil.h"

namespace korvalin::yggconn {
namespace {

using testing::TempDir;

// Limits each wait on its own, not the test as a whole.
constexpr auto kSafety = std::chrono::seconds(60);

// Folds stderr into stdout, so a command ending in >/dev/null is silent on both. The number in the
// error is the raw status from system(): on Linux an exit code of 1 shows as 256.
bool Run(const std::string& cmd, std::string* error) {
  int rc = std::system((cmd + " 2>&1").c_str());
  if (rc == 0) return true;
  *error = "command failed (" + std::to_string(rc) + "): " + cmd;
  return false;
}

// Two namespaces, "<prefix>a" and "<prefix>b", with veth ends of the same
// names, up, without duplicate address detection (so the link-local
// addresses are usable at once).
class NamespacePair {
 public:
  // The process ID keeps concurrent runs apart. The names also serve as interface names, which
  // Linux limits to 15 characters: PID 4194304 gives "kvyg4194304a", 12 characters.
  NamespacePair() : prefix_("kvyg" + std::to_string(::getpid())) {}
  ~NamespacePair() {
    std::string ignored;
    // Failures are ignored because Create may have stopped before a namespace existed.
    for (const char* s : {"a", "b"}) Run("ip netns del " + prefix_ + s + " >/dev/null", &ignored);
  }
  bool Create(std::string* error) {
    std::string a = prefix_ + "a", b = prefix_ + "b";
    // The order matters: both namespaces must exist before the veth ends, made in the current
    // namespace, can be moved into them.
    for (const std::string& cmd : {
             "ip netns add " + a,
             "ip netns add " + b,
             "ip link add " + a + " type veth peer name " + b,
             "ip link set " + a + " netns " + a,
             "ip link set " + b + " netns " + b,
         }) {
      if (!Run(cmd, error)) return false;
    }
    for (const std::string& n : {a, b}) {
      // The per-interface accept_dad entry appears in the namespace only once the veth end is
      // there, and it must be set before the link comes up, which is when address detection would
      // start.
      for (const std::string& cmd : {
               "ip netns exec " + n + " sysctl -qw net.ipv6.conf.all.disable_ipv6=0",
               "ip netns exec " + n + " sysctl -qw net.ipv6.conf." + n + ".accept_dad=0",
               "ip -n " + n + " link set lo up",
               "ip -n " + n + " link set " + n + " up",
           }) {
        if (!Run(cmd, error)) return false;
      }
    }
    return true;
  }
  std::string Name(const char* side) const { return prefix_ + side; }

 private:
  std::string prefix_;
};

// The parent's ends of the two pipes to one forked node; the parent closes both.
struct Child {
  pid_t pid = -1;
  int report = -1;   // the child writes one line: "ok" or what failed
  int control = -1;  // closed by the parent when the child may stop
};

// In the child: enter the namespace, start the node, wait for the other
// node to be found, and exchange a message each way over streams.
[[noreturn]] void ChildMain(const std::string& netns, const std::string& config, const std::string& other, int report,
                            int control) {
  // Reports and leaves at once: a child that returned into its copy of the test body would run
  // ~NamespacePair and delete the namespaces.
  auto fail = [&](const std::string& why) {
    std::string line = why + "\n";
    [[maybe_unused]] ssize_t n = ::write(report, line.data(), line.size());
    ::_exit(1);
  };
  int nsfd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread, so it has to come before the node starts and opens
  // sockets or threads.
  if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) fail("cannot enter namespace " + netns);
  ::close(nsfd);

  NodeOptions o;
  o.config_path = config;
  // Port 0 lets the kernel choose, so the other child cannot know the port beforehand.
  o.listen = "tcp://[::]:0";
  o.beacon_period = std::chrono::milliseconds(100);
  Result<std::unique_ptr<Node>> node = Node::Start(o);
  if (!node.ok()) fail("start: " + node.error().Message());
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kSafety);
    if (!(*node)->WaitForPeer(ctx, other)) fail("no link to the other namespace's node");
    cancel();
  }
  auto listener = (*node)->Listener();
  // Both children run this same sequence, so two streams cross. Each child sends hello and
  // receives ack on the stream it dialled, and does the reverse on the one it accepted. Writing
  // before accepting keeps them from waiting on each other.
  Result<std::unique_ptr<http::Stream>> out = (*node)->Dial(Context::Background(), other);
  if (!out.ok()) fail("dial: " + out.error().Message());
  (*out)->SetReadDeadline(Clock::now() + kSafety);
  if (Error e = (*out)->Write("hello", 5)) fail("write: " + e.Message());
  Result<std::unique_ptr<http::Stream>> in = listener->Accept();
  if (!in.ok()) fail("accept: " + in.error().Message());
  if ((*in)->RemoteAddress() != other) fail("stream from " + (*in)->RemoteAddress());
  (*in)->SetReadDeadline(Clock::now() + kSafety);
  std::string got;
  char buf[16];
  // A read may return part of the message, such as "hel" and then "lo", so it is gathered until
  // five bytes are in.
  while (got.size() < 5) {
    Result<size_t> n = (*in)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) fail("read hello");
    got.append(buf, *n);
  }
  if (got != "hello") fail("got " + got);
  if (Error e = (*in)->Write("ack", 3)) fail("write ack: " + e.Message());
  got.clear();
  while (got.size() < 3) {
    Result<size_t> n = (*out)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) fail("read ack");
    got.append(buf, *n);
  }
  if (got != "ack") fail("got " + got);

  std::string ok = "ok\n";
  [[maybe_unused]] ssize_t w = ::write(report, ok.data(), ok.size());
  // Stay linked until both sides are done.
  char c;
  // Nothing is ever written to this pipe; the read returns when the last copy of its write end is
  // closed.
  [[maybe_unused]] ssize_t r = ::read(control, &c, 1);
  in->reset();
  out->reset();
  node->reset();
  ::_exit(0);
}

// Returns a pid of -1 if a pipe or the fork fails, which the test asserts on. Each process closes
// the ends it does not use; otherwise ReadLine would not see end of file when a child dies.
Child Spawn(const std::string& netns, const std::string& config, const std::string& other) {
  int rep[2], ctl[2];
  if (::pipe2(rep, O_CLOEXEC) != 0 || ::pipe2(ctl, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(rep[0]);
    ::close(ctl[1]);
    ChildMain(netns, config, other, rep[1], ctl[0]);
  }
  ::close(rep[1]);
  ::close(ctl[0]);
  return Child{pid, rep[0], ctl[1]};
}

// Reads bytewise up to the newline. The time limit restarts for each byte, and a line cut off by
// the child's end is returned as far as it got.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSafety).count())) <= 0) return "no report in time";
    if (::read(fd, &c, 1) != 1) return line.empty() ? "child ended without a report" : line;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

TEST(MulticastDiscovery, NodesInTwoNamespacesFindAndLinkToEachOther) {
  ASSERT_EQ(::geteuid(), 0u) << "this test must run as root: it creates network namespaces and a veth pair";
  NamespacePair ns;
  std::string error;
  ASSERT_TRUE(ns.Create(&error)) << "cannot build the test network (ip netns / ip link): " << error;

  TempDir dir;
  // The configs are created before the forks so that each child can be given the other's key,
  // which is the name it waits for and dials.
  Result<NodeConfig> ca = LoadOrCreateNodeConfig(NodeConfigPath(dir.path(), "a"));
  Result<NodeConfig> cb = LoadOrCreateNodeConfig(NodeConfigPath(dir.path(), "b"));
  ASSERT_TRUE(ca.ok() && cb.ok());
  std::string ka = crypto::HexEncode(ca->public_key), kb = crypto::HexEncode(cb->public_key);

  Child a = Spawn(ns.Name("a"), NodeConfigPath(dir.path(), "a"), kb);
  // This fork also inherits the parent's write end of a's control pipe, so a sees end of file only
  // after b has exited. Both control ends must therefore be closed before waiting for a.
  Child b = Spawn(ns.Name("b"), NodeConfigPath(dir.path(), "b"), ka);
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  std::string ra = ReadLine(a.report), rb = ReadLine(b.report);
  EXPECT_EQ(ra, "ok");
  EXPECT_EQ(rb, "ok");
  // After one failure the other child may still be waiting for its peer, so both are killed to
  // keep waitpid short.
  if (ra != "ok" || rb != "ok") {
    ::kill(a.pid, SIGKILL);
    ::kill(b.pid, SIGKILL);
  }
  ::close(a.control);
  ::close(b.control);
  for (Child* c : {&a, &b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(c->pid, &status, 0), c->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ::close(c->report);
  }
}

}  // namespace
}  // namespace korvalin::yggconn
