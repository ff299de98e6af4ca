#pragma once
// For tests that build their own network: network namespaces joined by veth
// pairs (made and removed by the test, so it needs root), and child
// processes that each enter one namespace and report back one line.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace korvalin::yggconn {

// Runs a shell command; false (with the command in *error) when it fails.
bool RunCommand(const std::string& cmd, std::string* error);

// Namespaces named prefix + name, removed again on destruction.
class Namespaces {
 public:
  Namespaces();
  ~Namespaces();
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  std::string Name(const std::string& n) const { return prefix_ + n; }
  // A namespace with its loopback up and IPv6 on.
  bool Add(const std::string& n, std::string* error);
  // A veth pair between two namespaces, both ends up with link-local
  // addresses usable at once (no duplicate address detection). The ends are
  // named prefix + if_a and prefix + if_b.
  bool Join(const std::string& a, const std::string& if_a, const std::string& b, const std::string& if_b,
            std::string* error);

 private:
  std::string prefix_;
  std::vector<std::string> made_;
};

struct Child {
  pid_t pid = -1;
  int report = -1;   // the child writes lines: "ok" or what failed
  int control = -1;  // closed by the parent when the child may stop
};

// Forks a child that enters namespace netns and runs body(report, control);
// the child exits when body returns.
Child SpawnInNamespace(const std::string& netns, std::function<void(int report, int control)> body);
// One line from a child's report pipe, or why none came in time.
std::string ReadLine(int fd);
// In a child: writes a line to the report pipe.
void Report(int fd, const std::string& line);
// In a child: waits until the parent closes the control pipe.
void AwaitRelease(int control);
// Releases the child and reaps it; false unless it exited with status 0.
bool FinishChild(Child& c);

}  // namespace korvalin::yggconn
