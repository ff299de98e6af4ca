/*
 * Checks, per database engine and on a clock the tests advance themselves, how a server's failures
 * turn into backoff and then into blacklisting. A test builds a Statistics over a new database,
 * fetches a server's record with ForServer and drives it through Failure, Success or MarkAlive.
 * Backoff lengths are measured against the time read just before the failure, so they can be
 * compared exactly. Where blacklisting matters, the record's answer is often checked beside the
 * stored row, since the two have to agree.
 */
#include "federationsender/statistics/statistics.h"

#include <gtest/gtest.h>

#include "internal/sqlutil/fixture_test.h"
#include "internal/testing/clock.h"

namespace korvalin::federationsender::statistics {
namespace {

using clocks::testing::FakeClock;
using korvalin::testing::Engine;
using std::chrono::seconds;

// Members are destroyed in reverse order, so db_ is released before dir_ goes away; keep dir_
// declared first.
class StatisticsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dsn_ = korvalin::testing::NewDatabase(GetParam(), dir_, "federationsender");
    auto db = storage::NewDatabase(sqlutil::testing::OptionsFor(dsn_), nullptr, clock_);
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
  }
  // Uses whatever clock_ holds at the call, so a test that swaps the clock must do it before
  // calling this.
  Statistics Make(uint32_t threshold) { return Statistics(db_, threshold, clock_); }
  // Asks the database, not the record in memory. A lookup that fails reads as false.
  bool Stored(const std::string& server) { return db_->IsServerBlacklisted(server).value_or(false); }

  korvalin::testing::TempDir dir_;
  std::string dsn_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<storage::Database> db_;
};

// With a threshold of 16, failures 1 to 15 give 2 s, 4 s and so on up to 32768 s, and the 16th
// blacklists.
TEST_P(StatisticsTest, SpacedFailuresDoubleTheBackoffUntilTheThresholdBlacklists) {
  Statistics stats = Make(16);
  auto s = stats.ForServer("a.example");
  for (uint32_t n = 1; n < 16; n++) {
    const auto now = clock_->Now();
    auto [until, blacklisted] = s->Failure();
    ASSERT_FALSE(blacklisted) << n;
    EXPECT_EQ(until - now, seconds(int64_t{1} << n)) << n;
    // One second past the deadline, so that the next failure falls outside this period and is
    // counted.
    clock_->Advance(until - now + seconds(1));
  }
  EXPECT_FALSE(Stored("a.example"));
  auto [until, blacklisted] = s->Failure();
  EXPECT_TRUE(blacklisted);
  // A blacklisted server has no retry time, so the deadline comes back as the default WallTime.
  EXPECT_EQ(until, clocks::WallTime{});
  EXPECT_TRUE(s->Blacklisted());
  EXPECT_TRUE(Stored("a.example"));
}

TEST_P(StatisticsTest, FailuresWithinOneBackoffCountOnce) {
  Statistics stats = Make(16);
  auto s = stats.ForServer("a.example");
  auto first = s->Failure();
  for (int i = 0; i < 9; i++) {
    // Nine steps of 150 ms make 1.35 s, still inside the first 2 s period, so each call must
    // return the first deadline unchanged.
    clock_->Advance(std::chrono::milliseconds(150));
    EXPECT_EQ(s->Failure(), first);
  }
  // The next period, once this one has passed, is 4 s: one failure counted.
  clock_->Advance(seconds(2));
  const auto now = clock_->Now();
  EXPECT_EQ(s->Failure().first - now, seconds(4));
}

TEST_P(StatisticsTest, ASuccessEndsTheBackoffAndTheCount) {
  Statistics stats = Make(16);
  auto s = stats.ForServer("a.example");
  (void)s->Failure();
  clock_->Advance(seconds(3));
  (void)s->Failure();
  // Called while the second failure's 4 s period is still running, so the success has to cut it
  // short.
  s->Success();
  auto [until, blacklisted] = s->BackoffInfo();
  ASSERT_TRUE(until.has_value());
  EXPECT_LT(*until, clock_->Now());
  EXPECT_FALSE(blacklisted);
  EXPECT_EQ(s->SuccessCount(), 1u);
  const auto now = clock_->Now();
  // 2 s, not 8 s: the count started again from zero.
  EXPECT_EQ(s->Failure().first - now, seconds(2));
}

TEST_P(StatisticsTest, BackoffGrowsAgainAfterABlacklistedServerRecovers) {
  Statistics stats = Make(3);
  auto s = stats.ForServer("a.example");
  for (int i = 0; i < 3; i++) {
    auto [until, blacklisted] = s->Failure();
    // The blacklisting failure returns a default deadline, which would move the clock backwards if
    // it were used here.
    if (!blacklisted) clock_->Advance(until - clock_->Now() + seconds(1));
  }
  ASSERT_TRUE(s->Blacklisted());
  s->Success();
  EXPECT_FALSE(s->Blacklisted());
  EXPECT_FALSE(Stored("a.example"));
  // Recovery resets the count as well as the flag: 2 s, then 4 s, and the third failure blacklists
  // again.
  for (int n = 1; n < 3; n++) {
    const auto now = clock_->Now();
    auto [until, blacklisted] = s->Failure();
    ASSERT_FALSE(blacklisted);
    EXPECT_EQ(until - now, seconds(int64_t{1} << n));
    clock_->Advance(until - now + seconds(1));
  }
  EXPECT_TRUE(s->Failure().second);
  EXPECT_TRUE(Stored("a.example"));
}

TEST_P(StatisticsTest, ThresholdOfOneBlacklistsAtTheFirstFailure) {
  Statistics stats = Make(1);
  EXPECT_TRUE(stats.ForServer("a.example")->Failure().second);
  EXPECT_TRUE(Stored("a.example"));
}

// The row has to exist before ForServer first creates the record, which is where it is picked up.
TEST_P(StatisticsTest, AStoredRowBlacklistsTheNewRecord) {
  ASSERT_FALSE(db_->AddServerToBlacklist("a.example"));
  Statistics stats = Make(16);
  auto s = stats.ForServer("a.example");
  EXPECT_TRUE(s->Blacklisted());
  EXPECT_EQ(stats.ForServer("a.example"), s);
  EXPECT_FALSE(stats.ForServer("b.example")->Blacklisted());
  s->Success();
  EXPECT_FALSE(Stored("a.example"));
}

TEST_P(StatisticsTest, MarkAliveClearsTheBlacklistAndTheBackoffWithoutCountingASuccess) {
  Statistics stats = Make(2);
  auto s = stats.ForServer("a.example");
  auto [until, b] = s->Failure();
  clock_->Advance(until - clock_->Now() + seconds(1));
  ASSERT_TRUE(s->Failure().second);
  s->MarkAlive();
  auto [deadline, blacklisted] = s->BackoffInfo();
  EXPECT_FALSE(blacklisted);
  // Either outcome passes: no deadline, or one already behind the clock.
  EXPECT_LT(deadline.value_or(clocks::WallTime{}), clock_->Now());
  EXPECT_EQ(s->SuccessCount(), 0u);
  const auto now = clock_->Now();
  EXPECT_EQ(s->Failure().first - now, seconds(2));
}

TEST_P(StatisticsTest, HugeThresholdsKeepTheDeadlineAhead) {
  // From the epoch, 32 doubled periods take about 272 years; the next one
  // would pass the last time the clock can hold.
  clock_ = std::make_shared<FakeClock>(clocks::WallTime{});
  // A threshold of 100 is out of reach of the 33 failures below, so blacklisting cannot hide the
  // deadline.
  Statistics stats = Make(100);
  auto s = stats.ForServer("a.example");
  for (int n = 1; n <= 33; n++) {
    const auto now = clock_->Now();
    auto [until, blacklisted] = s->Failure();
    ASSERT_FALSE(blacklisted);
    ASSERT_GT(until, now) << n;
    // The 33rd period cannot be held in full, so for that one it is enough that the deadline lies
    // after now.
    if (n < 33) {
      ASSERT_EQ(until - now, seconds(int64_t{1} << n)) << n;
      clock_->Advance(until - now + seconds(1));
    }
  }
}

KV_ENGINE_SUITE(StatisticsTest);

}  // namespace
}  // namespace korvalin::federationsender::statistics
