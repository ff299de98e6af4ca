/*
 * Checks the tracer from starting a span to reading it back: finishing once, the bound on kept
 * spans, IDs under concurrent first use, merging across threads, the traceparent round trip and
 * logging. Most cases build their own Tracer on the stack and look at Finished(), so they share no
 * spans. The logging case also sets the log level and reads the entries through a LogCapture.
 */
#include "internal/tracing/tracing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/log.h"

namespace korvalin::tracing {
namespace {

// The least a header carrier needs for Inject and Extract. A missing name reads as "", which
// ParseTraceParent refuses by its length.
struct MapCarrier {
  std::map<std::string, std::string> m;
  void Set(const std::string& k, std::string v) { m[k] = std::move(v); }
  std::string Get(const std::string& k) const {
    auto it = m.find(k);
    return it == m.end() ? "" : it->second;
  }
};

TEST(TracingTest, SpansAreKeptWithTagsAndFinishOnce) {
  Tracer t(2);
  auto a = t.StartSpan("federation_send");
  a->SetTag("span.kind", "client");
  a->Finish();
  // The second call must not add a record, hence the size of 1 below.
  a->Finish();
  auto fin = t.Finished();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].name, "federation_send");
  EXPECT_EQ(fin[0].tags.at("span.kind"), "client");
  EXPECT_EQ(fin[0].parent_span_id, "");
  // The span object dies at the end of this statement; what Finished returns is the tracer's own
  // copy.
  t.StartSpan("b")->Finish();
  t.StartSpan("c")->Finish();
  fin = t.Finished();
  ASSERT_EQ(fin.size(), 2u);  // bounded: the oldest went
  EXPECT_EQ(fin[0].name, "b");
}

// A span's IDs are its own and never change, however many threads ask
// first, and the kept record carries them even when nobody asked before
// the span finished.
TEST(TracingTest, SpanIDsAreValidStableAndDistinct) {
  Tracer t(8);
  auto a = t.StartSpan("a");
  std::vector<SpanContext> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes to its own element. The vector got its four elements up front, so the
  // references stay valid.
  for (auto& s : seen) threads.emplace_back([&a, &s] { s = a->Context(); });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(seen[0].Valid());
  for (const auto& s : seen) {
    EXPECT_EQ(s.trace_id, seen[0].trace_id);
    EXPECT_EQ(s.span_id, seen[0].span_id);
  }
  auto b = t.StartSpan("b");
  // Nobody has asked b for its IDs yet, so Finish itself has to draw them.
  b->Finish();
  auto fin = t.Finished();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].context.Valid());
  // Asking after the span finished must give the IDs already in the record, not new ones.
  EXPECT_EQ(fin[0].context.span_id, b->Context().span_id);
  EXPECT_NE(b->Context().trace_id, a->Context().trace_id);
  EXPECT_NE(b->Context().span_id, a->Context().span_id);
}

// Spans finished on different threads are kept together, oldest first,
// within the one bound.
TEST(TracingTest, SpansOfManyThreadsKeepTheirOrderAndTheBound) {
  Tracer t(3);
  for (const char* name : {"a", "b", "c", "d"}) {
    // Joining before the next thread starts fixes the finishing order. The four threads get
    // successive numbers and so different shards, which leaves the bound to Finished: 4 spans less
    // 3 kept drops "a".
    std::thread([&t, name] { t.StartSpan(name)->Finish(); }).join();
  }
  auto fin = t.Finished();
  ASSERT_EQ(fin.size(), 3u);
  EXPECT_EQ(fin[0].name, "b");
  EXPECT_EQ(fin[1].name, "c");
  EXPECT_EQ(fin[2].name, "d");

  Tracer many(1000);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&many] {
      for (int j = 0; j < 20; ++j) many.StartSpan("s")->Finish();
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads times 20 spans is 160, below the bound of 1000, so a smaller count would mean a lost
  // record. The spans outlast the threads that recorded them.
  EXPECT_EQ(many.Finished().size(), 160u);
}

TEST(TracingTest, InjectAndExtractRoundTrip) {
  Tracer t;
  auto parent = t.StartSpan("parent");
  MapCarrier h;
  // A false Error means success.
  ASSERT_FALSE(t.Inject(*parent, h));
  auto got = t.Extract(h);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->trace_id, parent->Context().trace_id);
  EXPECT_EQ(got->span_id, parent->Context().span_id);
  // Starts from the extracted context alone, as a receiving process would, without the parent
  // Span.
  auto child = t.StartSpan("child", &*got);
  EXPECT_EQ(child->Context().trace_id, parent->Context().trace_id);
  child->Finish();
  EXPECT_EQ(t.Finished().back().parent_span_id, parent->Context().span_id);

  // The first two fail on length. The other two have the right 55 characters and fail on an
  // all-zero trace ID and on upper-case digits.
  for (const char* bad : {"", "00-zz", "00-00000000000000000000000000000000-0000000000000001-01",
                          "00-0123456789abcdef0123456789ABCDEF-0123456789abcdef-01"}) {
    EXPECT_FALSE(Tracer::ParseTraceParent(bad).has_value()) << bad;
  }
}

TEST(TracingTest, ContextCarriesSpanAndSpansCanBeLogged) {
  Tracer t;
  auto s = t.StartSpan("route");
  Context ctx = ContextWithSpan(Context::Background(), s);
  EXPECT_EQ(SpanFromContext(ctx), s);
  EXPECT_EQ(SpanFromContext(Context::Background()), nullptr);

  // Spans are logged at trace level, so the level must admit that before Finish is called.
  SetLogLevel(Level::Trace);
  LogCapture cap;
  // The setting is read when a span finishes, so it also applies to s, which started earlier. This
  // tracer keeps spans as well, so the record is both stored and logged.
  t.SetLogSpans(true);
  s->SetTag("k", "v");
  s->Finish();
  SetLogLevel(Level::Info);
  auto entries = cap.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(cap.Field(entries[0], "span"), "route");
  EXPECT_EQ(cap.Field(entries[0], "tag.k"), "v");
}

}  // namespace
}  // namespace korvalin::tracing
