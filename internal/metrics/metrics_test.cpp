/*
 * Tests name joining, the refusal of names already taken, and the text written for a counter, a
 * summary, a histogram and a gauge function. Each registry test has a Registry of its own, so
 * names claimed in one do not clash with those in another.
 */
#include "internal/metrics/metrics.h"

#include <gtest/gtest.h>

namespace korvalin::metrics {
namespace {

TEST(MetricsTest, FullNameLeavesOutEmptyParts) {
  EXPECT_EQ(FullName({.Subsystem = "roomserver", .Name = "input_backpressure"}),
            "korvalin_roomserver_input_backpressure");
  EXPECT_EQ(FullName({.Namespace = "", .Name = "auth_fallback"}), "auth_fallback");
  EXPECT_EQ(FullName({.Name = "x"}), "korvalin_x");
}

TEST(MetricsTest, DuplicateNameRefusedAcrossKinds) {
  Registry r;
  ASSERT_TRUE(r.NewCounter({.Subsystem = "a", .Name = "c", .Help = "h"}).ok());
  auto again = r.NewCounter({.Subsystem = "a", .Name = "c", .Help = "h"});
  ASSERT_FALSE(again.ok());
  // The error returned also carries the name, so it is matched with Is, which finds the wrapped
  // sentinel.
  EXPECT_TRUE(Is(again.error(), ErrDuplicateRegistration));
  EXPECT_FALSE(r.NewGauge({.Subsystem = "a", .Name = "c"}).ok());
  // An Error converts to true when it is set, so true means refused here, the reverse of ok() on a
  // Result.
  EXPECT_TRUE(r.NewGaugeFunc({.Subsystem = "a", .Name = "c"}, [] { return 1.0; }));
  EXPECT_FALSE(r.NewCounter({.Name = "bad name"}).ok());
}

TEST(MetricsTest, TextExposition) {
  Registry r;
  auto counter = r.NewCounter({.Namespace = "", .Name = "html_route", .Help = "Total requests"});
  ASSERT_TRUE(counter.ok());
  (*counter)->Add({{"code", "200"}}).Increment(2);
  auto summary = r.NewSummary({.Subsystem = "roomserver", .Name = "calc", .Help = "s"});
  ASSERT_TRUE(summary.ok());
  CountAndSum(**summary, {{"algorithm", "a"}}).Observe(1.5);
  // The same series again, not a second one.
  CountAndSum(**summary, {{"algorithm", "a"}}).Observe(2);
  auto hist = r.NewHistogram({.Subsystem = "x", .Name = "h", .Help = "h"});
  ASSERT_TRUE(hist.ok());
  (*hist)->Add({}, prometheus::Histogram::BucketBoundaries{1, 2}).Observe(1.5);
  double v = 3;
  ASSERT_FALSE(r.NewGaugeFunc({.Subsystem = "caching", .Name = "size", .Help = "g"}, [&] { return v; }));

  std::string text = r.Serialize();
  EXPECT_NE(text.find("# HELP html_route Total requests\n# TYPE html_route counter\nhtml_route{code=\"200\"} 2"),
            std::string::npos)
      << text;
  // Both observations must land in one series: count 2 and sum 1.5 + 2 = 3.5.
  EXPECT_NE(text.find("korvalin_roomserver_calc_count{algorithm=\"a\"} 2"), std::string::npos) << text;
  EXPECT_NE(text.find("korvalin_roomserver_calc_sum{algorithm=\"a\"} 3.5"), std::string::npos) << text;
  EXPECT_EQ(text.find("quantile="), std::string::npos) << text;
  EXPECT_NE(text.find("korvalin_x_h_bucket{le=\"2\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE korvalin_caching_size gauge\nkorvalin_caching_size 3"), std::string::npos) << text;
  // The gauge function captured v by reference, so the next Serialize must show 4 without
  // registering anything again.
  v = 4;
  EXPECT_NE(r.Serialize().find("korvalin_caching_size 4"), std::string::npos);
}

}  // namespace
}  // namespace korvalin::metrics
