#include "internal/pprof/pprof.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "internal/log.h"

#ifndef KORVALIN_PPROF_GPERFTOOLS
#define KORVALIN_PPROF_GPERFTOOLS 0
#endif
#if KORVALIN_PPROF_GPERFTOOLS
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace korvalin::pprof {

namespace {

constexpr std::chrono::seconds kDefaultCPUSeconds{30};

#if KORVALIN_PPROF_GPERFTOOLS
// tcmalloc reads its heap sampling period from the environment while the
// program's static objects are made, before main, and keeps it. A
// constructor of priority 101 runs ahead of those, so PPROFLISTEN turns
// sampling on (one sample per 512 KiB allocated on average, as pprof users
// know it) unless TCMALLOC_SAMPLE_PARAMETER already says otherwise. Without
// PPROFLISTEN nothing is sampled and nothing costs.
__attribute__((constructor(101))) void EnableHeapSampling() {
  const char* listen = std::getenv("PPROFLISTEN");
  if (listen != nullptr && *listen != '\0') setenv("TCMALLOC_SAMPLE_PARAMETER", "524288", /*overwrite=*/0);
}
#endif

http::Response Text(int status, std::string body) {
  http::Response res;
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = std::move(body) + "\n";
  return res;
}

http::Response Profile(std::string name, std::string body) {
  http::Response res;
  res.headers.Set("Content-Type", "application/octet-stream");
  res.headers.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.body = std::move(body);
  return res;
}

std::chrono::seconds CPUSeconds(const http::Request& req) {
  std::string s = req.QueryParam("seconds").value_or("");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return kDefaultCPUSeconds;
  return std::chrono::seconds(n);
}

#if KORVALIN_PPROF_GPERFTOOLS
// gperftools profiles one stretch at a time, process-wide.
std::mutex cpuMu;
bool cpuBusy = false;  // guarded by cpuMu

http::Response CPUProfile(http::Request& req) {
  {
    std::lock_guard<std::mutex> g(cpuMu);
    if (cpuBusy) return Text(409, "Could not enable CPU profiling: CPU profiling already in use");
    cpuBusy = true;
  }
  ScopeGuard idle([] {
    std::lock_guard<std::mutex> g(cpuMu);
    cpuBusy = false;
  });
  // The profiler writes to a file it opens by name: one of our own,
  // readable by us only, removed once read.
  std::string path = (std::filesystem::temp_directory_path() / "korvalin-cpu-XXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) {
    Log().WithField("error", std::strerror(errno)).Error("pprof: no temporary file for the CPU profile");
    return Text(500, "Could not enable CPU profiling");
  }
  ::close(fd);
  ScopeGuard removeFile([&path] { ::unlink(path.c_str()); });
  if (ProfilerStart(path.c_str()) == 0) return Text(500, "Could not enable CPU profiling");
  // A client that goes away ends the profile early, as does shutdown.
  req.ctx.SleepFor(CPUSeconds(req));
  ProfilerStop();
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Profile("profile", std::move(body));
}

http::Response HeapProfile(http::Request&) {
  std::string body;
  MallocExtension::instance()->GetHeapSample(&body);
  return Profile("heap", std::move(body));
}
#endif

}  // namespace

bool Available() { return KORVALIN_PPROF_GPERFTOOLS != 0; }

bool CPUProfileInProgress() {
#if KORVALIN_PPROF_GPERFTOOLS
  std::lock_guard<std::mutex> g(cpuMu);
  return cpuBusy;
#else
  return false;
#endif
}

http::Handler Handler() {
  return [](http::Request& req) -> http::Response {
    if (req.path == "/debug/pprof/" || req.path == "/debug/pprof") {
      return Text(200,
                  "profile: CPU profile over ?seconds=N (default 30)\n"
                  "heap: a sample of the live heap");
    }
#if KORVALIN_PPROF_GPERFTOOLS
    if (req.path == "/debug/pprof/profile") return CPUProfile(req);
    if (req.path == "/debug/pprof/heap") return HeapProfile(req);
#else
    if (req.path == "/debug/pprof/profile" || req.path == "/debug/pprof/heap") {
      return Text(501, "Profiling is not available in this build");
    }
#endif
    return Text(404, "Unknown profile");
  };
}

Result<std::unique_ptr<Listener>> Listener::Start(const std::string& address) {
  KV_ASSIGN_OR_RETURN(std::unique_ptr<http::TcpListener> tcp, http::TcpListener::Listen(address));
  return std::unique_ptr<Listener>(new Listener(std::move(tcp)));
}

Listener::Listener(std::unique_ptr<http::TcpListener> tcp) : tcp_(std::move(tcp)), server_(Handler()) {
  serving_.Add();
  Go("pprof server", [this] {
    Error err = server_.Serve(*tcp_);
    if (!Is(err, http::ErrServerClosed)) Log().WithError(err).Error("pprof: the profiling listener failed");
    serving_.Done();
  });
}

Listener::~Listener() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  if (Error err = server_.Shutdown(ctx)) {
    Log().WithError(err).Warn("pprof: the profiling listener did not close in time");
  }
  cancel();
  serving_.Wait();
}

}  // namespace korvalin::pprof
