// Requests answered later: the connection waits without a thread and goes
// on once its answer comes.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/http/later.h"
#include "internal/http/server.h"
#include "internal/http/testserver_test.h"

namespace korvalin::http {
namespace {

using testing::RawConn;
using testing::TestServer;

// Requests to "/wait…" are parked; the test answers them. A parked request
// whose context ends is answered "ended" at once, as a long-poll would.
class Parking {
 public:
  // The lambda captures this, so a Parking must outlive the server that calls it. The tests
  // declare it before their TestServer, which is then destroyed first.
  Handler handler() {
    return [this](Request& req) {
      Response res;
      if (!req.path.starts_with("/wait")) {
        res.body = "direct " + req.path;
        return res;
      }
      EXPECT_TRUE(req.suspendable);
      auto later = std::make_shared<Later<Response>>();
      res.later = later;
      Context ctx = req.ctx;
      {
        // The lock's scope ends before OnDone is called: the callback takes mu_ itself, so running
        // it on this thread with mu_ held would deadlock.
        std::lock_guard<std::mutex> g(mu_);
        parked_.push_back(later);
        cv_.notify_all();
      }
      ctx.OnDone([this, later] {
        Response ended;
        ended.body = "ended";
        // Counted only when Complete returns true, so ended_ is the number of requests that the
        // context's end answered, not of contexts that ended.
        if (later->Complete(ended)) {
          std::lock_guard<std::mutex> g(mu_);
          ended_++;
          cv_.notify_all();
        }
      });
      return res;
    };
  }

  // The next parked request, once there is one.
  std::shared_ptr<Later<Response>> Next() {
    // Answers come out in the order their handlers queued them, each handed out once. Returning
    // proves only that the handler got this far, not that the server has suspended the request
    // yet. There is no time-out: a request that never arrives hangs the test.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !parked_.empty(); });
    auto l = parked_.front();
    parked_.pop_front();
    return l;
  }

  // ended_ is never reset, so n counts from the construction of this Parking.
  void WaitEnded(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_ >= n; });
  }

  static Response Answer(std::string body) {
    Response r;
    r.headers.Set("X-Late", "yes");
    r.body = std::move(body);
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Later<Response>>> parked_;  // guarded by mu_
  int ended_ = 0;                                        // guarded by mu_
};

// Waits until pred holds, polling: the server's counters have no signal.
template <class Pred>
void Eventually(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ServerLateAnswerTest, AnsweredFromAnotherThreadThenTheConnectionGoesOn) {
  Parking p;
  TestServer ts(p.handler());
  RawConn c(ts.address());
  // Twice in a row on one kept-alive connection, then a direct answer.
  for (std::string name : {"/wait1", "/wait2"}) {
    c.Send("GET " + name + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto later = p.Next();
    // Next may return while the handler is still running. Waiting for the counter makes the answer
    // arrive after the server has suspended the request, the opposite order to
    // AnsweredBeforeTheHandlerReturned.
    Eventually([&] { return ts.server().SuspendedRequests() == 1; });
    std::thread([later, name] { later->Complete(Parking::Answer("late " + name)); }).join();
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_NE(r.find("X-Late: yes\r\n"), std::string::npos) << r;
    // A close here would break the next round, which sends on the same connection.
    EXPECT_EQ(r.find("Connection: close"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("late " + name)) << r;
  }
  c.Send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("direct /plain"));
  EXPECT_EQ(ts.server().SuspendedRequests(), 0);
  EXPECT_EQ(ts.server().ActiveConnections(), 1);
}

TEST(ServerLateAnswerTest, AnsweredBeforeTheHandlerReturned) {
  // The answer is there before the server takes the late answer over.
  TestServer ts([](Request& req) {
    Response res;
    res.later = std::make_shared<Later<Response>>();
    res.later->Complete(Parking::Answer("at once " + req.path));
    return res;
  });
  RawConn c(ts.address());
  // Both requests go out in one write, so the second may already be in the connection's buffer
  // while the first is answered. The loop has to go on with it, and answer in order.
  c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("at once /a"));
  EXPECT_TRUE(c.ReadResponse().ends_with("at once /b"));
}

TEST(ServerLateAnswerTest, APeerGoneWhileWaitingEndsTheRequestsContext) {
  Parking p;
  TestServer ts(p.handler());
  {
    RawConn c(ts.address());
    c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    // The returned answer is dropped, which leaves the context's callback as the only one to
    // complete it. Waiting here also makes sure the request reached its handler before the peer
    // closes.
    p.Next();
    c.Close();
  }
  p.WaitEnded(1);
  Eventually([&] { return ts.server().ActiveConnections() == 0; });
  EXPECT_EQ(ts.server().SuspendedRequests(), 0);
}

TEST(ServerLateAnswerTest, ShutdownEndsTheWaitingRequestsAndWaitsForTheirAnswers) {
  Parking p;
  auto ts = std::make_unique<TestServer>(p.handler());
  RawConn a(ts->address()), b(ts->address());
  a.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  b.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  // Both requests must be in flight before Shutdown, which would close a connection that is still
  // idle without any answer.
  p.Next();
  p.Next();
  // The test completes nothing itself: Shutdown can return only because cancelling the contexts
  // makes the callbacks answer "ended".
  EXPECT_FALSE(ts->server().Shutdown());
  for (RawConn* c : {&a, &b}) {
    std::string r = c->ReadResponse();
    EXPECT_TRUE(r.ends_with("ended")) << r;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c->ReadsEOF());
  }
  EXPECT_EQ(ts->server().ActiveConnections(), 0);
  ts.reset();
}

TEST(ServerLateAnswerTest, ManyWaitingHoldOnlyTheBoundOfIdleThreads) {
  Parking p;
  ServerOptions opts;
  opts.idle_threads = 3;
  TestServer ts(p.handler(), opts);
  constexpr int kWaiting = 40;
  std::vector<std::unique_ptr<RawConn>> conns;
  std::vector<std::shared_ptr<Later<Response>>> parked;
  for (int i = 0; i < kWaiting; i++) {
    conns.push_back(std::make_unique<RawConn>(ts.address()));
    conns.back()->Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    // Taking each answer before the next request is sent pairs parked[i] with conns[i]. Sent all
    // together, the handlers could queue in any order.
    parked.push_back(p.Next());
  }
  Eventually([&] { return ts.server().SuspendedRequests() == kWaiting; });
  Eventually([&] { return ts.server().ConnectionThreads() <= 3; });
  // All answered at once: the answers go out, each connection goes on.
  for (int i = 0; i < kWaiting; i++) parked[i]->Complete(Parking::Answer("n" + std::to_string(i)));
  for (int i = 0; i < kWaiting; i++) {
    EXPECT_TRUE(conns[i]->ReadResponse().ends_with("n" + std::to_string(i)));
    conns[i]->Send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(conns[i]->ReadResponse().ends_with("direct /after"));
  }
  conns.clear();
  Eventually([&] { return ts.server().ActiveConnections() == 0; });
  // Resuming 40 connections may have started more threads; the surplus has to end again.
  Eventually([&] { return ts.server().ConnectionThreads() <= 3; });
}

TEST(ServerLateAnswerTest, SwitchedOffTheHandlerIsToldSo) {
  ServerOptions opts;
  opts.late_answers = false;
  TestServer ts(
      [](Request& req) {
        Response res;
        // The handler reads the flag and answers directly either way, so no late answer is
        // attempted with the option off.
        res.body = req.suspendable ? "suspendable" : "blocking";
        return res;
      },
      opts);
  RawConn c(ts.address());
  c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.ReadResponse().ends_with("blocking"));
}

}  // namespace
}  // namespace korvalin::http
