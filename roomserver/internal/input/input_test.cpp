/*
 * Exercises the Inputer with real worker threads, a fake database that only selects the queue
 * keys, and processor functions that record what they are given. Where a test depends on what is
 * queued, it holds the processor on a condition variable, fills the queue and then lets go.
 * Results are read after InputRoomEvents has returned, since its wait orders the workers' writes
 * before the reads. The gauge registry, the hooks and the error reporting are process-wide, so
 * tests share them.
 */
#include "roomserver/internal/input/input.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hollowmere/auth.h"
#include "hollowmere/auth_fixture_test.h"
#include "internal/hooks/hooks.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "internal/sentry/sentry.h"
#include "roomserver/internal/input/fakedb_test.h"

namespace korvalin::roomserver::input {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: reached only when an event was lost.
constexpr auto kHang = seconds(60);

// Builds a new event without full state, the kind that may be batched. Tests that need an outlier
// or full state change the returned value.
api::InputRoomEvent Input(const std::string& id, const std::string& room) {
  hollowmere::testing::EventFields f;
  f.id = id;
  f.type = "m.room.message";
  f.sender = "@u:a";
  f.room = room;
  api::InputRoomEvent in;
  in.Kind = api::KindNew;
  in.Event = hollowmere::testing::MakeEvent("7", f).Headered("7");
  return in;
}

// Keeps the order of the list, which the tests compare with the order of processing.
api::InputRoomEventsRequest Batch(const std::vector<std::pair<std::string, std::string>>& idsAndRooms) {
  api::InputRoomEventsRequest req;
  for (const auto& [id, room] : idsAndRooms) req.InputRoomEvents.push_back(Input(id, room));
  return req;
}

// A stand-in for the room event processor: records the order, refuses
// overlapping calls, and answers with the outcome set for an event ID.
struct FakeProcessor {
  // Guards seen and the lookup in outcomes. Tests fill outcomes before they submit, so that write
  // needs no lock.
  std::mutex mu;
  std::vector<std::string> seen;
  std::map<std::string, Error> outcomes;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> sawCancelled{false};

  // The function keeps a pointer to this object, so the processor has to outlive the workers that
  // call it.
  Inputer::ProcessRoomEventFunc Func() {
    return [this](Context ctx, const api::InputRoomEvent& in) {
      // fetch_add returns the count before the call: 0 for a lone caller, 1 or more when another
      // call is still inside. The flag is never cleared, so one overlap is enough to fail a later
      // check.
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (ctx.Done()) sawCancelled = true;
      Error out;
      {
        std::lock_guard lock(mu);
        const std::string& id = in.Event->EventRef().EventID();
        seen.push_back(id);
        if (auto it = outcomes.find(id); it != outcomes.end()) out = it->second;
      }
      inside.fetch_sub(1);
      return out;
    };
  }
  // Returns a copy made under the lock, so a test can look at it while workers are still
  // appending.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct InputerFixture {
  // The default idle time of 30 seconds keeps workers from timing out in the middle of an ordinary
  // test; tests about stopping pass a short one.
  explicit InputerFixture(bool concurrent, Clock::duration idle = seconds(30)) : db(concurrent) {
    r.DB = &db;
    r.ProcessRoomEvent = proc.Func();
    r.Opts.IdlePeriod = idle;
  }
  // Members are destroyed in reverse order, so r and its workers go before the processor and the
  // database they point to. Keep r last.
  testing::FakeDatabase db;
  FakeProcessor proc;
  Inputer r;
};

// Reads the gauge through the registry, as a scrape would. A room without a series also gives 0,
// so a zero alone does not prove that the gauge was ever raised.
double Backpressure(const std::string& roomID) {
  for (const auto& family : metrics::DefaultRegistry().Collect()) {
    if (family.name != "korvalin_roomserver_input_backpressure") continue;
    for (const auto& m : family.metric) {
      for (const auto& l : m.label) {
        if (l.name == "room_id" && l.value == roomID) return m.gauge.value;
      }
    }
  }
  return 0;
}

TEST(InputRoomEventsTest, OutliersOfOneRoomInARowGoOverAsOneRun) {
  // The single global worker makes the order of calls across both rooms predictable.
  InputerFixture f(false);
  std::mutex mu;
  std::vector<std::string> calls;
  f.r.ProcessOutliers = [&](Context, const std::vector<const api::InputRoomEvent*>& events) {
    std::vector<Error> out;
    std::string call = "run";
    for (const auto* in : events) {
      const std::string id = in->Event->EventRef().EventID();
      call += " " + id;
      // Only the second member of a run fails, which shows that outcomes are matched by position
      // and that the search for the first failure looks inside runs.
      out.push_back(id == "$b" ? NewError("b failed") : Error());
    }
    std::lock_guard lock(mu);
    calls.push_back(call);
    return out;
  };
  struct Ev {
    const char* id;
    const char* room;
    bool outlier;
  };
  // Seven events become five submissions: {a, b}, c, d, {e, f} and g. c is not an outlier and
  // splits the first room's outliers, and the change of room closes the run before e and after f.
  const std::vector<Ev> evs = {{"$a", "!r1:a", true}, {"$b", "!r1:a", true}, {"$c", "!r1:a", false},
                               {"$d", "!r1:a", true}, {"$e", "!r2:a", true}, {"$f", "!r2:a", true},
                               {"$g", "!r1:a", true}};
  api::InputRoomEventsRequest req;
  for (const Ev& e : evs) {
    req.InputRoomEvents.push_back(Input(e.id, e.room));
    if (e.outlier) req.InputRoomEvents.back().Kind = api::KindOutlier;
  }
  api::InputRoomEventsResponse res;
  f.r.InputRoomEvents(Context::Background(), req, res);
  // Alone, an outlier goes as any event.
  EXPECT_EQ(calls, (std::vector<std::string>{"run $a $b", "run $e $f"}));
  // Runs of one take the ordinary path even though ProcessOutliers is set.
  EXPECT_EQ(f.proc.Seen(), (std::vector<std::string>{"$c", "$d", "$g"}));
  EXPECT_EQ(res.ErrMsg, "b failed");
  EXPECT_EQ(Backpressure("!r1:a"), 0);
  EXPECT_EQ(Backpressure("!r2:a"), 0);
}

// New events of a room queued while its worker is busy go in together, up
// to the bound; any other kind, or one with the full state, goes alone and
// ends the batch before it.
TEST(InputRoomEventsTest, NewEventsQueuedTogetherGoAsOneBatch) {
  InputerFixture f(true);
  // A small bound lets four batchable events in a row show both a full batch and a leftover.
  f.r.Opts.MaxNewEventsPerBatch = 3;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> calls;
  // Taken before ProcessRoomEvent is replaced, so the wrapper below can pass events on to the
  // recording processor.
  auto single = f.proc.Func();
  f.r.ProcessRoomEvent = [&](Context ctx, const api::InputRoomEvent& in) {
    if (in.Event->EventRef().EventID() == "$first") {
      std::unique_lock lock(mu);
      calls.push_back("one $first");
      cv.notify_all();
      // Holds the worker inside its first event so that the queue can fill behind it. The wait
      // releases mu, which the test thread needs to read calls and set release.
      cv.wait(lock, [&] { return release; });
      return Error();
    }
    {
      std::lock_guard lock(mu);
      calls.push_back("one " + in.Event->EventRef().EventID());
    }
    return single(ctx, in);
  };
  f.r.ProcessNewEvents = [&](Context, const std::vector<const api::InputRoomEvent*>& events) {
    std::vector<Error> out;
    std::string call = "batch";
    for (const auto* in : events) {
      const std::string id = in->Event->EventRef().EventID();
      call += " " + id;
      // A failure in the middle of a batch must come back as the error of that event's request.
      out.push_back(id == "$e" ? NewError("e failed") : Error());
    }
    std::lock_guard lock(mu);
    calls.push_back(call);
    return out;
  };

  std::thread first([&] {
    api::InputRoomEventsResponse res;
    f.r.InputRoomEvents(Context::Background(), Batch({{"$first", "!r1:a"}}), res);
    EXPECT_EQ(res.ErrMsg, "");
  });
  {
    // Once calls has an entry, the worker has already looked for events to batch with $first and
    // found none, so the events submitted next cannot join it.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHang, [&] { return !calls.empty(); }));
  }
  api::InputRoomEventsRequest req = Batch({{"$b", "!r1:a"},
                                           {"$c", "!r1:a"},
                                           {"$o", "!r1:a"},
                                           {"$d", "!r1:a"},
                                           {"$e", "!r1:a"},
                                           {"$f", "!r1:a"},
                                           {"$h", "!r1:a"},
                                           {"$g", "!r1:a"}});
  // Index 2 is $o and index 7 is $g. ProcessOutliers is unset, so the outlier is queued as a task
  // of its own and the request makes eight queue entries.
  req.InputRoomEvents[2].Kind = api::KindOutlier;
  req.InputRoomEvents[7].HasState = true;
  api::InputRoomEventsResponse res;
  std::thread second([&] { f.r.InputRoomEvents(Context::Background(), req, res); });
  // The worker exists by now because $first was submitted under the same room key.
  auto worker = f.r.Worker("!r1:a");
  ASSERT_TRUE(worker);
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  // The batches depend on what is waiting when the worker looks, so all eight tasks must be queued
  // before it is released.
  while (worker->Queued() < req.InputRoomEvents.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(worker->Queued(), req.InputRoomEvents.size());
  {
    // Changing the flag under mu means the worker cannot check it and fall asleep between the
    // change and the notification.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  // $o stops the batch after $c, the bound of 3 stops the next one after $f, and $h stays alone
  // because $g carries full state.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"one $first", "batch $b $c", "one $o", "batch $d $e $f", "one $h", "one $g"}));
  EXPECT_EQ(res.ErrMsg, "e failed");
  EXPECT_EQ(Backpressure("!r1:a"), 0);
}

TEST(InputRoomEventsTest, OrderPerRoomKey) {
  struct Case {
    const char* name;
    bool concurrent;
    std::vector<std::pair<std::string, std::string>> batch;
    std::vector<std::string> workerKeys;
  };
  const std::vector<Case> cases = {
      {"same room, per-room keys", true, {{"$a", "!r1:a"}, {"$b", "!r1:a"}, {"$c", "!r1:a"}}, {"!r1:a"}},
      {"two rooms, one global key",
       false,
       {{"$a", "!r1:a"}, {"$b", "!r2:a"}, {"$c", "!r1:a"}, {"$d", "!r2:a"}},
       {kGlobalRoomKey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputerFixture f(c.concurrent);
    api::InputRoomEventsResponse res;
    f.r.InputRoomEvents(Context::Background(), Batch(c.batch), res);
    std::vector<std::string> want;
    for (const auto& [id, room] : c.batch) want.push_back(id);
    EXPECT_EQ(f.proc.Seen(), want);
    EXPECT_FALSE(f.proc.overlapped);
    EXPECT_TRUE(res.ErrMsg.empty());
    for (const std::string& key : c.workerKeys) EXPECT_NE(f.r.Worker(key), nullptr) << key;
    // The key of the other mode must have no worker: the global key when rooms have their own, and
    // the room's ID when all share one.
    EXPECT_EQ(f.r.Worker(c.concurrent ? kGlobalRoomKey : "!r1:a"), nullptr);
  }
}

TEST(InputRoomEventsTest, DifferentRoomsRunInParallelWithPerRoomKeys) {
  // The first room's event waits until the second room's event has run,
  // which only a second worker can do.
  InputerFixture f(true);
  std::mutex mu;
  std::condition_variable cv;
  bool secondDone = false;
  f.r.ProcessRoomEvent = [&](Context, const api::InputRoomEvent& in) {
    std::unique_lock lock(mu);
    // Both events use the same mutex, but the wait of the first room gives it up, so the second
    // room's event can enter and set the flag.
    if (in.Event->EventRef().RoomID() == "!r2:a") {
      secondDone = true;
      cv.notify_all();
      return Error();
    }
    // With a single worker $b would stay queued behind $a, and this wait would run out after kHang
    // and report the error instead of blocking for good.
    if (!cv.wait_for(lock, kHang, [&] { return secondDone; })) return NewError("rooms were serialised");
    return Error();
  };
  api::InputRoomEventsResponse res;
  f.r.InputRoomEvents(Context::Background(), Batch({{"$a", "!r1:a"}, {"$b", "!r2:a"}}), res);
  EXPECT_EQ(res.ErrMsg, "");
}

TEST(InputRoomEventsTest, FirstFailureInRequestOrderIsReported) {
  struct Case {
    const char* name;
    std::map<std::string, Error> outcomes;
    std::string wantMsg;
    bool wantNotAllowed;
  };
  // One value is reused in several cases, plain and wrapped, so the cases differ only in position
  // and wrapping.
  const Error refused = hollowmere::MakeNotAllowed("sender not in room");
  const std::vector<Case> cases = {
      {"none failed", {}, "", false},
      {"second refused, third broken",
       {{"$b", refused}, {"$c", NewError("r.DB.StoreEvent: disk full")}},
       "eventauth: sender not in room",
       true},
      {"second broken, third refused",
       {{"$b", NewError("r.DB.StoreEvent: disk full")}, {"$c", refused}},
       "r.DB.StoreEvent: disk full",
       false},
      {"a wrapped refusal is not a refusal",
       {{"$a", Errorf("r.checkAuth: {}", refused)}},
       "r.checkAuth: eventauth: sender not in room",
       false},
  };
  // Each case gets a new fixture, because the processor keeps its list of seen events.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputerFixture f(false);
    f.proc.outcomes = c.outcomes;
    api::InputRoomEventsResponse res;
    f.r.InputRoomEvents(Context::Background(), Batch({{"$a", "!r:a"}, {"$b", "!r:a"}, {"$c", "!r:a"}}), res);
    // A failure stops neither the worker nor the rest of the batch.
    EXPECT_EQ(f.proc.Seen(), (std::vector<std::string>{"$a", "$b", "$c"}));
    // Message and flag have to come from the same failure: when $b is broken and $c refused,
    // NotAllowed stays false although a refusal exists in the batch.
    EXPECT_EQ(res.ErrMsg, c.wantMsg);
    EXPECT_EQ(res.NotAllowed, c.wantNotAllowed);
  }
}

TEST(InputRoomEventsTest, APanicFailsOnlyItsEvent) {
  InputerFixture f(false);
  // A copy of the original function; capturing f.r.ProcessRoomEvent itself would make the wrapper
  // call itself.
  auto inner = f.r.ProcessRoomEvent;
  f.r.ProcessRoomEvent = [&](Context ctx, const api::InputRoomEvent& in) {
    // Panic throws, and the exception leaves the processor before inner runs, which is why $b is
    // missing from the seen list.
    if (in.Event->EventRef().EventID() == "$b") Log().Panic("Corrupt DB: missing state block");
    return inner(ctx, in);
  };
  api::InputRoomEventsResponse res;
  f.r.InputRoomEvents(Context::Background(), Batch({{"$a", "!r:a"}, {"$b", "!r:a"}, {"$c", "!r:a"}}), res);
  // $c was queued behind the failing event, so its presence shows that the worker carried on.
  EXPECT_EQ(f.proc.Seen(), (std::vector<std::string>{"$a", "$c"}));
  EXPECT_EQ(res.ErrMsg, "roomserver: processing the event failed: Corrupt DB: missing state block");
  EXPECT_FALSE(res.NotAllowed);
}

TEST(InputRoomEventsTest, EmptyRequestReturnsAtOnce) {
  InputerFixture f(true);
  api::InputRoomEventsResponse res;
  f.r.InputRoomEvents(Context::Background(), api::InputRoomEventsRequest{}, res);
  // An early return must leave the response at its defaults, which read as success.
  EXPECT_TRUE(res.ErrMsg.empty());
  EXPECT_FALSE(res.NotAllowed);
  EXPECT_TRUE(f.proc.Seen().empty());
  EXPECT_EQ(f.r.Worker(kGlobalRoomKey), nullptr);
}

TEST(InputRoomEventsTest, ProcessingOutlivesTheCallersContext) {
  InputerFixture f(false);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so any use of the caller's context in processing would be noticed
  // on the first event.
  cancel();
  api::InputRoomEventsResponse res;
  f.r.InputRoomEvents(ctx, Batch({{"$a", "!r:a"}, {"$b", "!r:a"}}), res);
  EXPECT_EQ(f.proc.Seen(), (std::vector<std::string>{"$a", "$b"}));
  EXPECT_FALSE(f.proc.sawCancelled);
}

TEST(InputRoomEventsTest, WorkerStopsWhenIdleAndRestartsOnTheSameRecord) {
  // One millisecond of idle time makes the worker loop end soon after each round.
  InputerFixture f(true, milliseconds(1));
  std::shared_ptr<inputWorker> first;
  for (int round = 1; round <= 3; ++round) {
    api::InputRoomEventsResponse res;
    f.r.InputRoomEvents(Context::Background(), Batch({{"$e" + std::to_string(round), "!idle:a"}}), res);
    auto w = f.r.Worker("!idle:a");
    ASSERT_NE(w, nullptr);
    if (!first) first = w;
    EXPECT_EQ(w, first);
    // Without this wait the next round could reach a loop that is still running, and the number of
    // starts would fall behind the round number.
    w->WaitStopped();
    EXPECT_FALSE(w->Running());
    EXPECT_EQ(w->Starts(), round);
  }
}

TEST(InputRoomEventsTest, BackpressureCountsQueuedEventsAndReturnsToZero) {
  InputerFixture f(true);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  // ProcessNewEvents is unset, so the worker takes one event per call and two of the three stay in
  // the queue while the first is held.
  f.r.ProcessRoomEvent = [&](Context, const api::InputRoomEvent&) {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // The limit lets the worker finish even if a failed assertion keeps release from being set.
    cv.wait_for(lock, kHang, [&] { return release; });
    return Error();
  };
  // A room name used by no other test keeps their counts out of this series in the shared
  // registry.
  const std::string room = "!gauge:a";
  std::thread caller([&] {
    api::InputRoomEventsResponse res;
    f.r.InputRoomEvents(Context::Background(), Batch({{"$1", room}, {"$2", room}, {"$3", room}}), res);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHang, [&] { return started; }));
  }
  // The first event is taken; the others wait. Submission may still be
  // finishing, so wait for the count to settle before reading it.
  for (int i = 0; i < 100000 && Backpressure(room) != 2; ++i) std::this_thread::yield();
  // Three events were raised and the one inside the processor has been lowered: 3 - 1 = 2.
  EXPECT_EQ(Backpressure(room), 2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  caller.join();
  EXPECT_EQ(Backpressure(room), 0);
}

TEST(InputRoomEventsTest, HooksAndErrorReports) {
  struct Reports : sentry::Transport {
    std::mutex mu;
    std::vector<std::string> exceptions;
    void Send(const sentry::Event& e) override {
      std::lock_guard lock(mu);
      exceptions.push_back(e.exception);
    }
    bool Flush(std::chrono::milliseconds) override { return true; }
  };
  auto reports = std::make_shared<Reports>();
  sentry::Init({.enabled = true, .environment = "", .transport = reports});

  // Static, because nothing here detaches the hooks: they can still run in later tests, after this
  // function's locals are gone.
  static std::mutex hookMu;
  static std::vector<std::string> hookLog;
  hooks::Enable();
  for (const char* kind : {hooks::KindNewEventReceived, hooks::KindNewEventPersisted}) {
    hooks::Attach(kind, [kind = std::string(kind)](const std::any& v) {
      // The pointer form of any_cast gives null for another type instead of throwing, so a wrong
      // payload appears in the log as "?".
      const auto* ev = std::any_cast<hollowmere::HeaderedEvent>(&v);
      std::lock_guard lock(hookMu);
      hookLog.push_back(kind + " " + (ev ? ev->EventRef().EventID() : "?"));
    });
  }

  InputerFixture f(false);
  f.proc.outcomes["$bad"] = NewError("r.DB.StoreEvent: disk full");
  api::InputRoomEventsResponse res;
  f.r.InputRoomEvents(Context::Background(), Batch({{"$good", "!h:a"}, {"$bad", "!h:a"}}), res);
  sentry::Init({});

  std::lock_guard lock(hookMu);
  // The failed event is announced as received but not as persisted. The shared worker handles
  // $good completely before $bad, so the order is fixed.
  EXPECT_EQ(hookLog, (std::vector<std::string>{"new_event_received $good", "new_event_persisted $good",
                                               "new_event_received $bad"}));
  EXPECT_EQ(reports->exceptions, (std::vector<std::string>{"r.DB.StoreEvent: disk full"}));
}

TEST(InputRoomEventsTest, StressAroundTheIdleBoundary) {
  // Callers submit batches over a few rooms sharing a worker that times out
  // after 100 µs; every time-out releases the callers at once and the loop
  // dawdles before giving up its flag, so submissions land in every step
  // of a worker's ending. No caller may be left waiting.
  constexpr int kCallers = 4;
  constexpr int kRounds = 150;
  std::mutex gateMu;
  std::condition_variable gateCV;
  int64_t generation = 0;
  // The fixed seed repeats the same sequence of pause lengths, though thread timing still varies
  // between runs.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> dawdle(0, 2000);
  // Left alive on a hang so that stuck callers do not touch freed memory.
  auto* f = new InputerFixture(false, microseconds(100));
  // Set before the first submission, because the Inputer copies the callback when it creates its
  // workers.
  f->r.Opts.OnIdle = [&] {
    {
      std::lock_guard lock(gateMu);
      // Counts idle time-outs. Callers compare it with an earlier reading, so a time-out that
      // happens before they start to wait is not lost.
      ++generation;
    }
    gateCV.notify_all();
    std::atomic<int> spin{0};
    // Spins for 0 to 2000 steps without sleeping, which moves the end of the loop by small,
    // varying amounts against the callers' next submissions.
    for (int n = dawdle(rng); spin.fetch_add(1, std::memory_order_relaxed) < n;) {
    }
  };

  std::mutex doneMu;
  std::condition_variable doneCV;
  int done = 0;
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        int64_t seen;
        {
          std::lock_guard lock(gateMu);
          // Read before submitting. If it were read after the call, the time-out following this
          // batch might already be counted, and the caller could wait for one that never comes.
          seen = generation;
        }
        std::vector<std::pair<std::string, std::string>> batch;
        // Batches have 1, 2 and 3 events in turn. For caller 2 with three events the rooms are
        // (2+0)%3, (2+1)%3 and (2+2)%3, that is 2, 0 and 1.
        for (int i = 0; i <= r % 3; ++i) {
          batch.push_back({"$" + std::to_string(c) + "_" + std::to_string(r) + "_" + std::to_string(i),
                           "!room" + std::to_string((c + i) % 3) + ":a"});
        }
        api::InputRoomEventsResponse res;
        f->r.InputRoomEvents(Context::Background(), Batch(batch), res);
        if (!res.ErrMsg.empty()) ++failed;
        std::unique_lock lock(gateMu);
        // All waiting callers wake on the same time-out and submit together while the worker loop
        // is ending.
        gateCV.wait_for(lock, kHang, [&] { return generation != seen; });
      }
      std::lock_guard lock(doneMu);
      ++done;
      doneCV.notify_all();
    });
  }
  bool allReturned;
  {
    std::unique_lock lock(doneMu);
    // Twice kHang, since one lost wake-up can already hold a caller for a full kHang at the gate.
    allReturned = doneCV.wait_for(lock, kHang * 2, [&] { return done == kCallers; });
  }
  if (!allReturned) {
    ADD_FAILURE() << "a caller of InputRoomEvents hung";
    std::cerr << "events processed: " << f->proc.Seen().size() << "\n";
    // Joining would block on the stuck threads and destroying them unjoined would terminate the
    // program, so the process ends here without running destructors.
    std::_Exit(1);
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(f->proc.overlapped);
  size_t want = 0;
  // Three rounds add 1 + 2 + 3 = 6 events per caller; 150 rounds give 300, and four callers 1200.
  // Fewer means an event was lost, more that one ran twice.
  for (int r = 0; r < kRounds; ++r) want += kCallers * (r % 3 + 1);
  EXPECT_EQ(f->proc.Seen().size(), want);
  auto w = f->r.Worker(kGlobalRoomKey);
  // Waits for the last loop to end, so that OnIdle no longer uses the local mutex, counter and
  // generator when they go out of scope.
  w->WaitStopped();
  std::cout << "loops started: " << w->Starts() << ", idle time-outs: " << generation << "\n";
  delete f;
}

}  // namespace
}  // namespace korvalin::roomserver::input
