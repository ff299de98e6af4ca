#pragma once
// CPU and heap profiles over HTTP, where users of pprof look for them:
//   GET /debug/pprof/profile?seconds=N  a CPU profile over N seconds (30 when
//                                       N is missing or not a positive number)
//   GET /debug/pprof/heap               a sample of the live heap
// in gperftools' formats, which pprof reads. The heap is sampled only when
// PPROFLISTEN was set as the process started (see pprof.cpp).

#include <memory>
#include <string>

#include "internal/errors.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/task.h"

namespace korvalin::pprof {

// False in builds without gperftools (the sanitizer builds): there is then
// nothing to serve.
bool Available();

// The routes above and an index at /debug/pprof/; 404 for everything else.
http::Handler Handler();

// True while a CPU profile is being taken (one at a time; a second request
// meanwhile is answered 409).
bool CPUProfileInProgress();

// Handler() served on one address, in a task of its own, until destroyed.
class Listener {
 public:
  static Result<std::unique_ptr<Listener>> Start(const std::string& address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, with the real port.
  std::string Address() const { return tcp_->Address(); }

 private:
  explicit Listener(std::unique_ptr<http::TcpListener> tcp);

  std::unique_ptr<http::TcpListener> tcp_;
  http::Server server_;
  WaitGroup serving_;
};

}  // namespace korvalin::pprof
