// minimal_beast_server: MinimalBeastServer as a process of its own, the
// baseline a load generator measures the node against in the same run.
//
//   minimal_beast_server [-port N] [-route TARGET=FILE]... [-fallback FILE]
//
// Listens on 127.0.0.1 (port 0: a free one), prints "listening HOST:PORT"
// on standard output once it accepts, and serves until killed. Each -route
// answers TARGET with the contents of FILE; everything else gets the
// fallback ({} by default).

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "bench/http/minimal_beast.h"

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

int Usage(const char* program) {
  std::cerr << "usage: " << program << " [-port N] [-route TARGET=FILE]... [-fallback FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::map<std::string, std::string> bodies;
  std::string fallback = "{}";
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(argv[0]);
    std::string value = argv[++i];
    if (flag == "-port") {
      port = static_cast<unsigned short>(std::stoi(value));
    } else if (flag == "-route") {
      size_t eq = value.find('=');
      std::string body;
      if (eq == std::string::npos || !ReadFile(value.substr(eq + 1), &body)) return Usage(argv[0]);
      bodies[value.substr(0, eq)] = body;
    } else if (flag == "-fallback") {
      if (!ReadFile(value, &fallback)) return Usage(argv[0]);
    } else {
      return Usage(argv[0]);
    }
  }
  korvalin::bench::MinimalBeastServer server("127.0.0.1", port, std::move(bodies), std::move(fallback));
  std::cout << "listening " << server.Address() << std::endl;
  server.Serve();
}
