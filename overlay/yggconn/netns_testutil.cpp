/*
 * Builds throwaway networks for tests by running ip and sysctl, and forks children that each live
 * in one namespace. Namespaces come first, then SpawnInNamespace; the child answers through Report
 * and blocks in AwaitRelease, while the parent reads with ReadLine and ends with FinishChild. The
 * list of the parent's pipe ends has no lock, so children are to be spawned and finished from one
 * thread.
 */
#include "overlay/yggconn/netns_testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace korvalin::yggconn {

namespace {
constexpr int kReportTimeoutMs = 60000;

// The parent's ends of the pipes of children still running: a child forked
// later closes them, or it would keep another child's pipes open.
std::vector<int>& ParentEnds() {
  static std::vector<int> fds;
  return fds;
}
}  // namespace

bool RunCommand(const std::string& cmd, std::string* error) {
  int rc = std::system((cmd + " 2>&1").c_str());
  if (rc == 0) return true;
  *error = "command failed (" + std::to_string(rc) + "): " + cmd;
  return false;
}

// The pid keeps test processes that run at once apart. Linux interface names hold 15 characters:
// with a seven-digit pid the prefix takes 11, which leaves 4 for if_a and if_b.
Namespaces::Namespaces() : prefix_("kvyg" + std::to_string(::getpid())) {}

Namespaces::~Namespaces() {
  std::string ignored;
  for (const std::string& n : made_) RunCommand("ip netns del " + n + " >/dev/null", &ignored);
}

bool Namespaces::Add(const std::string& n, std::string* error) {
  std::string ns = Name(n);
  if (!RunCommand("ip netns add " + ns, error)) return false;
  // Recorded before the next commands, so a namespace whose set-up fails is still deleted.
  made_.push_back(ns);
  return RunCommand("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.disable_ipv6=0", error) &&
         RunCommand("ip -n " + ns + " link set lo up", error);
}

bool Namespaces::Join(const std::string& a, const std::string& if_a, const std::string& b, const std::string& if_b,
                      std::string* error) {
  std::string ia = Name(if_a), ib = Name(if_b);
  if (!RunCommand("ip link add " + ia + " type veth peer name " + ib, error) ||
      !RunCommand("ip link set " + ia + " netns " + Name(a), error) ||
      !RunCommand("ip link set " + ib + " netns " + Name(b), error)) {
    return false;
  }
  for (const auto& [ns, iface] : {std::pair{Name(a), ia}, std::pair{Name(b), ib}}) {
    // Set before the link goes up, since that is when the link-local address would be checked.
    if (!RunCommand("ip netns exec " + ns + " sysctl -qw net.ipv6.conf." + iface + ".accept_dad=0", error) ||
        !RunCommand("ip -n " + ns + " link set " + iface + " up", error)) {
      return false;
    }
  }
  return true;
}

void Report(int fd, const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
}

void AwaitRelease(int control) {
  char c;
  // The read returns 0 once the last copy of the write end is closed.
  [[maybe_unused]] ssize_t r = ::read(control, &c, 1);
}

Child SpawnInNamespace(const std::string& netns, std::function<void(int report, int control)> body) {
  int rep[2], ctl[2];
  if (::pipe2(rep, O_CLOEXEC) != 0 || ::pipe2(ctl, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(rep[0]);
    ::close(ctl[1]);
    for (int fd : ParentEnds()) ::close(fd);
    int nsfd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      Report(rep[1], "cannot enter namespace " + netns);
      ::_exit(1);
    }
    ::close(nsfd);
    // The child leaves through _exit, so destructors and exit handlers copied from the test do not
    // run in it.
    body(rep[1], ctl[0]);
    ::_exit(0);
  }
  ::close(rep[1]);
  ::close(ctl[0]);
  ParentEnds().push_back(rep[0]);
  ParentEnds().push_back(ctl[1]);
  return Child{pid, rep[0], ctl[1]};
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    // The time-out applies to each byte, not to the whole line.
    if (::poll(&p, 1, kReportTimeoutMs) <= 0) return "no report in time";
    if (::read(fd, &c, 1) != 1) return line.empty() ? "child ended without a report" : line;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

bool FinishChild(Child& c) {
  if (c.pid <= 0) return false;
  // Control is closed before waitpid, or a child in AwaitRelease and the parent would wait for
  // each other.
  std::erase_if(ParentEnds(), [&](int fd) { return fd == c.control || fd == c.report; });
  ::close(c.control);
  int status = 0;
  bool ok = ::waitpid(c.pid, &status, 0) == c.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  ::close(c.report);
  c.pid = -1;
  return ok;
}

}  // namespace korvalin::yggconn
