#pragma once
// Where benchmarks keep their databases and files: a new directory under
// KORVALIN_BENCH_DIR, or else under "bench-work" in the working directory,
// so they land on the disk a user's working folder is on rather than on a
// tmpfs /tmp. Every benchmark binary links benchdir.cpp, which points TMPDIR
// there before the run (so the test helpers' temporary directories follow)
// and names the folder and its file system in the run's context.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace korvalin::bench {

inline std::string FileSystemName(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794c7630:
      return "overlayfs";
    case 0x2FC12FC1:
      return "zfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(type));
      return hex;
    }
  }
}

// The base folder, made once; its file system and device are added to the
// benchmark context ("bench_files").
inline const std::string& BenchBase() {
  static const std::string base = [] {
    const char* env = std::getenv("KORVALIN_BENCH_DIR");
    std::filesystem::path p = env && *env ? std::filesystem::path(env) : std::filesystem::current_path() / "bench-work";
    std::filesystem::create_directories(p);
    p = std::filesystem::canonical(p);
    std::string where = p.string();
    struct statfs fs {};
    struct stat st {};
    if (statfs(where.c_str(), &fs) == 0 && stat(where.c_str(), &st) == 0) {
      where += " (" + FileSystemName(fs.f_type) + ", device " + std::to_string(major(st.st_dev)) + ":" +
               std::to_string(minor(st.st_dev)) + ")";
    }
    benchmark::AddCustomContext("bench_files", where);
    setenv("TMPDIR", p.c_str(), 1);
    return p.string();
  }();
  return base;
}

// A new, empty directory under BenchBase(), removed with the object.
class BenchDir {
 public:
  explicit BenchDir(const std::string& prefix = "bench") {
    std::string tmpl = BenchBase() + "/" + prefix + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror(("mkdtemp " + tmpl).c_str());
      std::abort();
    }
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace korvalin::bench
