/*
 * Builds the component in a fixed order: the store, one shared state and bot account per
 * registration, the query object, the room event consumer and last the transaction workers.
 * Consumer and workers get the same shared state pointers, so a wake-up from the one reaches the
 * other, while the events themselves pass through the store. A step that fails logs Fatal, so
 * later steps rely on what was built before them.
 */
#include "appservice/appservice.h"

#include "appservice/internal/http.h"
#include "internal/log.h"
#include "setup/kafka/kafka.h"

namespace korvalin::appservice {

// Cancelling comes before the wait; otherwise the wait would last until the process context ends.
// Members are destroyed only after this body, so the store and the states still exist while the
// workers finish. stopWorkers_ is empty when construction ended before the workers were set up.
InternalAPI::~InternalAPI() {
  if (stopWorkers_) stopWorkers_();
  workers_.Wait();
}

Error GenerateAppServiceAccount(userapi::api::UserInternalAPI& userAPI, const config::ApplicationService& as) {
  const Context ctx = Context::Background();
  userapi::api::PerformAccountCreationRequest acc;
  acc.AccountType = userapi::api::AccountType::User;
  acc.Localpart = as.SenderLocalpart;
  acc.AppServiceID = as.ID;
  // With Update an existing account is not an error: AccountCreated is then false and the
  // ownership check below decides.
  acc.OnConflict = userapi::api::Conflict::Update;
  userapi::api::PerformAccountCreationResponse accRes;
  KV_TRY(userAPI.PerformAccountCreation(ctx, acc, accRes));
  if (!accRes.AccountCreated) {
    // Someone else's account must not get a device with the service's
    // token.
    userapi::api::QueryAccountByLocalpartRequest q{as.SenderLocalpart};
    userapi::api::QueryAccountByLocalpartResponse qRes;
    KV_TRY(userAPI.QueryAccountByLocalpart(ctx, q, qRes));
    if (!qRes.Account || qRes.Account->AppServiceID != as.ID) {
      return Errorf("the account {:?} exists already and does not belong to this application service",
                    as.SenderLocalpart);
    }
  }
  // Reached on every start, also for an existing account. The fixed device ID keeps it at one
  // device, which takes the current as_token.
  userapi::api::PerformDeviceCreationRequest dev;
  dev.Localpart = as.SenderLocalpart;
  dev.DeviceID = as.SenderLocalpart;
  dev.DeviceDisplayName = as.SenderLocalpart;
  dev.AccessToken = as.ASToken;
  userapi::api::PerformDeviceCreationResponse devRes;
  return userAPI.PerformDeviceCreation(ctx, dev, devRes);
}

std::unique_ptr<InternalAPI> NewInternalAPI(setup::BaseKorvalin& base, userapi::api::UserInternalAPI* userAPI,
                                            roomserver::api::RoomserverInternalAPI* rsAPI, Options opts) {
  const config::Korvalin& cfg = base.Cfg;
  std::unique_ptr<InternalAPI> a(new InternalAPI());
  std::shared_ptr<http::Client> client = internal::NewHTTPClient(cfg.AppServiceAPI);
  std::shared_ptr<korvalin::consumers::LogConsumer> consumer =
      opts.Consumer ? opts.Consumer : kafka::SetupConsumerProducer(cfg.Global.Kafka).Consumer;

  auto db = storage::NewDatabase(cfg.AppServiceAPI.Database, opts.Clock);
  if (!db.ok()) Log().WithError(db.error()).Fatal("failed to connect to appservice db");
  a->db_ = std::move(db).value();

  for (const auto& registration : cfg.Derived.ApplicationServices) {
    // A copy, so that clearing the URL below leaves the configuration unchanged.
    config::ApplicationService as = registration;
    if (!as.URL.empty() && !http::ParseURL(as.URL).ok()) {
      // Nothing can be sent to it: it gets no events and no worker.
      Log().WithField("appservice", as.ID).Error("application service URL does not parse; the service is skipped");
      // The consumer treats a service with an empty URL as interested in nothing.
      as.URL.clear();
    }
    a->states_.push_back(std::make_shared<workers::ApplicationServiceWorkerState>(std::move(as)));
    // Takes the registration and not the state, so a service whose URL was cleared still gets its
    // bot account.
    if (Error err = GenerateAppServiceAccount(*userAPI, registration)) {
      Log()
          .WithField("appservice", registration.ID)
          .WithError(err)
          .Fatal("failed to generate bot account for appservice");
    }
  }

  a->query_ = std::make_unique<query::AppServiceQueryAPI>(client, cfg);

  if (!cfg.Derived.ApplicationServices.empty()) {
    a->consumer_ = std::make_unique<consumers::OutputRoomEventConsumer>(base.ProcessContext, cfg, consumer,
                                                                        a->db_.get(), rsAPI, a->states_, opts.Clock);
    if (Error err = a->consumer_->Start()) {
      Log().WithError(err).Fatal("failed to start appservice roomserver consumer");
    }
  }

  // The workers stop with the process or with the component.
  std::tie(a->workersCtx_, a->stopWorkers_) = WithCancel(base.ProcessContext.Ctx());
  if (Error err = workers::SetupTransactionWorkers(a->workersCtx_, client, a->db_.get(), a->states_, &a->workers_,
                                                   opts.Workers)) {
    Log().WithError(err).Fatal("failed to start appservice workers");
  }
  return a;
}

}  // namespace korvalin::appservice
