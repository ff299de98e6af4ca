// syncapi_test_server: the sync API assembled with the user API, the client
// API's account routes (register, login) and an in-process message log, on
// a loopback port, for clients driven from outside (the matrix-nio test, the
// load tool). Clients cannot make rooms yet, so rooms come from the control
// routes under "/_test/", which publish room events and EDUs to the log as
// the room server and the EDU server would.
//
// Usage: syncapi_test_server [-dir DIR] [-port N] [-db DSN]
// Prints "listening on HOST:PORT" when it serves, and logs "Listening for
// clients" with the address as the entry point does; stops on SIGINT/SIGTERM.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "clientapi/clientapi.h"
#include "eduserver/api/output.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "keyserver/api/fakeapi_test.h"
#include "syncapi/testing/harness.h"
#include "tolvane/testing/memory_database.h"
#include "userapi/storage/accounts/storage.h"
#include "userapi/userapi.h"

namespace korvalin::syncapi::testing {
namespace {

namespace bj = boost::json;
namespace rsapi = roomserver::api;

// Wall-clock time in nanoseconds since the epoch, so that a client in another process on the same
// machine can subtract it from its own clock reading. The seconds are widened to 64 bits before
// the multiplication: 2 s and 5 ns give 2,000,000,005.
int64_t realtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

http::Response jsonAnswer(int status, const bj::value& v) {
  http::Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = bj::serialize(v);
  return res;
}

// A missing key and a value of another type both give the fallback, so callers cannot tell them
// apart. A string that is present but empty is returned as it is, not replaced by the fallback.
std::string text(const bj::object& o, std::string_view key, const std::string& fallback = "") {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : fallback;
}

// Boost.JSON keeps 5 as an int64 but 5.0 and 5e3 as doubles, so the latter two give the fallback,
// as does an integer too large for int64.
int64_t number(const bj::object& o, std::string_view key, int64_t fallback) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : fallback;
}

// Joins the harness, the user API and the client routes over one message log, and answers the
// control requests. The POST routes take a parsed JSON object and run under mu_, since they extend
// the event chains in tips_. The publication times have a lock of their own.
class Server {
 public:
  // The order of construction matters: the settings are derived before the databases are opened
  // from them, the user API exists before the harness that is given its pointer, and the harness
  // exists before the client routes, which are added to its router.
  Server(const std::string& dir, const std::string& dsn)
      : log_(*tolvane::Tolvane::New(std::make_shared<tolvane::testing::MemoryDatabase>())) {
    config::Korvalin cfg = config::Defaults();
    cfg.Global.ServerName = "test";
    cfg.UserAPI.AccountDatabase.ConnectionString = "file:" + dir + "/accounts.db";
    cfg.UserAPI.DeviceDatabase.ConnectionString = "file:" + dir + "/devices.db";
    // Each step of the bcrypt cost doubles the work of hashing a password. 4 is the lowest cost
    // the algorithm accepts, which keeps a /users call with many accounts quick.
    cfg.UserAPI.BCryptCost = 4;
    cfg.ClientAPI.RateLimiting.Enabled = false;
    if (Error e = cfg.Derive()) Log().WithError(e).Fatal("config");
    // The settings move to the heap before anything refers to them, because the client routes
    // below are given pointers into *cfg_. The harness keeps a separate configuration of its own,
    // and the control routes take their topic names from that one.
    cfg_ = std::make_unique<config::Korvalin>(std::move(cfg));
    auto accounts = userapi::accounts::NewDatabase(cfg_->UserAPI.AccountDatabase, cfg_->Global.ServerName,
                                                   cfg_->UserAPI.BCryptCost, cfg_->UserAPI.OpenIDTokenLifetimeMS);
    if (!accounts.ok()) Log().WithError(accounts.error()).Fatal("accounts db");
    accounts_ = *accounts;
    userAPI_ = userapi::NewInternalAPI(accounts_, cfg_->UserAPI, {}, &keys_);
    // The harness gets a raw pointer, so userAPI_ has to outlive it. The retry policy replaces the
    // harness's default of one and no delay.
    h_ = std::make_unique<Harness>(dsn, log_, userAPI_.get(), "test",
                                   consumers::StoreRetryPolicy(4, std::chrono::milliseconds(100)));
    clientState_ =
        clientapi::AddPublicRoutes(h_->clientMux, nullptr, &cfg_->ClientAPI, userAPI_.get(), &cfg_->MSCs, log_.get());
    // The control routes share the harness's root router with the client routes but sit under
    // their own prefix. Their handlers capture this, so the Server must stay at its address while
    // requests are served.
    http::Router& control = h_->root.PathPrefix("/_test/").Subrouter();
    control.Handle("/users", [this](http::Request& r) { return guarded(r, &Server::users); }).Methods("POST");
    control.Handle("/room", [this](http::Request& r) { return guarded(r, &Server::room); }).Methods("POST");
    control.Handle("/messages", [this](http::Request& r) { return guarded(r, &Server::messages); }).Methods("POST");
    control.Handle("/typing", [this](http::Request& r) { return guarded(r, &Server::typing); }).Methods("POST");
    control.Handle("/todevice", [this](http::Request& r) { return guarded(r, &Server::toDevice); }).Methods("POST");
    control.Handle("/published", [this](http::Request&) { return published(); }).Methods("GET");
    control
        .Handle("/metrics",
                [](http::Request&) {
                  http::Response res;
                  res.headers.Set("Content-Type", "text/plain");
                  res.body = metrics::DefaultRegistry().Serialize();
                  return res;
                })
        .Methods("GET");
  }

  http::Handler Handler() { return h_->root.AsHandler(); }
  process::ProcessContext& Process() { return h_->process; }

 private:
  using Route = http::Response (Server::*)(const bj::object&);
  // Decodes the body and refuses anything but a JSON object with 400 before taking the lock. The
  // lock is then held for the whole route, including its waits for the sync API, so a long
  // /messages batch holds up the other POST control requests. The GET routes do not pass through
  // here.
  http::Response guarded(http::Request& r, Route route) {
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (ec || !v.is_object()) return jsonAnswer(400, bj::object{{"error", "body must be a JSON object"}});
    std::lock_guard<std::mutex> g(mu_);  // one room change at a time
    return (this->*route)(v.as_object());
  }

  // {"users": [localpart…], "devices": n}: accounts with devices whose
  // access tokens are "<localpart>-<i>".
  http::Response users(const bj::object& o) {
    // {"users": ["ann"], "devices": 2} creates the account ann with devices D0 and D1 and answers
    // {"tokens": {"ann": ["ann-0", "ann-1"]}}. With 0 devices the account is still made and its
    // list is empty. The first failure ends the request with 500, and accounts and devices made
    // before it remain.
    const int64_t devices = number(o, "devices", 1);
    bj::object tokens;
    for (const auto& u : o.at("users").as_array()) {
      const std::string local(u.as_string());
      userapi::api::PerformAccountCreationRequest acc;
      acc.Localpart = local;
      acc.Password = "password-" + local;
      userapi::api::PerformAccountCreationResponse accRes;
      if (Error e = userAPI_->PerformAccountCreation(Context::Background(), acc, accRes)) {
        return jsonAnswer(500, bj::object{{"error", e.Message()}});
      }
      bj::array list;
      for (int64_t i = 0; i < devices; ++i) {
        userapi::api::PerformDeviceCreationRequest dev;
        dev.Localpart = local;
        dev.AccessToken = local + "-" + std::to_string(i);
        dev.DeviceID = "D" + std::to_string(i);
        userapi::api::PerformDeviceCreationResponse devRes;
        if (Error e = userAPI_->PerformDeviceCreation(Context::Background(), dev, devRes)) {
          return jsonAnswer(500, bj::object{{"error", e.Message()}});
        }
        list.emplace_back(dev.AccessToken);
      }
      tokens[local] = std::move(list);
    }
    return jsonAnswer(200, bj::object{{"tokens", std::move(tokens)}});
  }

  // {"room_id", "creator", "members": [user ID…], "history_visibility"}.
  http::Response room(const bj::object& o) {
    const std::string roomID = text(o, "room_id");
    const std::string creator = text(o, "creator");
    bj::array ids;
    // NewEvent waits here until the sync API has handled the event, so once the route answers, the
    // whole room can be seen through /sync. Recording the event in tips_ makes it the predecessor
    // of the next one.
    auto publish = [&](const hollowmere::HeaderedEvent& ev) {
      h_->NewEvent(ev);
      tips_[roomID] = ev;
      ids.emplace_back(ev->EventID());
    };
    // Each event after the first names the one before it as its predecessor, so the room is a
    // single chain: create, the creator's join, the visibility if given, then the members in list
    // order. With a visibility and two members, "event_ids" holds five IDs in that order.
    publish(h_->events.Create(roomID, creator));
    publish(h_->events.Member(roomID, creator, "join", {tips_[roomID]}));
    // Published before the other members join, so their joins already fall under the chosen
    // visibility. Without the field no such event is made.
    if (const std::string hv = text(o, "history_visibility"); !hv.empty()) {
      publish(h_->events.State(roomID, "m.room.history_visibility", "", bj::object{{"history_visibility", hv}},
                               {tips_[roomID]}, creator));
    }
    if (const bj::value* members = o.if_contains("members")) {
      for (const auto& m : members->as_array()) {
        publish(h_->events.Member(roomID, std::string(m.as_string()), "join", {tips_[roomID]}));
      }
    }
    return jsonAnswer(200, bj::object{{"event_ids", std::move(ids)}});
  }

  // {"room_id", "sender", "body", "count", "wait"}: messages, each stamped
  // with the time of its publication; "wait" false answers once the last
  // is published rather than handled.
  http::Response messages(const bj::object& o) {
    const std::string roomID = text(o, "room_id");
    const std::string sender = text(o, "sender");
    const std::string body = text(o, "body", "message");
    // A negative count becomes 0, which publishes nothing and answers with an empty ID list; a
    // larger one is cut to 100000.
    const int64_t count = std::clamp<int64_t>(number(o, "count", 1), 0, 100000);
    const bj::value* waitFlag = o.if_contains("wait");
    // Waiting is the default: a missing field or a value that is no boolean waits too, and just a
    // JSON false turns it off.
    const bool wait = !waitFlag || !waitFlag->is_bool() || waitFlag->as_bool();
    bj::array ids;
    // -1 marks that nothing was published, so that a count of 0 skips the wait below.
    int64_t offset = -1;
    for (int64_t i = 0; i < count; ++i) {
      // Numbers are added to the text when there are several messages: "hi" with a count of 3
      // gives "hi 0", "hi 1" and "hi 2", while a single one stays "hi".
      auto ev = h_->events.Message(roomID, sender, count > 1 ? body + " " + std::to_string(i) : body, {tips_[roomID]});
      tips_[roomID] = ev;
      // Taken before the event is published, so that the measured delay includes the publishing
      // itself.
      const int64_t t = realtimeNanos();
      offset = h_->NewEvent(ev, {}, std::nullopt, false);
      {
        // Locked for the insertion alone, so /published can answer while a batch is still running.
        std::lock_guard<std::mutex> g(publishedMu_);
        published_[ev->EventID()] = t;
      }
      ids.emplace_back(ev->EventID());
    }
    // One wait for the last offset stands in for a wait after every message, so the batch goes to
    // the log without pausing for the consumer.
    if (wait && offset >= 0) h_->WaitConsumed(h_->cfg.Global.Kafka.TopicFor("OutputRoomEvent"), offset);
    return jsonAnswer(200, bj::object{{"event_ids", std::move(ids)}});
  }

  // {"room_id", "user_id", "typing", "timeout_ms"}.
  http::Response typing(const bj::object& o) {
    eduserver::api::OutputTypingEvent ote;
    // A missing "typing" counts as false and so announces that the user stopped.
    ote.Event = {"m.typing", text(o, "room_id"), text(o, "user_id"), o.contains("typing") && o.at("typing").as_bool()};
    // Just a start carries an expiry, as an absolute time: a "timeout_ms" of 5000 ends it five
    // seconds from now. Without the field it is 30 seconds.
    if (ote.Event.Typing)
      ote.ExpireTime = std::chrono::system_clock::now() + std::chrono::milliseconds(number(o, "timeout_ms", 30000));
    h_->SendAndWait(h_->cfg.Global.Kafka.TopicFor(eduserver::api::kOutputTypingEventTopic), ote.Event.RoomID,
                    bj::serialize(ote.ToJSON()));
    return jsonAnswer(200, bj::object{});
  }

  // {"user_id", "device_id", "sender", "type", "content", "key", "wait"}:
  // the publication time is kept under "key".
  http::Response toDevice(const bj::object& o) {
    eduserver::api::OutputSendToDeviceEvent m;
    m.UserID = text(o, "user_id");
    m.DeviceID = text(o, "device_id");
    m.SendToDeviceEvent.Sender = text(o, "sender");
    m.SendToDeviceEvent.Type = text(o, "type", "m.test");
    // Without "content" the message carries an empty object.
    m.SendToDeviceEvent.Content = json::RawJSON::FromValue(o.contains("content") ? o.at("content") : bj::object{});
    const std::string topic = h_->cfg.Global.Kafka.TopicFor(eduserver::api::kOutputSendToDeviceEventTopic);
    const int64_t t = realtimeNanos();
    int64_t offset = h_->Send(topic, m.UserID, bj::serialize(m.ToJSON()));
    // To-device messages have no event ID here, so the caller picks the name under which to find
    // the time in /published. Without a key no time is kept, and a key used again replaces the
    // earlier time.
    if (const std::string key = text(o, "key"); !key.empty()) {
      std::lock_guard<std::mutex> g(publishedMu_);
      published_[key] = t;
    }
    const bj::value* waitFlag = o.if_contains("wait");
    if (!waitFlag || !waitFlag->is_bool() || waitFlag->as_bool()) h_->WaitConsumed(topic, offset);
    return jsonAnswer(200, bj::object{});
  }

  // Answers with the whole map. Nothing removes entries, so it grows with the messages sent since
  // the start.
  http::Response published() {
    std::lock_guard<std::mutex> g(publishedMu_);
    bj::object out;
    for (const auto& [k, t] : published_) out[k] = t;
    return jsonAnswer(200, out);
  }

  // Members are destroyed in reverse order, so the harness, whose destructor stops the sync API
  // and waits for it, goes before the user API, the key server and the settings declared above it.
  // Keep that order when adding members.
  std::shared_ptr<tolvane::Tolvane> log_;
  std::unique_ptr<config::Korvalin> cfg_;
  std::shared_ptr<userapi::accounts::Database> accounts_;
  keyserver::api::testing::IgnoringKeyServer keys_;
  std::shared_ptr<userapi::api::UserInternalAPI> userAPI_;
  std::unique_ptr<Harness> h_;
  std::shared_ptr<clientapi::routing::State> clientState_;
  std::mutex mu_;
  std::map<std::string, hollowmere::HeaderedEvent> tips_;  // room ID -> its latest event
  std::mutex publishedMu_;
  std::map<std::string, int64_t> published_;  // event ID or key -> publication time (ns)
};

int Run(int argc, char** argv) {
  std::string dir, dsn, port = "0";
  // Flags are read in pairs of name and value. An unknown pair is skipped, a last argument without
  // a value is ignored, and a repeated flag takes its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-dir") dir = argv[i + 1];
    if (flag == "-db") dsn = argv[i + 1];
    if (flag == "-port") port = argv[i + 1];
  }
  if (dir.empty()) {
    // mkdtemp writes the generated name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/syncapi-test-server-XXXXXX";
    if (!mkdtemp(tmpl)) Log().Fatal("mkdtemp");
    dir = tmpl;
  }
  if (dsn.empty()) dsn = "file:" + dir + "/syncapi.db";

  // Blocked before the Server starts any thread, because new threads inherit the mask. A thread
  // with these signals unblocked could take one by its default action, ending the process before
  // sigwait below sees it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A write to a connection the client has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  struct rlimit lim {};
  // Each open connection takes a descriptor, so the soft limit is raised to the hard one. Failure
  // is tolerated, and the server then runs under the old limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }

  Server server(dir, dsn);
  http::ServerOptions opts;
  opts.base_context = server.Process().Ctx();
  // One listener: its connections may use the room the default keeps for a
  // second one, so that 10,000 long-polls fit under 20,000 descriptors.
  opts.max_connections = http::DefaultMaxConnections() * 2;
  http::Server httpServer(server.Handler(), opts);
  auto listener = http::TcpListener::Listen("127.0.0.1:" + port);
  if (!listener.ok()) Log().WithError(listener.error()).Fatal("listen");
  // The socket is already listening, so a client may connect as soon as it reads this line. With
  // the default port 0 the system picks a free one, and this address tells which. std::endl
  // flushes, so a parent process reading through a pipe gets it at once.
  std::cout << "listening on " << (*listener)->Address() << std::endl;
  Log().WithField("address", (*listener)->Address()).Info("Listening for clients");
  // Serving needs its own thread because this one blocks in sigwait. Shutdown then makes Serve
  // return, which lets the join finish.
  std::thread serving([&] { (void)httpServer.Serve(**listener); });
  int sig = 0;
  sigwait(&stop, &sig);
  (void)httpServer.Shutdown();
  serving.join();
  FlushLogs();
  std::fflush(nullptr);
  // Ends the process without running destructors, the Server's included, and without flushing
  // stdio, which is why the logs and the streams are flushed by hand just before.
  std::_Exit(0);
}

}  // namespace
}  // namespace korvalin::syncapi::testing

int main(int argc, char** argv) { return korvalin::syncapi::testing::Run(argc, argv); }
