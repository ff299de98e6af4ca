// The transaction workers against a fake service on loopback, over a real
// store: batching, numbering, retries with back-off, wake-ups, and what
// reaches the service's address and the log.

#include "appservice/workers/transaction_scheduler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appservice/internal/http.h"
#include "appservice/testing/events_test.h"
#include "appservice/testing/fakeservice_test.h"
#include "internal/sqlutil/fixture_test.h"
#include "internal/task.h"
#include "tests/testutil/testutil.h"

namespace korvalin::appservice::workers {
namespace {

using testing::FakeService;
using testing::MakeEvent;
using testing::SeenRequest;

const Context kCtx = Context::Background();

// The event IDs of a transaction body, in order.
std::vector<std::string> EventIDs(const SeenRequest& r) {
  std::vector<std::string> out;
  const boost::json::value body = boost::json::parse(r.body);
  for (const auto& e : body.at("events").as_array()) {
    out.emplace_back(e.at("event_id").as_string());
  }
  return out;
}

// "/transactions/<id>" -> id.
int64_t TxnID(const SeenRequest& r) {
  const std::string prefix = "/transactions/";
  // rfind with position 0 matches only at the start, so this checks that the path begins with the
  // prefix.
  EXPECT_EQ(r.path.rfind(prefix, 0), 0u) << r.path;
  return std::stoll(r.path.substr(prefix.size()));
}

// Runs real workers over a SQLite store, with the waits replaced by a recorder. A test calls
// State, queues events and sets onSleep_ before Start, since Start hands over states_ as it is
// then and the hook is assigned without the lock.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::NewDatabase(
        sqlutil::testing::OptionsFor(korvalin::testing::NewDatabase(korvalin::testing::Engine::SQLite, dir_)));
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = std::move(db).value();
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  // Workers use db_ and the recorder's members through plain pointers, so they have to be finished
  // before the fixture is destroyed.
  void TearDown() override {
    cancel_();
    wg_.Wait();
  }

  std::shared_ptr<ApplicationServiceWorkerState> State(const std::string& url, const std::string& hsToken = "hs") {
    config::ApplicationService as;
    as.ID = "svc";
    as.URL = url;
    as.HSToken = hsToken;
    auto s = std::make_shared<ApplicationServiceWorkerState>(as);
    states_.push_back(s);
    return s;
  }
  void Start() {
    WorkerOptions opts;
    // Records the wait and returns at once, so a back-off of 64 s costs the test no time.
    opts.Sleep = [this](Context, std::chrono::milliseconds d) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(static_cast<int>(d.count()));
        hook = onSleep_;
      }
      // Called after mu_ is released: a hook may take its time or use fixture methods that lock
      // mu_, which is not recursive.
      if (hook) hook();
    };
    config::AppServiceAPI cfg;
    ASSERT_FALSE(SetupTransactionWorkers(ctx_, internal::NewHTTPClient(cfg), db_.get(), states_, &wg_, opts));
  }
  // Stores n events and returns their IDs in stored order. With notify, each one is announced
  // separately, so n events make n wake-ups; without it they lie in the queue unannounced, like
  // rows left by an earlier run.
  std::vector<std::string> Queue(int n, ApplicationServiceWorkerState* notify = nullptr) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto ev = MakeEvent("!r:hs.test", "@u:hs.test");
      EXPECT_FALSE(db_->StoreEvent(kCtx, "svc", ev));
      ids.push_back(ev->EventID());
      if (notify) notify->NotifyNewEvents();
    }
    return ids;
  }
  int64_t Queued() { return *db_->CountEventsWithAppServiceID(kCtx, "svc"); }
  std::vector<int> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits until the rows are gone (the delete follows the answer).
  void WaitForEmptyQueue() {
    // At most 6000 polls of 10 ms, about a minute. Nothing notifies the local cv; its wait serves
    // as a sleep that gives up mu_ meanwhile, so the worker's recorder is not held up.
    for (int i = 0; i < 6000 && Queued() != 0; ++i) {
      std::unique_lock lock(mu_);
      std::condition_variable cv;
      cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Queued(), 0);
  }

  // Declared before db_ and therefore destroyed after it, so the store is gone before the
  // directory that holds its files.
  korvalin::testing::TempDir dir_;
  std::unique_ptr<storage::Database> db_;
  States states_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  WaitGroup wg_;
  std::mutex mu_;
  std::vector<int> sleeps_;
  std::function<void()> onSleep_;
};

TEST_F(WorkerTest, QueueLeftAtStartGoesOutInBatchesOfFiftyOldestFirst) {
  FakeService svc;
  State(svc.URL());
  // Nobody announces these rows: only the count the worker takes at its start can set it going.
  // 120 rows then make batches of 50, 50 and 20.
  std::vector<std::string> ids = Queue(120);
  Start();

  std::vector<SeenRequest> seen = svc.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> got;
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "PUT");
    auto part = EventIDs(r);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(EventIDs(seen[0]).size(), 50u);
  EXPECT_EQ(EventIDs(seen[1]).size(), 50u);
  EXPECT_EQ(EventIDs(seen[2]).size(), 20u);
  EXPECT_EQ(got, ids);
  EXPECT_LT(TxnID(seen[0]), TxnID(seen[1]));
  EXPECT_LT(TxnID(seen[1]), TxnID(seen[2]));
  WaitForEmptyQueue();
}

TEST_F(WorkerTest, BodyHoldsClientEventsWithRoomAndAge) {
  FakeService svc;
  State(svc.URL());
  auto ev = MakeEvent("!room:hs.test", "@u:hs.test", "m.room.member", "@u:hs.test", {{"membership", "join"}});
  ASSERT_FALSE(db_->StoreEvent(kCtx, "svc", ev));
  Start();
  const boost::json::object body = boost::json::parse(svc.WaitFor(1)[0].body).as_object();
  ASSERT_EQ(body.size(), 1u);
  const auto& e = body.at("events").as_array().at(0).as_object();
  EXPECT_EQ(e.at("room_id").as_string(), "!room:hs.test");
  EXPECT_EQ(e.at("event_id").as_string(), ev->EventID());
  EXPECT_EQ(e.at("state_key").as_string(), "@u:hs.test");
  EXPECT_EQ(e.at("type").as_string(), "m.room.member");
  // Only the type is checked, as the age depends on when the event is sent.
  EXPECT_TRUE(e.at("unsigned").as_object().at("age").is_int64());
  EXPECT_EQ(e.at("content").at("membership").as_string(), "join");
}

// A failed transaction goes again with the same ID and events after each
// back-off; anything but 200 is a failure.
TEST_F(WorkerTest, FailedTransactionIsRetriedUnchangedAfterBackOff) {
  // statuses are the service's first answers, each one a failure; sleeps are the waits expected in
  // return, one for each failure.
  struct Case {
    const char* name;
    std::deque<int> statuses;
    std::vector<int> sleeps;  // milliseconds
  };
  const Case cases[] = {
      {"500 twice", {500, 500}, {1000, 2000}},
      {"201 and 204 are no acceptance", {201, 204}, {1000, 2000}},
      {"waits stop growing at 64 s",
       {500, 500, 500, 500, 500, 500, 500, 500},
       {1000, 2000, 4000, 8000, 16000, 32000, 64000, 64000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a context that is not cancelled, and the TearDown at the end of the previous
    // case cancelled the last one. Before the first case this merely replaces what the framework's
    // own SetUp made.
    SetUp();
    {
      std::lock_guard lock(mu_);
      sleeps_.clear();
    }
    FakeService svc;
    svc.Script(c.statuses);
    auto state = State(svc.URL());
    std::vector<std::string> ids = Queue(3);
    Start();
    // One request more than there are failures: the last is the one that gets accepted.
    std::vector<SeenRequest> seen = svc.WaitFor(c.statuses.size() + 1);
    for (const auto& r : seen) {
      EXPECT_EQ(r.path, seen[0].path);
      EXPECT_EQ(EventIDs(r), ids);
    }
    WaitForEmptyQueue();
    // The lists can match exactly because nothing is announced during a send, so no gathering wait
    // of 20 ms slips in between the back-offs.
    EXPECT_EQ(Sleeps(), c.sleeps);
    // The worker resets Backoff before it deletes the rows, so an empty queue means the reset has
    // happened.
    EXPECT_EQ(state->Backoff, 0);
    TearDown();
    // Otherwise the next Start would also launch a worker for this case's service, which no longer
    // exists.
    states_.clear();
  }
}

TEST_F(WorkerTest, EventsArrivingDuringFailuresGoInLaterTransactions) {
  FakeService svc;
  svc.Script({500});
  auto state = State(svc.URL());
  std::vector<std::string> first = Queue(2);
  std::vector<std::string> later;
  onSleep_ = [&] {
    // Runs inside the back-off, when the first two rows already carry their ID. The three new rows
    // have none, so they cannot join the retry. The guard keeps later waits from adding more.
    if (later.empty()) later = Queue(3, state.get());
  };
  Start();
  std::vector<SeenRequest> seen = svc.WaitFor(3);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(EventIDs(seen[0]), first);
  EXPECT_EQ(EventIDs(seen[1]), first);
  EXPECT_EQ(seen[1].path, seen[0].path);
  EXPECT_EQ(EventIDs(seen[2]), later);
  EXPECT_GT(TxnID(seen[2]), TxnID(seen[1]));
  WaitForEmptyQueue();
}

// An event announced while the batch before it is being sent is sent
// without any further wake-up.
TEST_F(WorkerTest, WakeUpDuringSendIsNotLost) {
  FakeService svc;
  auto state = State(svc.URL());
  std::string lateID;
  svc.OnRequest([&](size_t n, const SeenRequest&) {
    // The worker is still waiting for this answer, so the announcement comes after it read its
    // wake-up count and must leave the flag set. The late row also lies above the first batch's
    // MaxID, so the delete that follows spares it.
    if (n == 0) lateID = Queue(1, state.get())[0];
  });
  Queue(1);
  Start();
  // The first transaction, then the late event in one of its own (maybe
  // after an empty one for the wake-up that raced the read).
  bool delivered = false;
  for (size_t n = 2; n <= 3 && !delivered; ++n) {
    for (const auto& r : svc.WaitFor(n)) {
      auto ids = EventIDs(r);
      if (std::find(ids.begin(), ids.end(), lateID) != ids.end()) delivered = true;
    }
  }
  EXPECT_TRUE(delivered);
  WaitForEmptyQueue();
}

// Events announced while a transaction is sent are let gather, then go
// out together with those that came during the gathering.
TEST_F(WorkerTest, SteadyStreamGoesOutInBatches) {
  FakeService svc;
  auto state = State(svc.URL());
  std::vector<std::string> stream;
  svc.OnRequest([&](size_t n, const SeenRequest&) {
    if (n == 0) stream = Queue(1, state.get());
  });
  onSleep_ = [&] {
    // True only at the first gathering, when stream holds just the event stored during the send.
    // Two more are added before the next read, so the second transaction carries 1 + 2 = 3 events.
    if (stream.size() == 1) {
      for (const auto& id : Queue(2, state.get())) stream.push_back(id);
    }
  };
  std::vector<std::string> first = Queue(1);
  Start();
  std::vector<SeenRequest> seen = svc.WaitFor(2);
  EXPECT_EQ(EventIDs(seen[0]), first);
  EXPECT_EQ(EventIDs(seen[1]), stream);
  EXPECT_EQ(stream.size(), 3u);
  ASSERT_FALSE(Sleeps().empty());
  EXPECT_EQ(Sleeps()[0], static_cast<int>(kGatherDelay.count()));
  WaitForEmptyQueue();
}

// The worker does not check for an empty batch: a wake-up with nothing queued still produces a
// request, with ID 0 and an empty list.
TEST_F(WorkerTest, WakeUpOnEmptyQueueSendsTransactionZero) {
  FakeService svc;
  auto state = State(svc.URL());
  Start();
  state->NotifyNewEvents();
  SeenRequest r = svc.WaitFor(1)[0];
  EXPECT_EQ(r.path, "/transactions/0");
  EXPECT_EQ(r.body, R"({"events":[]})");
}

TEST_F(WorkerTest, TokenIsEscapedAsAQueryComponent) {
  FakeService svc;
  State(svc.URL() + "/_matrix/app/v1", "a b&c");
  Queue(1);
  Start();
  SeenRequest r = svc.WaitFor(1)[0];
  EXPECT_EQ(r.path.rfind("/_matrix/app/v1/transactions/", 0), 0u) << r.path;
  // A space turns into + and & into %26, so the service sees a single parameter.
  EXPECT_EQ(r.query, "access_token=a+b%26c");
}

TEST_F(WorkerTest, ServiceWithoutURLGetsNoWorker) {
  State("");
  Queue(1);
  Start();
  // Can be checked straight after Start, without waiting, because workers are counted before their
  // tasks are launched.
  EXPECT_EQ(wg_.Count(), 0);
}

TEST_F(WorkerTest, UnreachableServiceLeavesNoTokenInTheLog) {
  testing::CapturedLog log;
  std::string url;
  {
    FakeService gone;  // a port that was just free
    url = gone.URL();
  }
  std::string token = "s3cret-hs-token";
  auto state = State(url, token);
  Queue(1);
  std::mutex m;
  std::condition_variable cv;
  bool slept = false;
  onSleep_ = [&] {
    std::lock_guard lock(m);
    slept = true;
    cv.notify_all();
  };
  // The worker goes on retrying (its sleeps return at once): it stops
  // before what its hook uses goes out of scope.
  ScopeGuard stop([&] {
    cancel_();
    wg_.Wait();
  });
  Start();
  {
    std::unique_lock lock(m);
    // Both the send error and the back-off warning are logged before the wait begins, so once the
    // hook has run the lines checked below are there.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return slept; }));
  }
  EXPECT_TRUE(log.Has("unable to send event"));
  EXPECT_TRUE(log.Has("access_token=<redacted>"));
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

}  // namespace
}  // namespace korvalin::appservice::workers
