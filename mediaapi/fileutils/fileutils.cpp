#include "mediaapi/fileutils/fileutils.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/crypto.h"
#include "internal/goformat.h"

namespace korvalin::mediaapi::fileutils {

namespace fs = std::filesystem;

namespace {

std::string OSError(std::string_view op, const std::string& path, int e) {
  return fmt::format("{} {}: {}", op, path, strerror(e));
}

// mkdir -p with mode 0770 for the directories it makes.
Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::path p(dir);
  fs::path built;
  for (const auto& part : p) {
    built /= part;
    if (built == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0770) == 0) continue;
    int e = errno;
    if (e == EEXIST && fs::is_directory(built, ec)) continue;
    return NewError(OSError("mkdir", built.string(), e == EEXIST ? ENOTDIR : e));
  }
  return Error();
}

// SHA-256 over the bytes as they pass, in a task of its own, so that
// hashing overlaps receiving and writing. A chunk handed over stays the
// caller's to keep unchanged until Reusable says so.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  ~Hasher() {
    Finish();
    thread_.join();
  }
  // Hands over the next chunk.
  void Update(const char* data, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back({data, n});
    submitted_++;
    cv_.notify_all();
  }
  // Waits until at most pending chunks handed over are still being read.
  void WaitPending(uint64_t pending) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return submitted_ - hashed_ <= pending; });
  }
  std::string Final() {
    WaitPending(0);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  }

 private:
  void Finish() {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [data, n] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      EVP_DigestUpdate(ctx_.get(), data, n);
      lock.lock();
      hashed_++;
      cv_.notify_all();
    }
  }

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<const char*, size_t>> queue_;  // guarded by mu_
  uint64_t submitted_ = 0, hashed_ = 0;               // guarded by mu_
  bool done_ = false;                                 // guarded by mu_
  std::thread thread_;
};

// A 4096-byte write buffer in front of a file; larger writes go straight
// through.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  Error Write(const char* data, size_t n) {
    if (used_ + n <= sizeof buf_) {
      std::copy_n(data, n, buf_ + used_);
      used_ += n;
      return Error();
    }
    KV_TRY(Flush());
    if (n < sizeof buf_) return Write(data, n);
    return WriteAll(data, n);
  }
  Error Flush() {
    Error err = WriteAll(buf_, used_);
    used_ = 0;
    return err;
  }

 private:
  Error WriteAll(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Errorf("write: {}", strerror(errno));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Error();
  }
  int fd_;
  char buf_[4096];
  size_t used_ = 0;
};

constexpr size_t kCopyChunk = 256 * 1024;
// Chunks in rotation: one being read into while the others are hashed.
constexpr size_t kCopyChunks = 4;

}  // namespace

Result<types::Path> GetPathFromBase64Hash(const types::Base64Hash& base64Hash, const types::Path& absBasePath) {
  const std::string& h = base64Hash.value;
  if (h.size() < 3) {
    return Errorf("Invalid filePath (Base64Hash too short - min 3 characters): {}", GoQuote(h));
  }
  if (h.size() > 255) {
    return Errorf("Invalid filePath (Base64Hash too long - max 255 characters): {}", GoQuote(h));
  }
  std::string result;
  try {
    // Joined as text, as a path join of the parts would: a part that
    // starts with "/" is not a new root.
    fs::path joined(absBasePath.value + "/" + h.substr(0, 1) + "/" + h.substr(1, 1) + "/" + h.substr(2) + "/file");
    result = fs::absolute(joined.lexically_normal()).lexically_normal().string();
  } catch (const std::exception& e) {
    return Errorf("Unable to construct filePath: {}", e.what());
  }
  // Within the base, compared as a directory: "/a/media2" is not inside
  // "/a/media".
  std::string base = fs::path(absBasePath.value).lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (!result.starts_with(base + "/")) {
    return Errorf("Invalid filePath (not within absBasePath {}): {}", absBasePath.value, result);
  }
  return types::Path(result);
}

TempFile WriteTempFile(Context ctx, http::BodyReader& reader, const types::Path& absBasePath) {
  TempFile failed;
  const std::string tmpRoot = (fs::path(absBasePath.value) / "tmp").string();
  if (Error err = MakeDirs(tmpRoot)) {
    failed.Err = Errorf("Failed to create temp dir: {}", Errorf("Failed to create base temp dir: {}", err));
    return failed;
  }
  std::string tmpl = tmpRoot + "/XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Error cause = NewError(OSError("mkdtemp", tmpRoot, errno));
    failed.Err = Errorf("Failed to create temp dir: {}", Errorf("Failed to create temp dir: {}", cause));
    return failed;
  }
  const types::Path dir(tmpl);
  const std::string path = tmpl + "/content";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error cause = NewError(OSError("open", path, errno));
    failed.Err = Errorf("Failed to create file writer: {}", Errorf("Failed to create file: {}", cause));
    return failed;
  }
  Logger logger = LoggerFromContext(ctx);
  // The file is closed on every way out, after the directory is removed.
  auto finish = [&](Error err) -> Error {
    if (err) RemoveDir(dir, logger);
    bool closeFailed = ::close(fd) != 0;
    if (!err && closeFailed) return Errorf("close {}: {}", path, strerror(errno));
    return err;
  };

  // The chunks outlive the hasher, whose task may still be reading one when
  // a failure returns early.
  auto chunks = std::make_unique<char[]>(kCopyChunk * kCopyChunks);
  Hasher hasher;
  BufferedFile out(fd);
  int64_t written = 0;
  for (uint64_t i = 0;; ++i) {
    // The chunk read into now was handed to the hasher kCopyChunks ago.
    hasher.WaitPending(kCopyChunks - 1);
    char* chunk = chunks.get() + (i % kCopyChunks) * kCopyChunk;
    auto n = reader.Read(chunk, kCopyChunk);
    if (!n.ok()) {
      failed.Err = finish(n.error());
      return failed;
    }
    if (*n == 0) break;
    hasher.Update(chunk, *n);
    if (Error err = out.Write(chunk, *n)) {
      failed.Err = finish(err);
      return failed;
    }
    written += static_cast<int64_t>(*n);
  }
  if (Error err = out.Flush()) {
    failed.Err = finish(err);
    return failed;
  }
  TempFile done;
  done.Hash = types::Base64Hash(crypto::Base64URLEncodeUnpadded(hasher.Final()));
  done.Size = types::FileSizeBytes(written);
  done.Dir = dir;
  done.Err = finish(Error());
  return done;
}

Moved MoveFileWithHashCheck(const types::Path& tmpDir, const types::MediaMetadata& mediaMetadata,
                            const types::Path& absBasePath, const Logger& logger) {
  Moved out;
  auto finalPath = GetPathFromBase64Hash(mediaMetadata.Base64Hash, absBasePath);
  if (!finalPath.ok()) {
    RemoveDir(tmpDir, logger);
    out.Err = Errorf("failed to get file path from metadata: {}", finalPath.error());
    return out;
  }
  out.Path = *finalPath;
  const std::string& dst = finalPath->value;
  struct stat st {};
  if (::stat(dst.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) {
      // Not knowing whether the content is there is a failure, not a
      // reason to overwrite it.
      RemoveDir(tmpDir, logger);
      out.Err = Errorf("failed to move file to final destination ({}): {}", dst, NewError(OSError("stat", dst, e)));
      return out;
    }
    Error err = MakeDirs(fs::path(dst).parent_path().string());
    if (err) {
      err = Errorf("Failed to make directory: {}", err);
    } else if (::rename((tmpDir.value + "/content").c_str(), dst.c_str()) != 0) {
      err =
          Errorf("Failed to move directory: {}", NewError(OSError("rename", tmpDir.value + "/content " + dst, errno)));
    }
    if (err) {
      RemoveDir(tmpDir, logger);
      out.Err = Errorf("failed to move file to final destination ({}): {}", dst, err);
      return out;
    }
  } else {
    out.Duplicate = true;
    if (static_cast<int64_t>(st.st_size) != mediaMetadata.FileSizeBytes.value) {
      RemoveDir(tmpDir, logger);
      out.Err = Errorf("downloaded file with hash collision but different file size ({})", dst);
      return out;
    }
  }
  RemoveDir(tmpDir, logger);
  return out;
}

void RemoveDir(const types::Path& dir, const Logger& logger) {
  std::error_code ec;
  fs::remove_all(dir.value, ec);
  if (ec) {
    logger.WithField("error", ec.message()).WithField("dir", dir.value).Warn("Failed to remove directory");
  }
}

}  // namespace korvalin::mediaapi::fileutils
