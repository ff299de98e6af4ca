/*
 * Tests where ContinualConsumer starts reading, when it stores an offset and how its loops end.
 * Tests of offsets publish to an in-memory broker; tests of shutdown and start failures use
 * TwoPartitionConsumer, whose queues they fill or close themselves. The loops run on tasks of
 * their own, so a test first waits on Seen, MemoryStorer or a gate and only then compares. What
 * handlers and loops touch after a test returns must outlive the fixture, which is why such
 * objects are made to last until the process exits.
 */
#include "internal/consumers/consumers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/log.h"
#include "tests/testutil/testutil.h"
#include "tolvane/testing/memory_database.h"
#include "tolvane/tolvane.h"

namespace korvalin::consumers {
namespace {

constexpr auto kWait = std::chrono::seconds(30);  // a safety net against hangs

// Offsets kept in memory; a test waits until an offset has been stored.
class MemoryStorer final : public PartitionStorer {
 public:
  Result<std::vector<PartitionOffset>> PartitionOffsets(Context, const std::string& topic) override {
    std::lock_guard<std::mutex> g(mu_);
    if (failReads) return NewError("offsets unreadable");
    std::vector<PartitionOffset> out;
    for (const auto& [p, o] : offsets_[topic]) out.push_back({p, o});
    return out;
  }
  Error SetPartitionOffset(Context, const std::string& topic, int32_t partition, int64_t offset) override {
    std::lock_guard<std::mutex> g(mu_);
    // A refused write changes no offset and wakes no waiter.
    if (failWrites) return NewError("database is locked");
    offsets_[topic][partition] = offset;
    cv_.notify_all();
    return {};
  }
  // Seeds an offset before a consumer starts; unlike SetPartitionOffset it wakes nobody.
  void Set(const std::string& topic, int32_t partition, int64_t offset) {
    std::lock_guard<std::mutex> g(mu_);
    offsets_[topic][partition] = offset;
  }
  // Looks at partition 0 only. The comparison is "at least", because the loop may have stored a
  // later offset before the waiter gets to look.
  bool WaitFor(const std::string& topic, int64_t offset) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      auto it = offsets_[topic].find(0);
      return it != offsets_[topic].end() && it->second >= offset;
    });
  }

  bool failReads = false;
  bool failWrites = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::map<int32_t, int64_t>> offsets_;
};

// Records the offsets a handler saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> offsets;
  void Add(int64_t o) {
    std::lock_guard<std::mutex> g(mu);
    offsets.push_back(o);
    cv.notify_all();
  }
  // Waits for n or more offsets; callers compare the whole list afterwards, so an extra record
  // still shows up there.
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, [&] { return offsets.size() >= n; });
  }
  std::vector<int64_t> Get() {
    std::lock_guard<std::mutex> g(mu);
    return offsets;
  }
};

class ContinualConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = tolvane::Tolvane::New(db);
    ASSERT_TRUE(t.ok());
    broker = *t;
  }
  void Publish(int n) {
    for (int i = 0; i < n; ++i) {
      ProducerRecord r;
      r.Topic = kTopic;
      r.Value = Bytes("v");
      ASSERT_TRUE(broker->SendMessage(r).ok());
    }
  }
  // Process stays null here, so no component is counted and no shutdown watcher is set up. Tests
  // of shutdown set it themselves before Start.
  ContinualConsumer Make(std::function<Error(const ConsumerRecord&)> handler) {
    ContinualConsumer c;
    c.ComponentName = "syncapi/roomserver";
    c.Topic = kTopic;
    c.Consumer = broker;
    c.PartitionStore = &storer;
    c.ProcessMessage = std::move(handler);
    return c;
  }
  std::function<Error(const ConsumerRecord&)> Record() {
    // Captures the long-lived Seen and not the fixture, since a loop may call the handler after
    // the fixture is gone.
    return [&seen = seen](const ConsumerRecord& r) {
      seen.Add(r.Offset);
      return Error();
    };
  }

  static constexpr const char* kTopic = "KorvalinOutputRoomEvent";
  std::shared_ptr<tolvane::testing::MemoryDatabase> db = std::make_shared<tolvane::testing::MemoryDatabase>();
  std::shared_ptr<tolvane::Tolvane> broker;
  // The loops may outlive a test by a record or two; what they use lives
  // as long as the process, as a component's store does.
  MemoryStorer& storer = testing::MakeUntilExit<MemoryStorer>();
  Seen& seen = testing::MakeUntilExit<Seen>();
};

TEST_F(ContinualConsumerTest, WithoutStoredOffsetsEveryRecordFromTheFirst) {
  Publish(3);
  auto c = Make(Record());
  auto stored = c.StartOffsets();
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->empty());
  // Published after the start, so the loop must also follow new records: 3 + 2 gives offsets 0 to
  // 4.
  Publish(2);
  ASSERT_TRUE(seen.WaitCount(5));
  EXPECT_EQ(seen.Get(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(storer.WaitFor(kTopic, 4));
}

TEST_F(ContinualConsumerTest, ResumesAfterTheStoredOffset) {
  // Offsets 0 to 44. With 41 stored, reading starts at 41 + 1 = 42 and three records remain.
  Publish(45);
  storer.Set(kTopic, 0, 41);
  auto c = Make(Record());
  auto stored = c.StartOffsets();
  ASSERT_TRUE(stored.ok());
  // The result holds the offset as stored, 41, not the 42 where reading starts.
  EXPECT_EQ(*stored, (std::vector<PartitionOffset>{{0, 41}}));
  ASSERT_TRUE(seen.WaitCount(3));
  EXPECT_EQ(seen.Get(), (std::vector<int64_t>{42, 43, 44}));
}

TEST_F(ContinualConsumerTest, HandlerErrorStillStoresTheOffset) {
  Publish(3);
  auto c = Make([&seen = seen](const ConsumerRecord& r) {
    seen.Add(r.Offset);
    // A failure on the middle record: offset 2 arrives only if the loop goes on after it.
    return r.Offset == 1 ? NewError("bad event") : Error();
  });
  // An empty Error converts to false, so this asserts that the start succeeded.
  ASSERT_FALSE(c.Start());
  ASSERT_TRUE(seen.WaitCount(3));
  EXPECT_EQ(seen.Get(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_TRUE(storer.WaitFor(kTopic, 2));
}

TEST_F(ContinualConsumerTest, ErrShutdownStoresTheOffsetAndStopsThePartition) {
  Publish(3);
  struct Called {
    std::mutex mu;
    std::condition_variable cv;
    bool called = false;
  };
  auto& st = testing::MakeUntilExit<Called>();
  auto c = Make([&seen = seen](const ConsumerRecord& r) {
    seen.Add(r.Offset);
    // The handler returns a copy of ErrShutdown, and the loop must still recognise it.
    return r.Offset == 1 ? ErrShutdown : Error();
  });
  c.ShutdownCallback = [&st] {
    std::lock_guard<std::mutex> g(st.mu);
    st.called = true;
    st.cv.notify_all();
  };
  ASSERT_FALSE(c.Start());
  {
    std::unique_lock<std::mutex> lock(st.mu);
    ASSERT_TRUE(st.cv.wait_for(lock, kWait, [&] { return st.called; }));
  }
  // The loop stores the offset before it calls ShutdownCallback, so 1 is already there and a
  // restart would begin at 2.
  EXPECT_TRUE(storer.WaitFor(kTopic, 1));
  // The loop has ended: later records reach nobody.
  Publish(1);
  EXPECT_EQ(seen.Get(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(ErrShutdown.Message(), "shutdown");
}

// A consumer with two partitions whose second partition cannot be opened.
class TwoPartitionConsumer final : public LogConsumer {
 public:
  class Partition final : public LogPartitionConsumer {
   public:
    void AsyncClose() override {}
    // Only counts the call and leaves messages open, so a loop waiting in Recv stays there. At
    // shutdown an idle partition is then reported finished by the watcher's call to Stop, not by
    // its loop.
    Error Close() override {
      std::lock_guard<std::mutex> g(mu);
      ++closed;
      cv.notify_all();
      return {};
    }
    bool WaitClosed() {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, kWait, [&] { return closed > 0; });
    }
    int Closed() {
      std::lock_guard<std::mutex> g(mu);
      return closed;
    }
    // Null is enough here, as the partition loop reads Messages alone.
    Channel<ConsumerError>* Errors() override { return nullptr; }
    int64_t HighWaterMarkOffset() override { return 0; }
    Channel<ConsumerRecordPtr>& Messages() override { return messages; }
    Channel<ConsumerRecordPtr> messages{1};
    std::mutex mu;
    std::condition_variable cv;
    int closed = 0;
  };
  Error Close() override { return {}; }
  Result<std::shared_ptr<LogPartitionConsumer>> ConsumePartition(const std::string&, int32_t p, int64_t) override {
    if (p == failPartition) return NewError("no leader for partition");
    // Kept so that tests can reach the queues. StartOffsets opens partitions in ascending order,
    // so with 0 and 1 listed, made[0] is partition 0.
    made.push_back(std::make_shared<Partition>());
    return std::shared_ptr<LogPartitionConsumer>(made.back());
  }
  std::map<std::string, std::map<int32_t, int64_t>> HighWaterMarks() override { return {}; }
  Result<std::vector<int32_t>> Partitions(const std::string&) override {
    if (failPartitions) return NewError("metadata unavailable");
    return std::vector<int32_t>{0, 1};
  }
  Result<std::vector<std::string>> Topics() override { return std::vector<std::string>{}; }

  // -1 matches no partition, so nothing fails unless a test sets it.
  int failPartition = -1;
  bool failPartitions = false;
  std::vector<std::shared_ptr<Partition>> made;
};

// Counts the info lines that report a stopped consumer.
class StoppedLines final : public LogHook {
 public:
  StoppedLines() { AddLogHook(this); }
  // The log holds a plain pointer to this object, so it must be taken off before the object goes.
  ~StoppedLines() override { RemoveLogHook(this); }
  void Fire(const LogEntry& e) override {
    // rfind with position 0 matches only at the start of the message.
    if (e.level != Level::Info || e.message.rfind("Stopped consumer for ", 0) != 0) return;
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(e.message);
    cv_.notify_all();
  }
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The result of the wait is ignored: on a timeout the lines so far are returned, and the
    // caller's comparison shows what is missing.
    cv_.wait_for(lock, kWait, [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(ContinualConsumerTest, ShutdownStopsEveryPartitionOnce) {
  process::ProcessContext proc;
  StoppedLines stopped;
  auto log = std::make_shared<TwoPartitionConsumer>();
  auto c = Make(Record());
  c.Consumer = log;
  c.Process = &proc;
  ASSERT_FALSE(c.Start());
  proc.ShutdownKorvalin();
  // Returns once both partitions have reported. Each writes its line before it reports, so the two
  // lines are already logged.
  proc.WaitForComponentsToFinish();
  auto lines = stopped.WaitFor(2);
  EXPECT_EQ(lines, std::vector<std::string>(
                       2, "Stopped consumer for \"syncapi/roomserver\" topic \"KorvalinOutputRoomEvent\""));
  // The watcher closes a partition before it calls Stop, so by now each has been closed at least
  // once.
  for (const auto& p : log->made) EXPECT_GE(p->Closed(), 1);
}

// A component's store goes once its components have finished, so a handler
// still running at shutdown must hold the component open until it returns.
TEST_F(ContinualConsumerTest, ShutdownWaitsForTheHandlerInProgress) {
  process::ProcessContext proc;
  auto log = std::make_shared<TwoPartitionConsumer>();
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, returned = false, componentsDone = false;
  };
  Gate& gate = testing::MakeUntilExit<Gate>();
  auto c = Make([&gate](const ConsumerRecord&) {
    std::unique_lock<std::mutex> lock(gate.mu);
    gate.entered = true;
    gate.cv.notify_all();
    // The wait gives up gate.mu while the handler is held, so the test and the releaser can take
    // it.
    gate.cv.wait_for(lock, kWait, [&] { return gate.released; });
    gate.returned = true;
    return Error();
  });
  c.Consumer = log;
  c.Process = &proc;
  ASSERT_FALSE(c.Start());
  auto rec = std::make_shared<ConsumerRecord>();
  rec->Topic = kTopic;
  // Only partition 0 gets a record; partition 1 stays idle and can finish as soon as shutdown
  // begins.
  ASSERT_TRUE(log->made[0]->messages.Send(rec));
  {
    std::unique_lock<std::mutex> lock(gate.mu);
    // Shutdown must come after the handler was entered, or Begin could refuse the record and the
    // handler would never run.
    ASSERT_TRUE(gate.cv.wait_for(lock, kWait, [&] { return gate.entered; }));
  }
  proc.ShutdownKorvalin();
  std::thread releaser([&] {
    // The handler is still held, so this close comes from the watcher, whose next step is Stop.
    // From here on the component could be counted finished too early.
    ASSERT_TRUE(log->made[0]->WaitClosed());
    std::unique_lock<std::mutex> lock(gate.mu);
    // Had the component finished with the handler still inside, the wait
    // below would end at once; otherwise it gives up and lets the handler go.
    gate.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return gate.componentsDone; });
    gate.released = true;
    gate.cv.notify_all();
  });
  proc.WaitForComponentsToFinish();
  {
    std::lock_guard<std::mutex> g(gate.mu);
    gate.componentsDone = true;
    // The loop reports the component finished in End, after the handler has returned, so the flag
    // must be set by now.
    EXPECT_TRUE(gate.returned);
    gate.cv.notify_all();
  }
  releaser.join();
}

TEST_F(ContinualConsumerTest, FailureWhileStoppingLeavesTheRecordUnread) {
  struct Case {
    const char* name;
    bool stopFirst;
    Error result;
    bool stored;
  };
  const Case cases[] = {
      {"failed while stopping", true, NewError("database is closed"), false},
      {"handled while stopping", true, Error(), true},
      {"failed while running", false, NewError("bad event"), true},
  };
  // The loop skips storing only when both hold: the handler failed and the process is stopping.
  // The three cases are that pair and each half alone.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    process::ProcessContext proc;
    auto log = std::make_shared<TwoPartitionConsumer>();
    // A new store for each case, since an offset 4 left by an earlier one would satisfy or spoil
    // the next check.
    MemoryStorer& offsets = testing::MakeUntilExit<MemoryStorer>();
    auto c = Make([&](const ConsumerRecord&) {
      // Shutting down inside the handler makes sure the process is stopping by the time the loop
      // looks at the result.
      if (tc.stopFirst) proc.ShutdownKorvalin();
      return tc.result;
    });
    c.Consumer = log;
    c.PartitionStore = &offsets;
    c.Process = &proc;
    ASSERT_FALSE(c.Start());
    auto rec = std::make_shared<ConsumerRecord>();
    rec->Topic = kTopic;
    rec->Offset = 4;
    ASSERT_TRUE(log->made[0]->messages.Send(rec));
    if (tc.stored) {
      EXPECT_TRUE(offsets.WaitFor(kTopic, 4));
    } else {
      // The loop closes its partition as it ends, the watcher once more.
      std::unique_lock<std::mutex> lock(log->made[0]->mu);
      // The loop closes the partition only after deciding whether to store, and the watcher closes
      // it once. At two closes that decision is made, so an empty store is final and not just
      // early.
      ASSERT_TRUE(log->made[0]->cv.wait_for(lock, kWait, [&] { return log->made[0]->closed >= 2; }));
      lock.unlock();
      auto got = offsets.PartitionOffsets(Context::Background(), kTopic);
      ASSERT_TRUE(got.ok());
      EXPECT_TRUE(got->empty());
    }
    proc.ShutdownKorvalin();
    // The handler uses this iteration's proc and tc by reference, so the loop must be out of it
    // before they go.
    proc.WaitForComponentsToFinish();
  }
}

TEST_F(ContinualConsumerTest, StartFailuresAreReturnedAndCloseWhatWasMade) {
  struct Case {
    const char* name;
    bool failPartitions;
    bool failReads;
    int failPartition;
    const char* want;
  };
  // The cases follow the order of the steps in StartOffsets. The first two fail before any
  // partition is opened; the third opens partition 0 and then fails on 1.
  const Case cases[] = {
      {"partitions", true, false, -1, "metadata unavailable"},
      {"stored offsets", false, true, -1, "offsets unreadable"},
      {"consume partition", false, false, 1, "no leader for partition"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto log = std::make_shared<TwoPartitionConsumer>();
    log->failPartitions = tc.failPartitions;
    log->failPartition = tc.failPartition;
    storer.failReads = tc.failReads;
    auto c = Make(Record());
    c.Consumer = log;
    auto got = c.StartOffsets();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), tc.want);
    // Exactly one close: no loop was started that could close it again. For the first two cases
    // made is empty.
    for (const auto& p : log->made) EXPECT_EQ(p->Closed(), 1);
  }
  storer.failReads = false;
}

TEST_F(ContinualConsumerTest, StoredPartitionNotListedIsConsumedToo) {
  auto log = std::make_shared<TwoPartitionConsumer>();
  // The log lists partitions 0 and 1. The stored one adds 7, to be read from 3 + 1 = 4, which
  // makes three.
  storer.Set(kTopic, 7, 3);
  auto c = Make(Record());
  c.Consumer = log;
  ASSERT_TRUE(c.StartOffsets().ok());
  // The partitions are opened before StartOffsets returns, so no wait is needed.
  EXPECT_EQ(log->made.size(), 3u);
}

TEST_F(ContinualConsumerTest, QueueClosedEndsTheLoop) {
  auto log = std::make_shared<TwoPartitionConsumer>();
  auto c = Make(Record());
  c.Consumer = log;
  ASSERT_FALSE(c.Start());
  // Process is null, so there is no watcher, and a close seen below can only come from a loop that
  // found its queue closed.
  for (auto& p : log->made) p->messages.Close();
  // Each loop closes its partition consumer when its queue is closed.
  for (auto& p : log->made) EXPECT_TRUE(p->WaitClosed());
}

using ContinualConsumerDeathTest = ContinualConsumerTest;

TEST_F(ContinualConsumerDeathTest, FailingToStoreAnOffsetAbortsTheProcess) {
  // In this style the child runs the test afresh in a new process instead of going on from a fork,
  // which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must end with code 1 from the fatal log line; reaching _Exit(0) would fail the test.
  // The pattern expects a backslash before each quote, as the log output escapes the quotes around
  // the component name.
  EXPECT_EXIT(
      {
        Publish(1);
        storer.failWrites = true;
        auto c = Make(Record());
        (void)c.Start();
        seen.WaitCount(2);  // never reached: the first store fails
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1),
      "the ContinualConsumer in \\\\\"syncapi/roomserver\\\\\" failed to SetPartitionOffset: database is locked");
}

}  // namespace
}  // namespace korvalin::consumers
