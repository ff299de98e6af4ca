#include "internal/pprof/pprof.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "internal/allocator.h"
#include "internal/http/client.h"

namespace korvalin::pprof {
namespace {

http::Request Get(const std::string& target, Context ctx = Context::Background()) {
  http::Request req;
  req.method = "GET";
  req.target = target;
  req.path = target.substr(0, target.find('?'));
  if (target.find('?') != std::string::npos) req.raw_query = target.substr(target.find('?') + 1);
  req.ctx = std::move(ctx);
  return req;
}

// A CPU profile in gperftools' format starts with five machine words:
// 0, 3 (header words that follow), 0 (format version), the sampling period
// in microseconds, 0.
void ExpectCPUProfile(const http::Response& res) {
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/octet-stream");
  ASSERT_GE(res.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, res.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
}

// Whatever links this library allocates with tcmalloc, so the allocator's
// knobs reach it (they do nothing in the sanitizer builds).
TEST(AllocatorTest, TunesTcmallocWhereItIsLinked) {
  if (!Available()) GTEST_SKIP() << "built without gperftools";
  ASSERT_TRUE(allocator::IsTcmalloc());
  ASSERT_TRUE(allocator::NumericProperty("generic.current_allocated_bytes").has_value());
  auto before = allocator::NumericProperty("tcmalloc.max_total_thread_cache_bytes");
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(allocator::SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", 8 << 20));
  EXPECT_EQ(allocator::NumericProperty("tcmalloc.max_total_thread_cache_bytes"), size_t{8 << 20});
  EXPECT_FALSE(allocator::NumericProperty("no.such.property").has_value());
  allocator::SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", *before);
}

TEST(AllocatorTest, BoundsTheThreadCaches) {
  if (!Available()) GTEST_SKIP() << "built without gperftools";
  auto before = allocator::NumericProperty("tcmalloc.max_total_thread_cache_bytes");
  allocator::Configure({.ThreadCacheBytes = 24u << 20});
  EXPECT_EQ(allocator::NumericProperty("tcmalloc.max_total_thread_cache_bytes"), size_t{24u << 20});
  allocator::Configure({.ThreadCacheBytes = 0});
  EXPECT_EQ(allocator::NumericProperty("tcmalloc.max_total_thread_cache_bytes"), size_t{24u << 20});
  allocator::Configure({});
  allocator::SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", *before);
}

// Threads that give their cache back (waiting connections do) keep what
// they allocated in the heap profile. ctest starts this binary with the
// sampling PPROFLISTEN turns on.
TEST(HandlerTest, HeapProfileCountsWhatIdleThreadsHold) {
  if (!Available()) GTEST_SKIP() << "built without gperftools";
  std::vector<std::unique_ptr<char[]>> held;
  // 64 blocks of 1 MiB: each is sampled with a chance of 1 - e^-2 at one
  // sample per 512 KiB, so the profile holds about 55 of them.
  std::thread t([&] {
    for (int i = 0; i < 64; ++i) {
      held.emplace_back(new char[1 << 20]);
      std::memset(held.back().get(), 1, 1 << 20);
    }
    allocator::MarkThreadIdle();
  });
  t.join();
  allocator::MarkThreadIdle();
  http::Request req = Get("/debug/pprof/heap");
  http::Response res = Handler()(req);
  ASSERT_EQ(res.status, 200);
  // "heap profile: <objects>: <bytes> [...] @ heap_v2/<period>", the bytes
  // of the sampled objects.
  const std::string head = res.body.substr(0, res.body.find('\n'));
  const size_t colon = head.find(':', head.find(':') + 1);
  ASSERT_NE(colon, std::string::npos) << head;
  const uint64_t bytes = std::strtoull(head.c_str() + colon + 1, nullptr, 10);
  EXPECT_GE(bytes, uint64_t{16} << 20) << head;
}

// A large free goes back to the system at once; a small one stays with the
// allocator for the next allocation.
TEST(AllocatorTest, ReleasesAfterALargeFree) {
  if (!Available()) GTEST_SKIP() << "built without gperftools";
  constexpr size_t kLarge = 64 << 20;
  allocator::Configure({.ReleaseAfterFreeOf = kLarge});
  auto pageHeapFree = [] { return allocator::NumericProperty("tcmalloc.pageheap_free_bytes").value_or(0); };
  {
    std::unique_ptr<char[]> block(new char[kLarge]);
    std::memset(block.get(), 1, kLarge);
    volatile char keep = block[kLarge - 1];
    (void)keep;
  }
  ASSERT_GE(pageHeapFree(), kLarge);
  allocator::ReleaseAfterFree(kLarge - 1);
  EXPECT_GE(pageHeapFree(), kLarge);
  allocator::ReleaseAfterFree(kLarge);
  EXPECT_LT(pageHeapFree(), kLarge);
  allocator::Configure({});
}

TEST(HandlerTest, Routes) {
  struct Case {
    const char* target;
    int status;  // with gperftools
  };
  http::Handler h = Handler();
  for (const Case& c : {Case{"/debug/pprof/", 200}, Case{"/debug/pprof/heap", 200}, Case{"/debug/pprof/goroutine", 404},
                        Case{"/debug/pprofx", 404}, Case{"/", 404}}) {
    SCOPED_TRACE(c.target);
    http::Request req = Get(c.target);
    http::Response res = h(req);
    bool profile = std::string_view(c.target) == "/debug/pprof/heap";
    EXPECT_EQ(res.status, profile && !Available() ? 501 : c.status) << res.body;
    if (profile && Available()) {
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/octet-stream");
    }
  }
}

// One CPU profile at a time; the one running ends early, with what it has,
// when its client goes away.
TEST(HandlerTest, OneCPUProfileAtATimeEndingWithItsClient) {
  if (!Available()) GTEST_SKIP() << "built without gperftools";
  http::Handler h = Handler();
  auto [ctx, cancel] = WithCancel(Context::Background());
  http::Response first;
  std::thread t([&, ctx = ctx] {
    http::Request req = Get("/debug/pprof/profile?seconds=600", ctx);
    first = h(req);
  });
  while (!CPUProfileInProgress()) std::this_thread::yield();
  http::Request second = Get("/debug/pprof/profile?seconds=1");
  http::Response busy = h(second);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "Could not enable CPU profiling: CPU profiling already in use\n");
  cancel();
  t.join();
  ExpectCPUProfile(first);
  EXPECT_FALSE(CPUProfileInProgress());
}

TEST(ListenerTest, ServesTheProfilesOnItsAddress) {
  auto l = Listener::Start("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->Address().rfind("127.0.0.1:", 0), 0u) << (*l)->Address();
  http::Client client;
  http::Request req;
  req.method = "GET";
  req.target = "http://" + (*l)->Address() + "/debug/pprof/profile?seconds=1";
  auto res = client.Do(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  if (Available()) {
    ExpectCPUProfile(*res);
  } else {
    EXPECT_EQ(res->status, 501);
  }
  client.CloseIdleConnections();
}

}  // namespace
}  // namespace korvalin::pprof
