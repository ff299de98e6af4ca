#pragma once
// The sync API assembled in one process for tests, the client test server
// and the load tool: its database, an in-process message log, the fake room
// server and a key server without changes, with the routes on a router.
// Room events reach it as the room server's output messages published to
// the log; the fake room server learns the same events.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eduserver/api/output.h"
#include "internal/consumers/log.h"
#include "internal/http/later.h"
#include "internal/http/router.h"
#include "internal/log.h"
#include "roomserver/api/output.h"
#include "setup/config/config.h"
#include "setup/process/process.h"
#include "syncapi/syncapi.h"
#include "syncapi/testing/events.h"
#include "syncapi/testing/fakes.h"
#include "tolvane/tolvane.h"

namespace korvalin::syncapi::testing {

class Harness {
 public:
  // dsn: the sync database; log: the message log (its store decides where
  // records live).
  Harness(const std::string& dsn, std::shared_ptr<tolvane::Tolvane> log, userapi::api::UserInternalAPI* userAPI,
          const std::string& serverName = "test",
          consumers::RetryPolicy retry = consumers::StoreRetryPolicy(1, std::chrono::milliseconds(0)),
          std::shared_ptr<caching::Timers> typingTimers = nullptr)
      : log_(std::move(log)), events(serverName) {
    cfg.Global.ServerName = serverName;
    cfg.SyncAPI.Database.ConnectionString = config::DataSource(dsn);
    cfg.SyncAPI.Database.MaxOpenConnections = 20;
    clientMux = &root.PathPrefix("/_matrix/client/").Subrouter();
    Options opts;
    opts.Consumer = log_;
    opts.Retry = retry;
    opts.TypingTimers = std::move(typingTimers);
    api = AddPublicRoutes(process, *clientMux, userAPI, &rooms, &keys, cfg.SyncAPI, opts);
  }
  ~Harness() {
    process.ShutdownKorvalin();
    process.WaitForComponentsToFinish();
  }

  // Publishes one output message of the room server and, when asked,
  // waits until the sync API has handled it. The message's offset.
  int64_t Publish(const roomserver::api::OutputEvent& out, const std::string& roomID, bool wait = true) {
    const std::string topic = cfg.Global.Kafka.TopicFor("OutputRoomEvent");
    int64_t offset = Send(topic, roomID, boost::json::serialize(out.ToJSON()));
    if (wait) WaitConsumed(topic, offset);
    return offset;
  }
  // A new room event; a state event also enters the room's state.
  int64_t NewEvent(const hollowmere::HeaderedEvent& ev, std::vector<std::string> removes = {},
                   std::optional<roomserver::api::TransactionID> txn = std::nullopt, bool wait = true) {
    rooms.Add(ev);
    roomserver::api::OutputEvent out;
    out.Type = roomserver::api::OutputTypeNewRoomEvent;
    roomserver::api::OutputNewRoomEvent n;
    n.Event = ev;
    if (ev->StateKey()) n.AddsStateEventIDs = {ev->EventID()};
    n.RemovesStateEventIDs = std::move(removes);
    n.TransactionID = std::move(txn);
    out.NewRoomEvent = std::move(n);
    return Publish(out, ev->RoomID(), wait);
  }
  // Any record on a topic (EDUs, client data); its offset.
  int64_t Send(const std::string& topic, const std::string& key, std::string value) {
    korvalin::consumers::ProducerRecord m;
    m.Topic = topic;
    m.Key = korvalin::consumers::Bytes(key);
    m.Value = korvalin::consumers::Bytes(std::move(value));
    auto sent = log_->SendMessage(m);
    if (!sent.ok()) Log().WithError(sent.error()).Fatal("harness: publish failed");
    return sent->Offset;
  }
  // The same, waiting for it to be handled.
  void SendAndWait(const std::string& topic, const std::string& key, std::string value) {
    WaitConsumed(topic, Send(topic, key, std::move(value)));
  }
  // Waits until the sync API's stored read position of the topic reaches
  // offset: its handler has returned.
  void WaitConsumed(const std::string& topic, int64_t offset) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
      auto stored = api->DB->PartitionOffsets(Context::Background(), topic);
      if (stored.ok()) {
        for (const auto& o : *stored) {
          if (o.Offset >= offset) return;
        }
      }
      if (std::chrono::steady_clock::now() > until) Log().Fatalf("harness: {} was not consumed", topic);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  http::Response Do(const std::string& method, const std::string& target, const std::string& token = "",
                    const std::string& body = "", Context ctx = Context::Background()) {
    http::Request req;
    req.method = method;
    req.target = target;
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
    req.body = body;
    req.remote_addr = "127.0.0.1:5555";
    req.ctx = ctx;
    req.suspendable = suspendable;
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    http::Response res = root.Serve(req);
    if (!res.later) return res;
    // As the server does: the request stays until its late answer.
    std::promise<http::Response> answered;
    std::future<http::Response> answer = answered.get_future();
    res.later->OnComplete([&answered](http::Response late) { answered.set_value(std::move(late)); });
    return answer.get();
  }

  // Requests are served as the HTTP server serves them, a waiting /sync
  // answered later; false, a waiting /sync blocks its caller.
  bool suspendable = true;

  config::Korvalin cfg = config::Defaults();
  process::ProcessContext process;
  FakeRoomserver rooms;
  FakeKeys keys;
  http::Router root;
  http::Router* clientMux = nullptr;
  std::shared_ptr<tolvane::Tolvane> log_;
  std::shared_ptr<SyncAPI> api;
  EventFactory events;
};

}  // namespace korvalin::syncapi::testing
