#pragma once
// The /sync long-poll and /keys/changes. A request is answered at once or
// waits on the Notifier for the caller's device; then the stream providers
// fill the response. The device's last-seen time and address are recorded
// through the user API at most once per clean-up period.
//
// A request that comes through a server able to answer later
// (Request::suspendable) holds no thread while it waits: the handler
// returns an answer to be completed (http::Later) when the device's signal
// fires, the long-poll's time-out passes (one timer thread for all) or the
// request's context ends. Elsewhere the request blocks its own task on its
// context. The responses of woken requests are filled by a bounded set of
// workers: a message to a room of thousands wakes them all at once, and
// they are then answered a few at a time rather than all together.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/context.h"
#include "internal/http/message.h"
#include "internal/task.h"
#include "keyserver/api/api.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"
#include "syncapi/notifier/notifier.h"
#include "syncapi/storage/storage.h"
#include "syncapi/streams/streams.h"
#include "syncapi/types/provider.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::syncapi::sync {

// Builds a request from the query ("timeout", "full_state", "since",
// "filter"); a parse failure is returned.
Error NewSyncRequest(const http::Request& req, const userapi::api::Device& device, storage::Database& db,
                     types::SyncRequest& out);

class RequestPool {
 public:
  // The last-seen clean-up runs every period until lifetime ends, from the
  // first device recorded on.
  RequestPool(storage::Database* db, const config::SyncAPI* cfg, userapi::api::UserInternalAPI* userAPI,
              keyserver::api::KeyInternalAPI* keyAPI, roomserver::api::RoomserverInternalAPI* rsAPI,
              streams::Streams* streams, notifier::Notifier* notifier, Context lifetime = Context::Background(),
              Clock::duration lastSeenPeriod = std::chrono::seconds(60));
  // Waits for the last-seen updates still running: they call the user API,
  // which need not outlive the pool.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  util::JSONResponse OnIncomingSyncRequest(http::Request& req, const userapi::api::Device& device);
  // The workers that fill the responses of woken requests: twice the
  // processors, within 4 to 64.
  static int WakeWorkers();
  util::JSONResponse OnIncomingKeyChangeRequest(http::Request& req, const userapi::api::Device& device);

  notifier::Notifier& Notifier() { return *notifier_; }
  // Forgets every recorded device, as each clean-up pass does.
  void CleanLastSeen();

 private:
  struct Waiter;
  struct Waiting;
  // Answers later: registers the request's wake-up, time-out and end.
  util::JSONResponse suspend(const std::shared_ptr<Waiter>& w, notifier::UserDeviceStreamListener&& listener,
                             const std::shared_ptr<notifier::Signal>& signal, const types::StreamingToken& current);
  // The waiter's signal fired: its answer is filled by a wake worker.
  void woken(const std::shared_ptr<Waiter>& w);
  // The time-out passed or the request ended: the empty answer.
  void giveUp(const std::shared_ptr<Waiter>& w);
  void fill(const std::shared_ptr<Waiter>& w);
  void finish(const std::shared_ptr<Waiter>& w, util::JSONResponse res);
  void updateLastSeen(const http::Request& req, const userapi::api::Device& device);
  void startCleanUp();
  // The providers' share of the response from the request's since to current.
  util::JSONResponse respond(types::SyncRequest& syncReq, const types::StreamingToken& current);

  const Context lifetime_;
  const Clock::duration lastSeenPeriod_;
  storage::Database* db_;
  const config::SyncAPI* cfg_;
  userapi::api::UserInternalAPI* userAPI_;
  keyserver::api::KeyInternalAPI* keyAPI_;
  roomserver::api::RoomserverInternalAPI* rsAPI_;
  streams::Streams* streams_;
  notifier::Notifier* notifier_;
  std::unique_ptr<streams::WorkerPool> wakeWorkers_;
  std::unique_ptr<Waiting> waiting_;
  // Shared with the tasks the pool starts, which may outlive it.
  struct LastSeen {
    std::mutex mu;
    std::map<std::string, Clock::time_point> devices;  // user ID + device ID ->
    std::once_flag cleaning;                           // the clean-up task was started
    WaitGroup updates;                                 // last-seen updates running
  };
  std::shared_ptr<LastSeen> lastseen_ = std::make_shared<LastSeen>();
};

}  // namespace korvalin::syncapi::sync
