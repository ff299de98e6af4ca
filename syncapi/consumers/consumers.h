#pragma once
// The sync API's readers of the message log. Each stores what a message
// says, moves its stream provider's latest position forward and tells the
// Notifier, which wakes the waiting /sync requests concerned.
//
// A failing store call is tried again a few times before the message's
// rule applies: the writes of room events, invites, peeks and account data
// stop the process (the offset is not stored, so the message is handled
// again after a restart); other messages are dropped, logged at error
// level with what they were about.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "eduserver/cache/cache.h"
#include "internal/consumers/consumers.h"
#include "internal/consumers/log.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "keyserver/api/api.h"
#include "roomserver/api/internal_api.h"
#include "roomserver/api/output.h"
#include "setup/config/config.h"
#include "setup/process/process.h"
#include "syncapi/notifier/notifier.h"
#include "syncapi/storage/storage.h"
#include "syncapi/types/provider.h"

namespace korvalin::syncapi::consumers {

using korvalin::consumers::ConsumerRecord;

// How often a failing call is tried before its message's rule applies, and
// the wait before the first retry (doubled for each further one).
struct RetryPolicy {
  int Attempts = 4;
  Clock::duration FirstBackOff = std::chrono::milliseconds(100);
  // Called before each retry with the number of the attempt to come (tests
  // mend the store there).
  std::function<void(int attempt)> BeforeRetry;
};

// What every consumer is built with.
struct ConsumerDeps {
  process::ProcessContext* Process = nullptr;
  const config::SyncAPI* Cfg = nullptr;
  std::shared_ptr<korvalin::consumers::LogConsumer> Consumer;
  storage::Database* DB = nullptr;
  notifier::Notifier* Notifier = nullptr;
  RetryPolicy Retry;
};

class OutputRoomEventConsumer {
 public:
  OutputRoomEventConsumer(ConsumerDeps deps, types::StreamProvider* pduStream, types::StreamProvider* inviteStream,
                          roomserver::api::RoomserverInternalAPI* rsAPI);
  Error Start();
  // One message of the topic; public for tests.
  Error onMessage(const ConsumerRecord& msg);

 private:
  Error onNewRoomEvent(const Context& ctx, roomserver::api::OutputNewRoomEvent msg);
  Error onOldRoomEvent(const Context& ctx, const hollowmere::HeaderedEvent& ev);
  Error onNewInviteEvent(const Context& ctx, const roomserver::api::OutputNewInviteEvent& msg);
  Error onRetireInviteEvent(const Context& ctx, const roomserver::api::OutputRetireInviteEvent& msg);
  Error onRedactEvent(const Context& ctx, const roomserver::api::OutputRedactedEvent& msg);
  Error onNewPeek(const Context& ctx, const roomserver::api::OutputNewPeek& msg);
  Error onRetirePeek(const Context& ctx, const roomserver::api::OutputRetirePeek& msg);
  Result<types::StreamPosition> notifyJoinedPeeks(const Context& ctx, const hollowmere::HeaderedEvent& ev,
                                                  types::StreamPosition sp);
  // After a stored room event: ends the peeks its join ends, advances the
  // stream and wakes the room.
  Error announce(const Context& ctx, const hollowmere::HeaderedEvent& ev, types::StreamPosition pos, bool report);
  Result<hollowmere::HeaderedEvent> updateStateEvent(const Context& ctx, hollowmere::HeaderedEvent ev);

  ConsumerDeps d_;
  korvalin::consumers::ContinualConsumer rsConsumer_;
  types::StreamProvider* pduStream_;
  types::StreamProvider* inviteStream_;
  roomserver::api::RoomserverInternalAPI* rsAPI_;
};

class OutputClientDataConsumer {
 public:
  OutputClientDataConsumer(ConsumerDeps deps, types::StreamProvider* stream);
  Error Start();
  Error onMessage(const ConsumerRecord& msg);

 private:
  ConsumerDeps d_;
  korvalin::consumers::ContinualConsumer clientAPIConsumer_;
  types::StreamProvider* stream_;
};

class OutputReceiptEventConsumer {
 public:
  OutputReceiptEventConsumer(ConsumerDeps deps, types::StreamProvider* stream);
  Error Start();
  Error onMessage(const ConsumerRecord& msg);

 private:
  ConsumerDeps d_;
  korvalin::consumers::ContinualConsumer receiptConsumer_;
  types::StreamProvider* stream_;
};

class OutputSendToDeviceEventConsumer {
 public:
  OutputSendToDeviceEventConsumer(ConsumerDeps deps, types::StreamProvider* stream);
  Error Start();
  Error onMessage(const ConsumerRecord& msg);

 private:
  ConsumerDeps d_;
  korvalin::consumers::ContinualConsumer sendToDeviceConsumer_;
  std::string serverName_;
  types::StreamProvider* stream_;
};

class OutputTypingEventConsumer {
 public:
  OutputTypingEventConsumer(ConsumerDeps deps, eduserver::cache::EDUCache* eduCache, types::StreamProvider* stream);
  // Sets the cache's time-out callback first.
  Error Start();
  Error onMessage(const ConsumerRecord& msg);

 private:
  ConsumerDeps d_;
  korvalin::consumers::ContinualConsumer typingConsumer_;
  eduserver::cache::EDUCache* eduCache_;
  types::StreamProvider* stream_;
};

class OutputKeyChangeEventConsumer {
 public:
  OutputKeyChangeEventConsumer(ConsumerDeps deps, types::PartitionedStreamProvider* stream,
                               roomserver::api::RoomserverInternalAPI* rsAPI, keyserver::api::KeyInternalAPI* keyAPI);
  // Also records the stored offsets.
  Error Start();
  Error onMessage(const ConsumerRecord& msg);
  // The offset of the last message handled in a partition.
  std::map<int32_t, int64_t> PartitionOffsets();

 private:
  void updateOffset(const ConsumerRecord& msg);

  ConsumerDeps d_;
  korvalin::consumers::ContinualConsumer keyChangeConsumer_;
  types::PartitionedStreamProvider* stream_;
  std::string serverName_;
  roomserver::api::RoomserverInternalAPI* rsAPI_;
  keyserver::api::KeyInternalAPI* keyAPI_;
  std::mutex partitionToOffsetMu_;
  std::map<int32_t, int64_t> partitionToOffset_;  // guarded by partitionToOffsetMu_
};

}  // namespace korvalin::syncapi::consumers
