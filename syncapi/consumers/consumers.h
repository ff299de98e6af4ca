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

#include "internal/caching/typing.h"
#include "internal/consumers/consumers.h"
#include "internal/consumers/log.h"
#include "internal/consumers/retry.h"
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

using RetryPolicy = korvalin::consumers::RetryPolicy;

// The sync API's retry of a failing store call: attempts tries in all, the
// first retry after firstWait, each further one after twice the wait before
// (no cap); then the message's rule applies. Tests mend the store in the
// policy's BeforeRetry.
inline RetryPolicy StoreRetryPolicy(int attempts = 4, Clock::duration firstWait = std::chrono::milliseconds(100)) {
  RetryPolicy p;
  p.Attempts = attempts;
  p.FirstWait = firstWait;
  return p;
}

// What every consumer is built with.
struct ConsumerDeps {
  process::ProcessContext* Process = nullptr;
  const config::SyncAPI* Cfg = nullptr;
  std::shared_ptr<korvalin::consumers::LogConsumer> Consumer;
  storage::Database* DB = nullptr;
  notifier::Notifier* Notifier = nullptr;
  RetryPolicy Retry = StoreRetryPolicy();
};

// Builds the loop over one topic that hands each message to handler.
korvalin::consumers::ContinualConsumer MakeConsumer(const ConsumerDeps& d, std::string componentName,
                                                    const std::string& topicSuffix,
                                                    std::function<Error(const ConsumerRecord&)> handler);

// What every consumer holds: its dependencies, its loop over one topic and
// the stream provider it moves forward.
template <class Stream>
class TopicConsumer {
 public:
  virtual ~TopicConsumer() = default;
  virtual Error Start() { return consumer_.Start(); }
  // One message of the topic; public for tests.
  virtual Error onMessage(const ConsumerRecord& msg) = 0;

 protected:
  TopicConsumer(ConsumerDeps deps, Stream* stream, std::string componentName, const std::string& topicSuffix)
      : d_(std::move(deps)), stream_(stream) {
    consumer_ = MakeConsumer(d_, std::move(componentName), topicSuffix,
                             [this](const ConsumerRecord& msg) { return onMessage(msg); });
  }

  ConsumerDeps d_;
  korvalin::consumers::ContinualConsumer consumer_;
  Stream* stream_;
};

// Its stream is the PDU stream; invites move the invite stream.
class OutputRoomEventConsumer final : public TopicConsumer<types::StreamProvider> {
 public:
  OutputRoomEventConsumer(ConsumerDeps deps, types::StreamProvider* pduStream, types::StreamProvider* inviteStream,
                          roomserver::api::RoomserverInternalAPI* rsAPI);
  Error onMessage(const ConsumerRecord& msg) override;

 private:
  Error onNewRoomEvent(Context ctx, roomserver::api::OutputNewRoomEvent msg);
  Error onOldRoomEvent(Context ctx, const hollowmere::HeaderedEvent& ev);
  Error onNewInviteEvent(Context ctx, const roomserver::api::OutputNewInviteEvent& msg);
  Error onRetireInviteEvent(Context ctx, const roomserver::api::OutputRetireInviteEvent& msg);
  Error onRedactEvent(Context ctx, const roomserver::api::OutputRedactedEvent& msg);
  Error onNewPeek(Context ctx, const roomserver::api::OutputNewPeek& msg);
  Error onRetirePeek(Context ctx, const roomserver::api::OutputRetirePeek& msg);
  Result<types::StreamPosition> notifyJoinedPeeks(Context ctx, const hollowmere::HeaderedEvent& ev,
                                                  types::StreamPosition sp);
  // After a stored room event: ends the peeks its join ends, advances the
  // stream and wakes the room.
  Error announce(Context ctx, const hollowmere::HeaderedEvent& ev, types::StreamPosition pos, bool report);
  Result<hollowmere::HeaderedEvent> updateStateEvent(Context ctx, hollowmere::HeaderedEvent ev);

  types::StreamProvider* inviteStream_;
  roomserver::api::RoomserverInternalAPI* rsAPI_;
};

class OutputClientDataConsumer final : public TopicConsumer<types::StreamProvider> {
 public:
  OutputClientDataConsumer(ConsumerDeps deps, types::StreamProvider* stream);
  Error onMessage(const ConsumerRecord& msg) override;
};

class OutputReceiptEventConsumer final : public TopicConsumer<types::StreamProvider> {
 public:
  OutputReceiptEventConsumer(ConsumerDeps deps, types::StreamProvider* stream);
  Error onMessage(const ConsumerRecord& msg) override;
};

class OutputSendToDeviceEventConsumer final : public TopicConsumer<types::StreamProvider> {
 public:
  OutputSendToDeviceEventConsumer(ConsumerDeps deps, types::StreamProvider* stream);
  Error onMessage(const ConsumerRecord& msg) override;

 private:
  std::string serverName_;
};

class OutputTypingEventConsumer final : public TopicConsumer<types::StreamProvider> {
 public:
  OutputTypingEventConsumer(ConsumerDeps deps, caching::EDUCache* eduCache, types::StreamProvider* stream);
  // Sets the cache's time-out callback first.
  Error Start() override;
  Error onMessage(const ConsumerRecord& msg) override;

 private:
  caching::EDUCache* eduCache_;
};

class OutputKeyChangeEventConsumer final : public TopicConsumer<types::PartitionedStreamProvider> {
 public:
  OutputKeyChangeEventConsumer(ConsumerDeps deps, types::PartitionedStreamProvider* stream,
                               roomserver::api::RoomserverInternalAPI* rsAPI, keyserver::api::KeyInternalAPI* keyAPI);
  // Also records the stored offsets.
  Error Start() override;
  Error onMessage(const ConsumerRecord& msg) override;
  // The offset of the last message handled in a partition.
  std::map<int32_t, int64_t> PartitionOffsets();

 private:
  void updateOffset(const ConsumerRecord& msg);

  std::string serverName_;
  roomserver::api::RoomserverInternalAPI* rsAPI_;
  keyserver::api::KeyInternalAPI* keyAPI_;
  std::mutex partitionToOffsetMu_;
  std::map<int32_t, int64_t> partitionToOffset_;  // guarded by partitionToOffsetMu_
};

}  // namespace korvalin::syncapi::consumers
