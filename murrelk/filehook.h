#pragma once
// Per-component log files: "<dir>/<component>.log", rotated at the first entry
// of each new UTC day into "<component>.log.YYYY-MM-DD.gz".

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "internal/clock.h"
#include "internal/errors.h"
#include "internal/log.h"

namespace korvalin::murrelk {

class FileLogHook : public LogHook {
 public:
  // Opens (creating dir and file as needed) and fails with a clear error
  // when the file cannot be written. The hook must be added with AddLogHook
  // and removed before it is destroyed. clock tells the day; the system's
  // when null.
  static Result<std::unique_ptr<FileLogHook>> Open(std::string dir, std::string component, Level level,
                                                   std::shared_ptr<clocks::Clock> clock = nullptr);
  ~FileLogHook() override;

  bool Wants(Level l) const override { return static_cast<int>(l) <= static_cast<int>(level_); }
  void Fire(const LogEntry& e) override;

  const std::string& Path() const { return path_; }

 private:
  FileLogHook(std::string dir, std::string component, Level level, std::shared_ptr<clocks::Clock> clock);
  Error OpenFile();
  void Rotate(int64_t old_day);

  const std::string dir_, component_, path_;
  const Level level_;
  const std::shared_ptr<clocks::Clock> clock_;
  std::mutex mu_;
  std::FILE* f_ = nullptr;  // guarded by mu_
  int64_t day_ = 0;         // UTC day number of what the open file holds
};

// The UTC date of a day number ("2026-12-31").
std::string DayName(int64_t day);
int64_t DayOf(std::chrono::system_clock::time_point t);

}  // namespace korvalin::murrelk
