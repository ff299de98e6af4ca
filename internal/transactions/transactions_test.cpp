#include "internal/transactions/transactions.h"

#include <gtest/gtest.h>

namespace korvalin::transactions {
namespace {

// A period no test outlives: rotations happen only when the test calls Rotate.
constexpr auto kNever = std::chrono::hours(24 * 365);

util::JSONResponse Answer(const std::string& eventID) {
  return util::JSONResponse{200, boost::json::object{{"event_id", eventID}}, {}};
}

std::string EventID(const std::optional<util::JSONResponse>& r) {
  return std::string(std::get<boost::json::value>(r->JSON).at("event_id").as_string());
}

TEST(TransactionCacheTest, KeyedByTokenAndTxnID) {
  auto c = NewWithCleanupPeriod(kNever);
  EXPECT_FALSE(c->FetchTransaction("tokA", "t1").has_value());
  c->AddTransaction("tokA", "t1", Answer("$1"));
  auto hit = c->FetchTransaction("tokA", "t1");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(EventID(hit), "$1");
  EXPECT_EQ(hit->Code, 200);
  EXPECT_FALSE(c->FetchTransaction("tokB", "t1").has_value());  // another device
  EXPECT_FALSE(c->FetchTransaction("tokA", "t2").has_value());
  c->AddTransaction("tokA", "t1", Answer("$2"));  // the later store wins
  EXPECT_EQ(EventID(c->FetchTransaction("tokA", "t1")), "$2");
}

TEST(TransactionCacheTest, LivesOneToTwoPeriods) {
  auto c = NewWithCleanupPeriod(kNever);
  c->AddTransaction("tok", "before", Answer("$b"));
  c->Rotate();
  c->AddTransaction("tok", "after", Answer("$a"));
  EXPECT_TRUE(c->FetchTransaction("tok", "before").has_value());  // survived one rotation
  EXPECT_TRUE(c->FetchTransaction("tok", "after").has_value());
  c->Rotate();
  EXPECT_FALSE(c->FetchTransaction("tok", "before").has_value());  // gone after the next
  EXPECT_TRUE(c->FetchTransaction("tok", "after").has_value());    // almost two periods
  c->Rotate();
  EXPECT_FALSE(c->FetchTransaction("tok", "after").has_value());
}

TEST(TransactionCacheTest, RotationTaskRuns) {
  auto c = NewWithCleanupPeriod(std::chrono::milliseconds(1));
  c->AddTransaction("tok", "t", Answer("$1"));
  // Two rotations drop the entry; wait for that rather than for a time.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (c->FetchTransaction("tok", "t").has_value() && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(c->FetchTransaction("tok", "t").has_value());
}

}  // namespace
}  // namespace korvalin::transactions
