#pragma once
// The sync API in the one process: its database, the stream providers, the
// Notifier, the /sync request pool, the six consumers of the message log
// and the client routes.

#include <memory>

#include "internal/caching/typing.h"
#include "internal/consumers/log.h"
#include "internal/http/router.h"
#include "keyserver/api/api.h"
#include "roomserver/api/internal_api.h"
#include "setup/config/config.h"
#include "setup/process/process.h"
#include "syncapi/consumers/consumers.h"
#include "syncapi/notifier/notifier.h"
#include "syncapi/storage/storage.h"
#include "syncapi/streams/streams.h"
#include "syncapi/sync/requestpool.h"
#include "userapi/api/api.h"

namespace korvalin::syncapi {

// What AddPublicRoutes builds; it must live as long as the routes serve.
struct SyncAPI {
  std::unique_ptr<storage::Database> DB;
  std::unique_ptr<caching::EDUCache> TypingCache;  // the sync API's own
  std::unique_ptr<streams::Streams> Streams;
  std::unique_ptr<notifier::Notifier> Notifier;
  std::unique_ptr<sync::RequestPool> RequestPool;
  std::unique_ptr<userapi::api::AccessTokenAdapter> TokenAPI;
  std::unique_ptr<consumers::OutputKeyChangeEventConsumer> KeyChangeConsumer;
  std::unique_ptr<consumers::OutputRoomEventConsumer> RoomEventConsumer;
  std::unique_ptr<consumers::OutputClientDataConsumer> ClientDataConsumer;
  std::unique_ptr<consumers::OutputTypingEventConsumer> TypingConsumer;
  std::unique_ptr<consumers::OutputSendToDeviceEventConsumer> SendToDeviceConsumer;
  std::unique_ptr<consumers::OutputReceiptEventConsumer> ReceiptConsumer;
};

struct Options {
  // The message-log consumer; the process's one when absent.
  std::shared_ptr<korvalin::consumers::LogConsumer> Consumer;
  consumers::RetryPolicy Retry = consumers::StoreRetryPolicy();
  // The typing cache's timers; the system clock's when absent.
  std::shared_ptr<caching::Timers> TypingTimers;
};

// Opens the sync database, builds the providers, the Notifier (loaded from
// the database) and the request pool, starts the consumers in the order key
// change, room events, client data, typing, send-to-device, receipts, and
// registers the routes on the client router. Every failure stops the
// process (panic level). The arguments must outlive the result.
std::shared_ptr<SyncAPI> AddPublicRoutes(process::ProcessContext& process, http::Router& router,
                                         userapi::api::UserInternalAPI* userAPI,
                                         roomserver::api::RoomserverInternalAPI* rsAPI,
                                         keyserver::api::KeyInternalAPI* keyAPI, const config::SyncAPI& cfg,
                                         Options opts = {});

}  // namespace korvalin::syncapi
