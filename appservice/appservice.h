#pragma once
// The application-service component as the process builds it: the store,
// one shared state (and a bot account) per registered service, the room
// event consumer, the transaction workers and the query API.

#include <memory>
#include <vector>

#include "appservice/api/api.h"
#include "appservice/consumers/roomserver.h"
#include "appservice/query/query.h"
#include "appservice/storage/storage.h"
#include "appservice/workers/transaction_scheduler.h"
#include "internal/consumers/log.h"
#include "roomserver/api/internal_api.h"
#include "setup/base.h"
#include "userapi/api/api.h"

namespace korvalin::appservice {

// What tests replace; the process leaves every field at its default.
struct Options {
  // The message log to read; default: the process's (SetupConsumerProducer).
  std::shared_ptr<korvalin::consumers::LogConsumer> Consumer;
  workers::WorkerOptions Workers;
  // The store's time and the waits of its retries; the system's when null.
  std::shared_ptr<clocks::Clock> Clock;
};

// The component; what the room server and the client API call is its
// query API. Lives as long as the process; destroying it stops the
// workers (the consumer stops with the process context).
class InternalAPI final : public api::AppServiceQueryAPI {
 public:
  ~InternalAPI() override;

  Error RoomAliasExists(Context ctx, const api::RoomAliasExistsRequest& req,
                        api::RoomAliasExistsResponse& res) override {
    return query_->RoomAliasExists(ctx, req, res);
  }
  Error UserIDExists(Context ctx, const api::UserIDExistsRequest& req, api::UserIDExistsResponse& res) override {
    return query_->UserIDExists(ctx, req, res);
  }

  storage::Database& Store() { return *db_; }
  const workers::States& States() const { return states_; }

 private:
  friend std::unique_ptr<InternalAPI> NewInternalAPI(setup::BaseKorvalin&, userapi::api::UserInternalAPI*,
                                                     roomserver::api::RoomserverInternalAPI*, Options);
  InternalAPI() = default;

  std::unique_ptr<storage::Database> db_;
  workers::States states_;
  std::unique_ptr<query::AppServiceQueryAPI> query_;
  std::unique_ptr<consumers::OutputRoomEventConsumer> consumer_;
  Context workersCtx_ = Context::Background();
  CancelFunc stopWorkers_;
  WaitGroup workers_;
};

// Builds and starts the component. Every failure stops the process: the
// store does not open ("failed to connect to appservice db"), a bot account
// cannot be made ("failed to generate bot account for appservice"), the
// consumer does not start ("failed to start appservice roomserver
// consumer"). With no registration there is no consumer and no worker.
// base, userAPI and rsAPI must outlive the result.
std::unique_ptr<InternalAPI> NewInternalAPI(setup::BaseKorvalin& base, userapi::api::UserInternalAPI* userAPI,
                                            roomserver::api::RoomserverInternalAPI* rsAPI, Options opts = {});

// Makes sure the service's bot account (its sender_localpart, linked to the
// service) exists with one device whose ID and name are the localpart and
// whose token is the as_token. An account of that localpart that belongs
// to no service or another one is refused, and no device is added.
Error GenerateAppServiceAccount(userapi::api::UserInternalAPI& userAPI, const config::ApplicationService& as);

}  // namespace korvalin::appservice
