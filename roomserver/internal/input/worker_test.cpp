#include "roomserver/internal/input/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvalin::roomserver::input {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: reached only when a task was lost.
constexpr auto kHang = seconds(60);

inputWorker::Options Idle(Clock::duration d, std::function<void()> onIdle = nullptr) {
  inputWorker::Options o;
  o.idleTimeout = d;
  o.onIdle = std::move(onIdle);
  return o;
}

std::unique_ptr<inputTask> Task(WaitGroup* wg, std::string sendAs) {
  auto t = std::make_unique<inputTask>();
  t->wg = wg;
  t->event.SendAsServer = std::move(sendAs);
  return t;
}

// A handler that records the order and checks that it never runs twice at
// once.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  inputWorker::Handler Handler() {
    return [this](inputTask& t) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mu);
        seen.push_back(t.event.SendAsServer);
      }
      if (t.event.SendAsServer == "fail") t.err = NewError("refused");
      inside.fetch_sub(1);
    };
  }
};

TEST(InputWorkerTest, ProcessesInSubmitOrderWithOutcomes) {
  Recorder rec;
  auto w = inputWorker::New(rec.Handler(), Idle(seconds(30)));
  WaitGroup wg;
  std::vector<std::unique_ptr<inputTask>> tasks;
  for (std::string name : {"a", "fail", "c", "d"}) tasks.push_back(Task(&wg, name));
  wg.Add(static_cast<int>(tasks.size()));
  for (auto& t : tasks) w->Submit(t.get());
  ASSERT_TRUE(wg.WaitFor(kHang));
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"a", "fail", "c", "d"}));
  EXPECT_FALSE(tasks[0]->err);
  EXPECT_EQ(tasks[1]->err.Message(), "refused");
  EXPECT_FALSE(rec.overlapped);
  EXPECT_EQ(w->Starts(), 1);
}

TEST(InputWorkerTest, StopsWhenIdleAndRestartsOnTheSameRecord) {
  Recorder rec;
  auto w = inputWorker::New(rec.Handler(), Idle(milliseconds(1)));
  for (int round = 1; round <= 3; ++round) {
    WaitGroup wg;
    auto t = Task(&wg, "r" + std::to_string(round));
    wg.Add(1);
    w->Submit(t.get());
    ASSERT_TRUE(wg.WaitFor(kHang));
    w->WaitStopped();
    EXPECT_FALSE(w->Running());
    EXPECT_EQ(w->Starts(), round);
  }
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST(InputWorkerTest, TaskSubmittedAsTheLoopGivesUpIsProcessed) {
  // The submission lands after the idle time ran out but while the loop
  // still holds its flag, so the submitter does not start a loop.
  Recorder rec;
  WaitGroup lateWG;
  auto late = Task(&lateWG, "late");
  std::shared_ptr<inputWorker> w;
  std::atomic<int> idles{0};
  w = inputWorker::New(rec.Handler(), Idle(milliseconds(1), [&] {
                         if (idles.fetch_add(1) == 0) w->Submit(late.get());
                       }));
  lateWG.Add(1);
  WaitGroup wg;
  auto first = Task(&wg, "first");
  wg.Add(1);
  w->Submit(first.get());
  ASSERT_TRUE(wg.WaitFor(kHang));
  ASSERT_TRUE(lateWG.WaitFor(kHang)) << "the late task was left in the queue";
  w->WaitStopped();
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"first", "late"}));
  // The ending loop took its flag back instead of a new loop starting.
  EXPECT_EQ(w->Starts(), 1);
  EXPECT_FALSE(rec.overlapped);
}

TEST(InputWorkerTest, StressAroundTheIdleBoundary) {
  // Every idle time-out opens a gate that releases the submitters at once,
  // and the loop dawdles a random moment before giving up its flag, so the
  // submissions land before, between and after the steps of its ending.
  constexpr int kSubmitters = 4;
  constexpr int kRounds = 300;
  Recorder rec;
  std::mutex gateMu;
  std::condition_variable gateCV;
  int64_t generation = 0;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dawdle(0, 2000);
  auto w = inputWorker::New(rec.Handler(), Idle(microseconds(100), [&] {
                              {
                                std::lock_guard lock(gateMu);
                                ++generation;
                              }
                              gateCV.notify_all();
                              std::atomic<int> spin{0};
                              for (int n = dawdle(rng); spin.fetch_add(1, std::memory_order_relaxed) < n;) {
                              }
                            }));
  std::atomic<int> hung{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int r = 0; r < kRounds; ++r) {
        int64_t seen;
        {
          std::lock_guard lock(gateMu);
          seen = generation;
        }
        WaitGroup wg;
        auto t = Task(&wg, std::to_string(s) + "/" + std::to_string(r));
        wg.Add(1);
        w->Submit(t.get());
        if (!wg.WaitFor(kHang)) {
          ++hung;
          t.release();  // still queued: keep it alive
          return;
        }
        // The loop that took this task times out later and opens the gate.
        std::unique_lock lock(gateMu);
        if (!gateCV.wait_for(lock, kHang, [&] { return generation != seen; })) {
          ++hung;
          return;
        }
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_EQ(hung.load(), 0);
  w->WaitStopped();
  EXPECT_FALSE(rec.overlapped);
  ASSERT_EQ(rec.seen.size(), static_cast<size_t>(kSubmitters * kRounds));
  // Each submitter's tasks come out in its order.
  std::vector<int> last(kSubmitters, -1);
  for (const std::string& id : rec.seen) {
    int s = std::stoi(id.substr(0, id.find('/')));
    int r = std::stoi(id.substr(id.find('/') + 1));
    EXPECT_EQ(r, last[s] + 1);
    last[s] = r;
  }
  std::cout << "loops started: " << w->Starts() << ", idle time-outs: " << generation << "\n";
}

}  // namespace
}  // namespace korvalin::roomserver::input
