#include "syncapi/syncapi.h"

#include "internal/log.h"
#include "setup/kafka/kafka.h"
#include "syncapi/routing/routing.h"

namespace korvalin::syncapi {

namespace {

void mustStart(Error err, const char* what) {
  if (err) Log().WithError(err).Panic(LogFormat(what));
}

}  // namespace

std::shared_ptr<SyncAPI> AddPublicRoutes(process::ProcessContext& process, http::Router& router,
                                         userapi::api::UserInternalAPI* userAPI,
                                         roomserver::api::RoomserverInternalAPI* rsAPI,
                                         keyserver::api::KeyInternalAPI* keyAPI, const config::SyncAPI& cfg,
                                         Options opts) {
  auto s = std::make_shared<SyncAPI>();
  std::shared_ptr<korvalin::consumers::LogConsumer> consumer =
      opts.Consumer ? opts.Consumer : kafka::SetupConsumerProducer(cfg.Matrix->Kafka).Consumer;

  auto db = storage::NewSyncServerDatasource(cfg.Database);
  if (!db.ok()) Log().WithError(db.error()).Panic("failed to connect to sync db");
  s->DB = std::move(*db);

  s->TypingCache = std::make_unique<caching::EDUCache>(opts.TypingTimers);
  s->Streams = streams::NewSyncStreamProviders(s->DB.get(), userAPI, rsAPI, keyAPI, s->TypingCache.get());
  s->Notifier = std::make_unique<notifier::Notifier>(s->Streams->Latest(Context::Background()));
  if (Error err = s->Notifier->Load(Context::Background(), *s->DB)) {
    Log().WithError(err).Panic("failed to load notifier ");
  }
  s->RequestPool = std::make_unique<sync::RequestPool>(s->DB.get(), &cfg, userAPI, keyAPI, rsAPI, s->Streams.get(),
                                                       s->Notifier.get(), process.Ctx());

  consumers::ConsumerDeps deps{&process, &cfg, consumer, s->DB.get(), s->Notifier.get(), opts.Retry};
  streams::Streams& st = *s->Streams;
  s->KeyChangeConsumer =
      std::make_unique<consumers::OutputKeyChangeEventConsumer>(deps, st.DeviceListStreamProvider.get(), rsAPI, keyAPI);
  mustStart(s->KeyChangeConsumer->Start(), "failed to start key change consumer");
  s->RoomEventConsumer = std::make_unique<consumers::OutputRoomEventConsumer>(deps, st.PDUStreamProvider.get(),
                                                                              st.InviteStreamProvider.get(), rsAPI);
  mustStart(s->RoomEventConsumer->Start(), "failed to start room server consumer");
  s->ClientDataConsumer =
      std::make_unique<consumers::OutputClientDataConsumer>(deps, st.AccountDataStreamProvider.get());
  mustStart(s->ClientDataConsumer->Start(), "failed to start client data consumer");
  s->TypingConsumer =
      std::make_unique<consumers::OutputTypingEventConsumer>(deps, s->TypingCache.get(), st.TypingStreamProvider.get());
  mustStart(s->TypingConsumer->Start(), "failed to start typing consumer");
  s->SendToDeviceConsumer =
      std::make_unique<consumers::OutputSendToDeviceEventConsumer>(deps, st.SendToDeviceStreamProvider.get());
  mustStart(s->SendToDeviceConsumer->Start(), "failed to start send-to-device consumer");
  s->ReceiptConsumer = std::make_unique<consumers::OutputReceiptEventConsumer>(deps, st.ReceiptStreamProvider.get());
  mustStart(s->ReceiptConsumer->Start(), "failed to start receipts consumer");

  s->TokenAPI = std::make_unique<userapi::api::AccessTokenAdapter>(userAPI);
  routing::Setup(router, *s->RequestPool, *s->DB, *s->TokenAPI, *rsAPI, cfg);
  return s;
}

}  // namespace korvalin::syncapi
