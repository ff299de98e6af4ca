#include "murrelk/filehook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>

#include "internal/testing/clock.h"
#include "tests/testutil/testutil.h"

namespace korvalin::murrelk {
namespace {

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

LogEntry Entry(std::string msg, Level l = Level::Info) {
  LogEntry e;
  e.time = std::chrono::system_clock::now();
  e.level = l;
  e.message = std::move(msg);
  return e;
}

TEST(FileLogHookTest, WritesLevelsAndRotatesDaily) {
  testing::TempDir dir;
  using namespace std::chrono;
  auto day1 = system_clock::time_point(hours(24 * 20000) + hours(23));
  auto clock = std::make_shared<clocks::testing::FakeClock>(day1);

  auto hook = FileLogHook::Open(dir.File("logs"), "Monolith", Level::Info, clock);
  ASSERT_TRUE(hook.ok()) << hook.error().Message();
  EXPECT_EQ((*hook)->Path(), dir.File("logs") + "/Monolith.log");
  EXPECT_TRUE((*hook)->Wants(Level::Error));
  EXPECT_FALSE((*hook)->Wants(Level::Debug));
  (*hook)->Fire(Entry("first day"));

  clock->Set(day1 + hours(2));  // past midnight UTC
  (*hook)->Fire(Entry("second day"));

  std::string rotated = dir.File("logs") + "/Monolith.log." + DayName(DayOf(day1)) + ".gz";
  EXPECT_NE(Gunzip(rotated).find("msg=\"first day\""), std::string::npos);
  std::string current = testing::ReadFile((*hook)->Path());
  EXPECT_NE(current.find("msg=\"second day\""), std::string::npos);
  EXPECT_EQ(current.find("first day"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((*hook)->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);  // not world-readable
}

TEST(FileLogHookTest, UnwritableDirectoryIsAClearError) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("file"), "x");
  auto hook = FileLogHook::Open(dir.File("file"), "Monolith", Level::Info);
  ASSERT_FALSE(hook.ok());
  EXPECT_NE(hook.error().Message().find("murrelk: cannot create log directory"), std::string::npos);
}

TEST(FileLogHookTest, DayNames) {
  EXPECT_EQ(DayName(0), "1970-01-01");
  EXPECT_EQ(DayName(20818), "2026-12-31");
}

}  // namespace
}  // namespace korvalin::murrelk
