// Media transfers and thumbnails through the real routes on a loopback
// port, files on the working disk (a directory under the current one):
//   - upload and download of a 50 MB file, streamed between socket and
//     file at both ends, beside `cp` of the same file, with the peak
//     resident memory a transfer adds to the process (server and client);
//   - thumbnails of a 2000x1500 JPEG made to order, one request at a time
//     and 32 requests at once for the same thumbnail (which make one).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "mediaapi/routing/internal.h"
#include "mediaapi/routing/routing.h"
#include "mediaapi/storage/storage.h"

namespace {

namespace fs = std::filesystem;
namespace http = korvalin::http;
namespace config = korvalin::config;
using korvalin::Context;
using korvalin::Error;

constexpr const char* kServerName = "bench.example";
constexpr const char* kToken = "bench-token";
constexpr size_t kFileBytes = 50u << 20;

class BenchUsers final : public korvalin::httputil::UserInternalAPI {
 public:
  Error QueryAccessToken(Context, const korvalin::httputil::QueryAccessTokenRequest& req,
                         korvalin::httputil::QueryAccessTokenResponse& res) override {
    if (req.AccessToken == kToken) res.Device = korvalin::httputil::Device{"DEV", "@bench:bench.example"};
    return {};
  }
};

// The resident set now, and its peak since the last reset, in bytes.
int64_t StatusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size())) * 1024;
  }
  return -1;
}
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The media routes over a store and base path in dir.
struct Assembly {
  explicit Assembly(const std::string& dir) {
    korvalin::SetLogLevel(korvalin::Level::Warn);  // a line per request would weigh on the figures
    global.ServerName = kServerName;
    cfg.Matrix = &global;
    cfg.AbsBasePath = cfg.BasePath = dir + "/media_store";
    cfg.Database.ConnectionString = config::DataSource("file:" + dir + "/media.db");
    cfg.MaxFileSizeBytes = 1ll << 30;
    cfg.DynamicThumbnails = true;
    cfg.MaxThumbnailGenerators = 64;
    auto db = korvalin::mediaapi::storage::Open(cfg.Database);
    if (!db.ok()) std::abort();
    http::Router& media = router.PathPrefix("/_matrix/media/").Subrouter();
    state = korvalin::mediaapi::routing::Setup(media, cfg, *db, &users, nullptr, &registry);
    http::ServerOptions so;
    so.body_limit = router.AsBodyLimit();
    server = std::make_unique<http::Server>(router.AsHandler(), so);
    auto l = http::TcpListener::Listen("127.0.0.1:0");
    listener = std::move(*l);
    port = std::stoi(listener->Address().substr(listener->Address().rfind(':') + 1));
    serving = std::thread([this] { (void)server->Serve(*listener); });
  }
  ~Assembly() {
    (void)server->Shutdown();
    serving.join();
    state.reset();
  }
  config::Global global;
  config::MediaAPI cfg;
  BenchUsers users;
  korvalin::metrics::Registry registry;
  http::Router router;
  std::shared_ptr<korvalin::mediaapi::routing::State> state;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::TcpListener> listener;
  std::thread serving;
  int port = 0;
};

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// One request whose body is read from the file at bodyPath (if any) and
// whose answer's body goes to the file at savePath (if any, else memory);
// a client that never holds a large body. Gives the answer's body when it
// was kept in memory.
std::string Exchange(int port, const std::string& head, const std::string& bodyPath, const std::string& savePath) {
  int fd = Connect(port);
  WriteAll(fd, head.data(), head.size());
  std::vector<char> buf(256 * 1024);
  if (!bodyPath.empty()) {
    int in = ::open(bodyPath.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) WriteAll(fd, buf.data(), static_cast<size_t>(n));
    ::close(in);
  }
  int out = savePath.empty() ? -1 : ::open(savePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string headText, kept;
  bool inBody = false;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    const char* p = buf.data();
    size_t len = static_cast<size_t>(n);
    if (!inBody) {
      headText.append(p, len);
      size_t end = headText.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      inBody = true;
      std::string rest = headText.substr(end + 4);
      headText.resize(end);
      if (out >= 0) {
        WriteAll(out, rest.data(), rest.size());
      } else {
        kept += rest;
      }
      continue;
    }
    if (out >= 0) {
      WriteAll(out, p, len);
    } else {
      kept.append(p, len);
    }
  }
  if (out >= 0) ::close(out);
  ::close(fd);
  if (headText.rfind("HTTP/1.1 200 ", 0) != 0) std::abort();
  return kept;
}

// The working directory's bench area, away from tmpfs.
std::string WorkDir(const char* name) {
  std::string dir = (fs::current_path() / (std::string("media-bench-") + name)).string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string MakeFile(const std::string& dir) {
  std::string path = dir + "/source.bin";
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < kFileBytes / block.size(); ++i) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return path;
}

std::string UploadHead(int64_t length) {
  return "POST /_matrix/media/r0/upload?filename=source.bin HTTP/1.1\r\nHost: b\r\nConnection: close\r\n"
         "Authorization: Bearer " +
         std::string(kToken) +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string GetHead(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
}

void BM_Cp50MB(benchmark::State& state) {
  std::string dir = WorkDir("cp");
  std::string src = MakeFile(dir);
  const std::string cmd = "cp " + src + " " + dir + "/copy.bin";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) std::abort();
    state.PauseTiming();
    fs::remove(dir + "/copy.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  fs::remove_all(dir);
}

void BM_Upload50MB(benchmark::State& state) {
  std::string dir = WorkDir("upload");
  std::string src = MakeFile(dir);
  Assembly a(dir);
  int64_t worst = 0;
  for (auto _ : state) {
    // Each upload different content, so each is stored anew.
    state.PauseTiming();
    {
      std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
      int64_t n = state.iterations();
      f.write(reinterpret_cast<const char*>(&n), sizeof n);
    }
    ResetPeakRSS();
    const int64_t idle = StatusBytes("VmRSS:");
    state.ResumeTiming();
    Exchange(a.port, UploadHead(static_cast<int64_t>(kFileBytes)), src, "");
    state.PauseTiming();
    worst = std::max(worst, StatusBytes("VmHWM:") - idle);
    fs::remove_all(dir + "/media_store");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_above_idle_MB"] = static_cast<double>(worst) / (1 << 20);
  fs::remove_all(dir);
}

void BM_Download50MB(benchmark::State& state) {
  std::string dir = WorkDir("download");
  std::string src = MakeFile(dir);
  Assembly a(dir);
  std::string answer = Exchange(a.port, UploadHead(static_cast<int64_t>(kFileBytes)), src, "");
  std::string id = answer.substr(answer.rfind('/') + 1);
  id = id.substr(0, id.find('"'));
  const std::string head = GetHead("/_matrix/media/r0/download/" + std::string(kServerName) + "/" + id);
  int64_t worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ResetPeakRSS();
    const int64_t idle = StatusBytes("VmRSS:");
    state.ResumeTiming();
    Exchange(a.port, head, "", dir + "/saved.bin");
    state.PauseTiming();
    worst = std::max(worst, StatusBytes("VmHWM:") - idle);
    fs::remove(dir + "/saved.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_above_idle_MB"] = static_cast<double>(worst) / (1 << 20);
  fs::remove_all(dir);
}

// A 2000x1500 JPEG (a gradient with detail, quality 90) uploaded once.
struct ThumbnailSetup {
  explicit ThumbnailSetup(const char* name) : dir(WorkDir(name)), a(dir) {
    VIPS_INIT("media-bench");
    vips::VImage x = vips::VImage::xyz(2000, 1500);
    vips::VImage img = (x[0] / 8.0).bandjoin(x[1] / 6.0).bandjoin((x[0] + x[1]) / 14.0);
    img = (img + vips::VImage::gaussnoise(2000, 1500) * 0.2).cast(VIPS_FORMAT_UCHAR);
    img = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    img.jpegsave((dir + "/photo.jpg").c_str(), vips::VImage::option()->set("Q", 90));
    std::string answer =
        Exchange(a.port, UploadHead(static_cast<int64_t>(fs::file_size(dir + "/photo.jpg"))), dir + "/photo.jpg", "");
    id = answer.substr(answer.rfind('/') + 1);
    id = id.substr(0, id.find('"'));
  }
  ~ThumbnailSetup() { fs::remove_all(dir); }
  // A size never asked for before, so each is made anew.
  std::string Head(int n) {
    return GetHead("/_matrix/media/r0/thumbnail/" + std::string(kServerName) + "/" + id + "?width=" +
                   std::to_string(96 + n % 1500) + "&height=" + std::to_string(96 + n / 1500) + "&method=crop");
  }
  std::string dir;
  Assembly a;
  std::string id;
};

void BM_Thumbnail2000x1500(benchmark::State& state) {
  ThumbnailSetup s("thumb1");
  int n = 0;
  for (auto _ : state) Exchange(s.a.port, s.Head(n++), "", "");
  state.SetItemsProcessed(state.iterations());
}

void BM_Thumbnail2000x1500Concurrent32(benchmark::State& state) {
  ThumbnailSetup s("thumb32");
  int n = 0;
  for (auto _ : state) {
    const std::string head = s.Head(n++);
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) clients.emplace_back([&] { Exchange(s.a.port, head, "", ""); });
    for (auto& c : clients) c.join();
  }
  // Every request of an iteration asked for one thumbnail: the rows say
  // how many were made.
  auto rows =
      s.a.state->DB->GetThumbnails(Context::Background(), korvalin::mediaapi::types::MediaID(s.id), kServerName);
  state.SetItemsProcessed(state.iterations());
  state.counters["thumbnails_made_per_32_requests"] =
      static_cast<double>(rows.ok() ? rows->size() : 0) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Cp50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Thumbnail2000x1500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Thumbnail2000x1500Concurrent32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
