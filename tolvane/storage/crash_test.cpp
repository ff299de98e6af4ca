// Kills a publishing process with SIGKILL mid-stream, then checks the log
// on reopening: every acknowledged message is there, and the consumer
// resumes just after its stored offset.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "internal/consumers/consumers.h"
#include "internal/sqlutil/migrate.h"
#include "tests/testutil/testutil.h"
#include "tolvane/storage/storage.h"

namespace korvalin::tolvane {
namespace {

using korvalin::testing::Engine;

constexpr const char* kTopic = "KorvalinOutputRoomEvent";
constexpr auto kWait = std::chrono::seconds(60);  // a safety net against hangs

struct ChildReport {
  int64_t maxAcked = -1;
  int64_t maxHandled = -1;
  size_t acked = 0;
};

// Runs the helper until it has acknowledged and handled enough records,
// kills it, and reads everything it reported.
ChildReport RunAndKill(const std::string& tolvaneDSN, const std::string& componentDSN) {
  ChildReport rep;
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return rep;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execl(TOLVANE_CRASH_HELPER, TOLVANE_CRASH_HELPER, tolvaneDSN.c_str(), componentDSN.c_str(), fd.c_str(),
          static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  char kind;
  long long offset;
  bool killed = false;
  while (std::fscanf(in, " %c %lld", &kind, &offset) == 2) {
    if (kind == 'a') {
      ++rep.acked;
      rep.maxAcked = std::max<int64_t>(rep.maxAcked, offset);
    } else {
      rep.maxHandled = std::max<int64_t>(rep.maxHandled, offset);
    }
    if (!killed && rep.acked >= 400 && rep.maxHandled >= 100) {
      kill(pid, SIGKILL);
      killed = true;  // keep reading what it wrote before it died
    }
  }
  std::fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(killed) << "the helper stopped on its own, status " << status;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  return rep;
}

class CrashTest : public ::testing::TestWithParam<Engine> {};

TEST_P(CrashTest, AcknowledgedMessagesSurviveAndTheConsumerResumes) {
  korvalin::testing::TempDir dir;
  std::string tolvaneDSN = korvalin::testing::NewDatabase(GetParam(), dir, "tolvane");
  std::string componentDSN = korvalin::testing::NewDatabase(GetParam(), dir, "component");
  ASSERT_FALSE(tolvaneDSN.empty() || componentDSN.empty());

  ChildReport rep = RunAndKill(tolvaneDSN, componentDSN);
  ASSERT_GE(rep.maxAcked, 399);

  auto store = storage::NewDatabase(tolvaneDSN);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto msgs = (*store)->FetchMessages(Context::Background(), kTopic, 0, rep.maxAcked + 1);
  ASSERT_TRUE(msgs.ok()) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), static_cast<size_t>(rep.maxAcked + 1));
  for (int64_t i = 0; i <= rep.maxAcked; ++i) {
    ASSERT_EQ((*msgs)[i].Offset, i);
    ASSERT_EQ((*msgs)[i].Value, "msg-" + std::to_string(i));
  }

  // The stored offset names the last record whose handler returned: the
  // last one reported, or the one before if the kill came between the
  // handler and the offset write.
  // The consumer's loop may outlive the test by a record: what it uses lives
  // as long as the process, as a component's store does.
  config::DatabaseOptions opts;
  opts.ConnectionString = config::DataSource(componentDSN);
  auto component = sqlutil::Open(opts);
  ASSERT_TRUE(component.ok());
  sqlutil::Database* componentDB = &korvalin::testing::KeepUntilExit(std::move(*component));
  auto* offsets = &korvalin::testing::MakeUntilExit<sqlutil::PartitionOffsetStatements>();
  ASSERT_FALSE(offsets->Prepare(componentDB, sqlutil::NewWriterFor(componentDB), "crashtest"));
  consumers::PartitionStorer& storer = *offsets;
  auto stored = storer.PartitionOffsets(Context::Background(), kTopic);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  int64_t storedOffset = (*stored)[0].Offset;
  EXPECT_TRUE(storedOffset == rep.maxHandled || storedOffset == rep.maxHandled - 1)
      << "stored " << storedOffset << ", last handled " << rep.maxHandled;

  auto broker = Tolvane::New(*store);
  ASSERT_TRUE(broker.ok());
  int64_t end = (*broker)->HighWaterMarks()[kTopic][0];
  ASSERT_GT(end, rep.maxAcked);

  struct Handled {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int64_t> offsets;
  };
  auto& h = korvalin::testing::MakeUntilExit<Handled>();
  consumers::ContinualConsumer c;
  c.ComponentName = "crashtest/roomserver";
  c.Topic = kTopic;
  c.Consumer = *broker;
  c.PartitionStore = &storer;
  c.ProcessMessage = [&h](const consumers::ConsumerRecord& r) {
    std::lock_guard<std::mutex> g(h.mu);
    h.offsets.push_back(r.Offset);
    h.cv.notify_all();
    return Error();
  };
  ASSERT_FALSE(c.Start());
  // One record after the restart, so there is something to resume to even
  // when the consumer had kept up before the kill.
  consumers::ProducerRecord r;
  r.Topic = kTopic;
  r.Value = consumers::Bytes("after restart");
  auto sent = (*broker)->SendMessage(r);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  ASSERT_EQ(sent->Offset, end);
  std::unique_lock<std::mutex> lock(h.mu);
  ASSERT_TRUE(h.cv.wait_for(lock, kWait, [&] { return !h.offsets.empty() && h.offsets.back() == end; }));
  const auto& handled = h.offsets;
  ASSERT_EQ(handled.front(), storedOffset + 1);
  for (size_t i = 1; i < handled.size(); ++i) ASSERT_EQ(handled[i], handled[i - 1] + 1);
}

KV_ENGINE_SUITE(CrashTest);

}  // namespace
}  // namespace korvalin::tolvane
