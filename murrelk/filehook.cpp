#include "murrelk/filehook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace korvalin::murrelk {

int64_t DayOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::hours>(t.time_since_epoch()).count() / 24;
}

std::string DayName(int64_t day) {
  std::time_t t = static_cast<std::time_t>(day * 86400);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

FileLogHook::FileLogHook(std::string dir, std::string component, Level level, std::shared_ptr<clocks::Clock> clock)
    : dir_(std::move(dir)),
      component_(std::move(component)),
      path_(dir_ + "/" + component_ + ".log"),
      level_(level),
      clock_(clocks::OrSystem(std::move(clock))) {}

Result<std::unique_ptr<FileLogHook>> FileLogHook::Open(std::string dir, std::string component, Level level,
                                                       std::shared_ptr<clocks::Clock> clock) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("murrelk: cannot create log directory {}: {}", dir, ec.message());
  std::unique_ptr<FileLogHook> h(new FileLogHook(std::move(dir), std::move(component), level, std::move(clock)));
  int64_t today = DayOf(h->clock_->Now());
  // A file left by an earlier day is rotated before anything new goes in.
  struct stat st {};
  if (::stat(h->path_.c_str(), &st) == 0 && st.st_size > 0) {
    int64_t file_day = DayOf(std::chrono::system_clock::from_time_t(st.st_mtime));
    if (file_day < today) h->Rotate(file_day);
  }
  h->day_ = today;
  KV_TRY(h->OpenFile());
  return h;
}

FileLogHook::~FileLogHook() {
  std::lock_guard<std::mutex> g(mu_);
  if (f_) std::fclose(f_);
}

Error FileLogHook::OpenFile() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Errorf("murrelk: cannot open log file {}: {}", path_, std::strerror(errno));
  f_ = ::fdopen(fd, "a");
  if (!f_) {
    ::close(fd);
    return Errorf("murrelk: cannot open log file {}: {}", path_, std::strerror(errno));
  }
  return {};
}

void FileLogHook::Rotate(int64_t old_day) {
  if (f_) {
    std::fclose(f_);
    f_ = nullptr;
  }
  std::string rotated = path_ + "." + DayName(old_day);
  if (::rename(path_.c_str(), rotated.c_str()) != 0) return;
  // Compress; the plain file is removed only once its copy is complete.
  std::string gz = rotated + ".gz";
  std::FILE* in = std::fopen(rotated.c_str(), "rb");
  gzFile out = gzopen(gz.c_str(), "ab");
  bool ok = in && out;
  char buf[1 << 16];
  while (ok) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n == 0) break;
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
  }
  if (in) std::fclose(in);
  if (out && gzclose(out) != Z_OK) ok = false;
  if (ok) {
    ::unlink(rotated.c_str());
  } else {
    ::unlink(gz.c_str());
  }
}

void FileLogHook::Fire(const LogEntry& e) {
  std::lock_guard<std::mutex> g(mu_);
  int64_t today = DayOf(clock_->Now());
  if (today > day_) {
    Rotate(day_);
    day_ = today;
    if (OpenFile()) return;
  }
  if (!f_) return;
  std::string line = FormatLogEntry(e);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
}

}  // namespace korvalin::murrelk
