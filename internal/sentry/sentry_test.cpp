/*
 * Checks the reporting hub through a transport that keeps each event in memory, and through
 * LogTransport, which writes reports to the log. Init sets up process-wide state that CurrentHub
 * and Flush read, so the test that calls it turns reporting off again at its end; the first test
 * expects that off state. The last test builds its own Hub and needs no Init.
 */
#include "internal/sentry/sentry.h"

#include <gtest/gtest.h>

#include "internal/log.h"

namespace korvalin::sentry {
namespace {

struct Recorder : Transport {
  std::mutex mu;
  std::vector<Event> events;
  bool flushed = false;
  void Send(const Event& e) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
  }
  bool Flush(std::chrono::milliseconds) override {
    flushed = true;
    return true;
  }
};

TEST(SentryTest, OffByDefault) {
  EXPECT_EQ(CurrentHub(), nullptr);
  // With no hub there is nothing to send, so Flush must report success.
  EXPECT_TRUE(Flush(std::chrono::milliseconds(1)));
  EXPECT_EQ(HubFromContext(Context::Background()), nullptr);
}

TEST(SentryTest, HubInContextCarriesScopeIntoReports) {
  auto rec = std::make_shared<Recorder>();
  Init({.enabled = true, .environment = "test", .transport = rec});
  auto hub = CurrentHub()->Clone();
  Context ctx = ContextWithHub(Context::Background(), hub);
  ASSERT_EQ(HubFromContext(ctx), hub);
  hub->CurrentScope().SetTag("user_id", "@a:b");
  hub->CurrentScope().SetExtra("response", boost::json::object{{"code", 500}});
  HubFromContext(ctx)->CaptureException("/x panicked");
  hub->CaptureMessage("hello");
  ASSERT_EQ(rec->events.size(), 2u);
  EXPECT_EQ(rec->events[0].exception, "/x panicked");
  EXPECT_EQ(rec->events[0].tags.at("user_id"), "@a:b");
  // This tag was not set on the hub here: it comes from Init's options.
  EXPECT_EQ(rec->events[0].tags.at("environment"), "test");
  EXPECT_EQ(boost::json::serialize(rec->events[0].extra.at("response")), R"({"code":500})");
  EXPECT_EQ(rec->events[1].message, "hello");
  // The clone's scope is its own.
  EXPECT_EQ(CurrentHub()->CurrentScope().Tags().count("user_id"), 0u);
  EXPECT_TRUE(Flush(std::chrono::milliseconds(100)));
  EXPECT_TRUE(rec->flushed);
  Init({});
  EXPECT_EQ(CurrentHub(), nullptr);
}

TEST(SentryTest, LogTransportWritesReports) {
  LogCapture cap;
  Hub hub(std::make_shared<LogTransport>());
  hub.CurrentScope().SetTag("origin", "a.org");
  hub.CaptureException("boom");
  // ASSERT ends the test on a miss, since the next lines index the first entry.
  ASSERT_TRUE(cap.Contains(Level::Error, "Error report"));
  EXPECT_EQ(cap.Field(cap.Entries()[0], "tag.origin"), "a.org");
  EXPECT_EQ(cap.Field(cap.Entries()[0], "exception"), "boom");
}

}  // namespace
}  // namespace korvalin::sentry
