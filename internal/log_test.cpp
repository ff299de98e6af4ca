/*
 * Exercises the structured logger: the text form of one entry, how derived loggers carry and
 * replace fields, level filtering, the throwing and exiting levels, and hook removal. Results are
 * read from a LogCapture, from a logger's Fields() or, for the exiting level, from stderr. Output,
 * level and hooks are process-wide, so a test that changes one of them sets it back before it
 * ends.
 */
#include "internal/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/testutil/testutil.h"

namespace korvalin {
namespace {

TEST(LogTest, TextFormat) {
  LogEntry e;
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023. The extra 5 ns show that the fraction
  // is padded to nine digits, .000000005.
  e.time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
  e.level = Level::Warn;
  e.message = "hello world";
  e.fields = {{"error", "bad \"thing\""}, {"room_id", "!a:b"}};
  e.func = "korvalin::F";
  e.file = "x/y.cpp";
  e.line = 12;
  EXPECT_EQ(FormatLogEntry(e),
            "time=\"2023-11-14T22:13:20.000000005Z\" level=warning msg=\"hello world\" func=\"korvalin::F\" "
            "file=\"x/y.cpp:12\" error=\"bad \\\"thing\\\"\" room_id=\"!a:b\"");
}

TEST(LogTest, FieldsAreSortedAndEntriesImmutable) {
  LogCapture cap;
  // This sink drops the text. The capture still sees both entries, so it does not depend on the
  // output.
  SetLogOutput([](std::string_view) {});
  Logger base = Log().WithField("z", 1);
  // The keys are set in the order z, a, error but must come out as a, error, z. The later "plain"
  // entry from base must still have z alone.
  Logger child = base.WithField("a", "x").WithError(NewError("boom"));
  child.Infof("n={}", 3);
  base.Info("plain");
  SetLogOutput(nullptr);
  auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "n=3");
  ASSERT_EQ(entries[0].fields.size(), 3u);
  EXPECT_EQ(entries[0].fields[0].key, "a");
  EXPECT_EQ(entries[0].fields[1].key, "error");
  EXPECT_EQ(entries[0].fields[1].value, "boom");
  EXPECT_EQ(entries[1].fields.size(), 1u);
  // GoogleTest compiles a TEST body into a method called TestBody, so finding that name shows func
  // is the place of the logging call.
  EXPECT_NE(entries[0].func.find("TestBody"), std::string::npos);
}

// A key set again replaces its value, in the logger it is set on only,
// however many times (loggers derived in a loop stay small).
TEST(LogTest, AFieldSetAgainReplacesItsValue) {
  Logger base = Log().WithField("b", "first").WithField("a", "kept");
  Logger again = base;
  // Only the values of the last round, 999, may remain. Were fields appended instead, again would
  // hold 2 + 2 * 1000 = 2002 of them, not 3.
  for (int i = 0; i < 1000; i++) again = again.WithField("b", i).WithField("c", i);
  auto fields = again.Fields();
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].key, "a");
  EXPECT_EQ(fields[0].value, "kept");
  EXPECT_EQ(fields[1].value, "999");
  EXPECT_EQ(fields[2].key, "c");
  ASSERT_EQ(base.Fields().size(), 2u);
  EXPECT_EQ(base.Fields()[1].value, "first");
}

// Fields given together follow the same rule: the later of one key wins,
// over older fields too, and a field set after them wins over them.
TEST(LogTest, FieldsGivenTogetherReplaceAsOneByOne) {
  Logger base = Log().WithField("b", "old").WithField("z", "kept");
  Logger batch = base.WithFields({{"b", "new"}, {"a", "1"}, {"a", "2"}});
  Logger after = batch.WithField("a", "3");
  auto keyed = [](const Logger& l) {
    std::string out;
    for (const auto& f : l.Fields()) out += f.key + "=" + f.value + " ";
    return out;
  };
  EXPECT_EQ(keyed(batch), "a=2 b=new z=kept ");
  EXPECT_EQ(keyed(after), "a=3 b=new z=kept ");
  EXPECT_EQ(keyed(base), "b=old z=kept ");
  Logger loop = batch;
  for (int i = 0; i < 200; i++) loop = loop.WithFields({{"a", std::to_string(i)}, {"c", "x"}});
  EXPECT_EQ(keyed(loop), "a=199 b=new c=x z=kept ");
}

TEST(LogTest, LevelFilters) {
  LogCapture cap;
  SetLogOutput([](std::string_view) {});
  // The level applies to the whole process, so the old one is kept and set back for the tests that
  // follow.
  Level old = GetLogLevel();
  SetLogLevel(Level::Warn);
  Log().Info("hidden");
  Log().Warn("shown");
  SetLogLevel(old);
  SetLogOutput(nullptr);
  EXPECT_FALSE(cap.Contains(Level::Info, "hidden"));
  EXPECT_TRUE(cap.Contains(Level::Warn, "shown"));
  Level l;
  EXPECT_TRUE(ParseLevel("trace", &l));
  EXPECT_EQ(l, Level::Trace);
  EXPECT_FALSE(ParseLevel("loud", &l));
}

TEST(LogTest, PanicThrowsAndFatalExits) {
  SetLogOutput([](std::string_view) {});
  EXPECT_THROW(Log().Panic("p"), PanicException);
  // The exit check below matches what the child process writes to stderr, so the discarding sink
  // has to go first or "fatal 1" would be lost in it.
  SetLogOutput(nullptr);
  EXPECT_EXIT(Log().Fatalf("fatal {}", 1), ::testing::ExitedWithCode(1), "fatal 1");
}

// A hook whose first Fire holds until the test opens the gate.
class BlockingHook : public LogHook {
 public:
  void Fire(const LogEntry&) override {
    // Set before entered opens, so whoever gets past entered.Wait() sees true until release opens.
    inFire = true;
    entered.Open();
    release.Wait();
    inFire = false;
  }
  std::atomic<bool> inFire{false};
  testing::Gate entered, release;
};

TEST(LogTest, RemovingAHookWaitsForAFireRunningElsewhere) {
  BlockingHook hook;
  AddLogHook(&hook);
  std::thread logger([] { Log().Info("held in the hook"); });
  // Without this wait the hook could be removed before the logger thread reached Fire, and there
  // would be no running call to wait for.
  hook.entered.Wait();
  std::atomic<bool> firingWhenRemoved{true};
  std::thread remover([&] {
    RemoveLogHook(&hook);
    firingWhenRemoved = hook.inFire.load();
  });
  // Must come before remover.join(): the removal waits for Fire, and Fire waits for this gate, so
  // joining first would hang.
  hook.release.Open();
  remover.join();
  logger.join();
  EXPECT_FALSE(firingWhenRemoved);
}

}  // namespace
}  // namespace korvalin
