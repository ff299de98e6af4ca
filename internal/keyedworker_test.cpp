#include "internal/keyedworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors.h"
#include "internal/testing/clock.h"

namespace korvalin::keyed {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: reached only when an item was lost.
constexpr auto kHang = seconds(60);

struct Item {
  WaitGroup* wg = nullptr;
  std::string name;
  Error err;
};

Options Idle(clocks::Duration d, std::function<void()> onIdle = nullptr) {
  Options o;
  o.idleTimeout = d;
  o.onIdle = std::move(onIdle);
  return o;
}

std::unique_ptr<Item> NewItem(WaitGroup* wg, std::string name) {
  auto t = std::make_unique<Item>();
  t->wg = wg;
  t->name = std::move(name);
  return t;
}

// A handler that records the order, checks that it never runs twice at
// once, and counts each item done.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  Worker<Item*>::Handler Handler() {
    return [this](Item*& t) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(mu);
        seen.push_back(t->name);
      }
      if (t->name == "fail") t->err = NewError("refused");
      inside.fetch_sub(1);
      if (t->wg) t->wg->Done();  // the submitter may free the item from here on
    };
  }
};

TEST(KeyedQueueTest, PopsInPushOrderAndEmptiesCleanly) {
  Queue<Item*> q(std::make_shared<Signal>());
  EXPECT_FALSE(q.pop());

  Item a, b, c;
  q.push(&a);
  q.push(&b);
  q.push(&c);
  EXPECT_EQ(q.count(), 3u);
  EXPECT_EQ(q.pop(), &a);
  EXPECT_EQ(q.pop(), &b);
  q.push(&a);
  EXPECT_EQ(q.pop(), &c);
  EXPECT_EQ(q.pop(), &a);
  EXPECT_EQ(q.count(), 0u);
  EXPECT_FALSE(q.pop());
}

TEST(KeyedQueueTest, SignalsCoalesceAndWaitNeverHidesAnItem) {
  clocks::Clock& clock = *clocks::System();
  auto notifs = std::make_shared<Signal>();
  Queue<Item*> q(notifs);
  Item a, b, c;
  q.push(&a);
  q.push(&b);
  q.push(&c);
  // Three pushes, one pending signal, and wait hands out the queue's own.
  EXPECT_TRUE(notifs->Pending());
  EXPECT_EQ(q.wait(), notifs);
  EXPECT_TRUE(notifs->RecvFor(clock, seconds(0)));
  EXPECT_FALSE(notifs->Pending());
  EXPECT_EQ(q.pop(), &a);

  // Two items remain with no signal pending: a fresh, already-ready one.
  auto ready = q.wait();
  EXPECT_NE(ready, notifs);
  EXPECT_TRUE(ready->RecvFor(clock, seconds(0)));
  EXPECT_TRUE(ready->RecvFor(clock, seconds(0)));
  EXPECT_FALSE(notifs->Pending());

  q.pop();
  q.pop();
  // Empty and nothing pending: the queue's signal, ready at the next push.
  auto idle = q.wait();
  EXPECT_EQ(idle, notifs);
  EXPECT_FALSE(idle->RecvFor(clock, milliseconds(1)));
  std::thread pusher([&] { q.push(&a); });
  EXPECT_TRUE(idle->RecvFor(clock, seconds(30)));
  pusher.join();
  EXPECT_EQ(q.pop(), &a);
}

TEST(KeyedSignalTest, ValueAndCloseAtTimeout) {
  clocks::Clock& clock = *clocks::System();
  Signal s;
  EXPECT_TRUE(s.TrySend());
  EXPECT_FALSE(s.TrySend());
  // A pending value wins over a time-out that has already run out.
  EXPECT_TRUE(s.RecvFor(clock, seconds(0)));
  EXPECT_FALSE(s.RecvFor(clock, seconds(0)));
  s.Close();
  EXPECT_TRUE(s.RecvFor(clock, seconds(0)));
  EXPECT_FALSE(s.TrySend());
}

TEST(KeyedWorkerTest, ProcessesInSubmitOrderWithOutcomes) {
  Recorder rec;
  auto w = Worker<Item*>::New(rec.Handler(), Idle(seconds(30)));
  WaitGroup wg;
  std::vector<std::unique_ptr<Item>> items;
  for (std::string name : {"a", "fail", "c", "d"}) items.push_back(NewItem(&wg, name));
  wg.Add(static_cast<int>(items.size()));
  for (auto& t : items) w->Submit(t.get());
  ASSERT_TRUE(wg.WaitFor(kHang));
  EXPECT_EQ(rec.seen, (std::vector<std::string>{"a", "fail", "c", "d"}));
  EXPECT_FALSE(items[0]->err);
  EXPECT_EQ(items[1]->err.Message(), "refused");
  EXPECT_FALSE(rec.overlapped);
  EXPECT_EQ(w->Starts(), 1);
}

TEST(KeyedWorkerTest, StopsWhenIdleAndRestartsOnTheSameRecord) {
  // Zero: the task ends as soon as its queue is empty.
  for (clocks::Duration idle : {clocks::Duration(milliseconds(1)), clocks::Duration::zero()}) {
    SCOPED_TRACE(idle.count());
    Recorder rec;
    auto w = Worker<Item*>::New(rec.Handler(), Idle(idle));
    for (int round = 1; round <= 3; ++round) {
      WaitGroup wg;
      auto t = NewItem(&wg, "r" + std::to_string(round));
      wg.Add(1);
      w->Submit(t.get());
      ASSERT_TRUE(wg.WaitFor(kHang));
      w->WaitStopped();
      EXPECT_FALSE(w->Running());
      EXPECT_EQ(w->Starts(), round);
    }
    EXPECT_EQ(rec.seen, (std::vector<std::string>{"r1", "r2", "r3"}));
  }
}

TEST(KeyedWorkerTest, IdleTimeRunsOnTheGivenClock) {
  auto clock = std::make_shared<clocks::testing::FakeClock>();
  Recorder rec;
  Options o = Idle(seconds(5));
  o.clock = clock;
  auto w = Worker<Item*>::New(rec.Handler(), o);
  WaitGroup wg;
  auto t = NewItem(&wg, "a");
  wg.Add(1);
  w->Submit(t.get());
  ASSERT_TRUE(wg.WaitFor(kHang));
  // The task now waits out its idle time; just short of it, it stays.
  clock->AwaitWaiters(seconds(5));
  clock->Advance(seconds(5) - milliseconds(1));
  EXPECT_TRUE(w->Running());
  clock->Advance(milliseconds(1));
  w->WaitStopped();
  EXPECT_FALSE(w->Running());
  EXPECT_EQ(w->Starts(), 1);
}

TEST(KeyedWorkerTest, ItemSubmittedAsTheTaskGivesUpIsProcessed) {
  // The submission lands after the idle time ran out but while the task
  // still holds its flag, so the submitter does not start a task.
  for (clocks::Duration idle : {clocks::Duration(milliseconds(1)), clocks::Duration::zero()}) {
    SCOPED_TRACE(idle.count());
    Recorder rec;
    WaitGroup lateWG;
    auto late = NewItem(&lateWG, "late");
    std::shared_ptr<Worker<Item*>> w;
    std::atomic<int> idles{0};
    w = Worker<Item*>::New(rec.Handler(), Idle(idle, [&] {
                             if (idles.fetch_add(1) == 0) w->Submit(late.get());
                           }));
    lateWG.Add(1);
    WaitGroup wg;
    auto first = NewItem(&wg, "first");
    wg.Add(1);
    w->Submit(first.get());
    ASSERT_TRUE(wg.WaitFor(kHang));
    ASSERT_TRUE(lateWG.WaitFor(kHang)) << "the late item was left in the queue";
    w->WaitStopped();
    EXPECT_EQ(rec.seen, (std::vector<std::string>{"first", "late"}));
    // The ending task took its flag back instead of a new task starting.
    EXPECT_EQ(w->Starts(), 1);
    EXPECT_FALSE(rec.overlapped);
  }
}

TEST(KeyedWorkerTest, StressAroundTheIdleBoundary) {
  // Every idle time-out opens a gate that releases the submitters at once,
  // and the task dawdles a random moment before giving up its flag, so the
  // submissions land before, between and after the steps of its ending.
  constexpr int kSubmitters = 4;
  constexpr int kRounds = 300;
  Recorder rec;
  std::mutex gateMu;
  std::condition_variable gateCV;
  int64_t generation = 0;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> dawdle(0, 2000);
  auto w = Worker<Item*>::New(rec.Handler(), Idle(microseconds(100), [&] {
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
        auto t = NewItem(&wg, std::to_string(s) + "/" + std::to_string(r));
        wg.Add(1);
        w->Submit(t.get());
        if (!wg.WaitFor(kHang)) {
          ++hung;
          t.release();  // still queued: keep it alive
          return;
        }
        // The task that took this item times out later and opens the gate.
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
  // Each submitter's items come out in its order.
  std::vector<int> last(kSubmitters, -1);
  for (const std::string& id : rec.seen) {
    int s = std::stoi(id.substr(0, id.find('/')));
    int r = std::stoi(id.substr(id.find('/') + 1));
    EXPECT_EQ(r, last[s] + 1);
    last[s] = r;
  }
  std::cout << "tasks started: " << w->Starts() << ", idle time-outs: " << generation << "\n";
}

TEST(KeyedWorkerTest, OneTaskPerKeyAndKeysSideBySide) {
  // Key "a" is held inside its handler until key "b" has been processed:
  // this finishes only if the keys run on tasks of their own.
  std::mutex mu;
  std::condition_variable cv;
  bool bDone = false;
  std::map<std::string, std::vector<std::string>> seen;
  std::map<std::string, int> inside;
  bool overlapped = false;
  KeyedWorker<std::pair<std::string, WaitGroup*>> workers(
      [&](std::pair<std::string, WaitGroup*>& item) {
        const std::string key = item.first.substr(0, 1);
        std::unique_lock lock(mu);
        if (inside[key]++ != 0) overlapped = true;
        seen[key].push_back(item.first);
        if (item.first == "a1") cv.wait_for(lock, kHang, [&] { return bDone; });
        if (item.first == "b3") bDone = true;
        cv.notify_all();
        --inside[key];
        lock.unlock();
        item.second->Done();
      },
      Idle(milliseconds(1)));
  EXPECT_EQ(workers.Find("a"), nullptr);
  WaitGroup wg;
  wg.Add(6);
  for (std::string name : {"a1", "b1", "a2", "b2", "a3", "b3"}) workers.Submit(name.substr(0, 1), {name, &wg});
  ASSERT_TRUE(wg.WaitFor(kHang));
  EXPECT_TRUE(bDone);
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(seen["a"], (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(seen["b"], (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_EQ(workers.Keys(), 2u);
  auto a = workers.Find("a");
  ASSERT_NE(a, nullptr);
  a->WaitStopped();
  workers.Find("b")->WaitStopped();
  // An idle key keeps its record: the next item restarts the same worker.
  wg.Add(1);
  workers.Submit("a", {"a4", &wg});
  ASSERT_TRUE(wg.WaitFor(kHang));
  EXPECT_EQ(workers.Find("a"), a);
  a->WaitStopped();
  EXPECT_EQ(a->Starts(), 2);
  EXPECT_EQ(workers.Keys(), 2u);
}

}  // namespace
}  // namespace korvalin::keyed
