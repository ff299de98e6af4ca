#pragma once
// The seven stream providers that build a /sync response, one per position
// of the streaming token: room events, typing, receipts, invites,
// send-to-device, account data and device lists. Each knows its stream's
// latest position, which the consumers advance, and fills its share of a
// response from scratch or between two positions.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "internal/caching/typing.h"
#include "internal/task.h"
#include "keyserver/api/api.h"
#include "roomserver/api/internal_api.h"
#include "syncapi/internal/visibility.h"
#include "syncapi/storage/storage.h"
#include "syncapi/types/provider.h"
#include "userapi/api/api.h"

namespace korvalin::syncapi::streams {

using types::LogPosition;
using types::StreamPosition;
using types::SyncRequest;

inline bool IsAfter(StreamPosition a, StreamPosition b) { return a > b; }
inline bool IsAfter(const LogPosition& a, const LogPosition& b) { return a.IsAfter(b); }

// The latest position under a reader-writer lock; raised only.
template <class Base, class Position>
class LatestPositionProvider : public Base {
 public:
  explicit LatestPositionProvider(storage::Database* db) : DB(db) {}
  void Setup() override {}
  void Advance(Position latest) override {
    std::unique_lock<std::shared_mutex> lock(latestMutex_);
    if (IsAfter(latest, latest_)) latest_ = latest;
  }
  Position LatestPosition(Context) override {
    std::shared_lock<std::shared_mutex> lock(latestMutex_);
    return latest_;
  }

 protected:
  storage::Database* DB;

 private:
  std::shared_mutex latestMutex_;
  Position latest_{};
};

using DefaultStreamProvider = LatestPositionProvider<types::StreamProvider, StreamPosition>;
using DefaultPartitionedStreamProvider = LatestPositionProvider<types::PartitionedStreamProvider, LogPosition>;

// A provider whose complete sync is its incremental one from the start of
// the stream.
class FromStartStreamProvider : public DefaultStreamProvider {
 public:
  using DefaultStreamProvider::DefaultStreamProvider;
  StreamPosition CompleteSync(Context ctx, SyncRequest& req) override {
    return IncrementalSync(ctx, req, 0, LatestPosition(ctx));
  }
};

// A bounded pool of tasks, started on demand: by default the one for the
// rooms of complete syncs, at most 256 workers for all requests, a queue
// of 2048 items (a full queue makes the caller wait), a worker ending
// after 10 s without work.
class WorkerPool {
 public:
  explicit WorkerPool(int maxWorkers = 256, size_t queue = 2048, Clock::duration idle = std::chrono::seconds(10),
                      std::string name = "syncapi complete sync worker");
  void Queue(std::function<void()> item);

 private:
  bool claimWorker();
  void worker();
  const int maxWorkers_;
  const std::string name_;
  const Clock::duration idle_;
  // Shared with the workers, which may outlive a pool in tests.
  std::shared_ptr<Channel<std::function<void()>>> tasks_;
  std::shared_ptr<std::atomic<int32_t>> workers_;
};

// A room's new events up to the latest position, read once for all the
// requests that ask for the same range with the same timeline filter (the
// waiters one message wakes) and shared among them; each request applies
// its own history visibility and transaction IDs after. Only reads that end
// at the latest position are kept, and a new position forgets them all, so
// an answer holds what the store held when its position was reached.
class SharedRoomReads {
 public:
  // What one read found: the events and the token before the first.
  struct Read {
    storage::RecentEventsResult Recent;
    types::TopologyToken PrevBatch;
  };
  Result<std::shared_ptr<const Read>> Get(Context ctx, storage::Database& db, const std::string& roomID,
                                          const types::Range& r, const hollowmere::RoomEventFilter& filter,
                                          StreamPosition latest);
  // Forgets the reads that end before latest.
  void Advance(StreamPosition latest);
  // Turns sharing off (every request reads for itself) or on.
  void SetEnabled(bool on) { enabled_ = on; }
  // How many reads were served from another request's read.
  uint64_t Shared() const { return shared_.load(); }
  // Turns off (or on) answering for a room the store knows had no event in
  // the range without reading it; how many were answered so.
  void SetSkipsQuietRooms(bool on) { skipQuiet_ = on; }
  uint64_t Skipped() const { return skipped_.load(); }

 private:
  struct Slot;
  Result<std::shared_ptr<const Read>> read(Context ctx, storage::Database& db, const std::string& roomID,
                                           const types::Range& r, const hollowmere::RoomEventFilter& filter);
  std::mutex mu_;
  StreamPosition latest_ = 0;
  std::map<std::string, std::shared_ptr<Slot>> slots_;  // room, range and filter ->
  std::atomic<bool> enabled_{true};
  std::atomic<uint64_t> shared_{0};
  std::atomic<bool> skipQuiet_{true};
  std::atomic<uint64_t> skipped_{0};
};

// The timelines go through the history visibility rule, with the states
// at their events from the room server.
class PDUStreamProvider final : public DefaultStreamProvider {
 public:
  PDUStreamProvider(storage::Database* db, roomserver::api::RoomserverInternalAPI* rsAPI)
      : DefaultStreamProvider(db), rsAPI_(rsAPI) {}
  void Setup() override;
  void Advance(StreamPosition latest) override;
  StreamPosition CompleteSync(Context ctx, SyncRequest& req) override;
  StreamPosition IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from, StreamPosition to) override;
  SharedRoomReads& RoomReads() { return reads_; }

 private:
  roomserver::api::RoomserverInternalAPI* rsAPI_;
  std::unique_ptr<WorkerPool> workers_;
  SharedRoomReads reads_;
  internal::VisibilityMemo memo_;
};

class TypingStreamProvider final : public FromStartStreamProvider {
 public:
  TypingStreamProvider(storage::Database* db, caching::EDUCache* cache)
      : FromStartStreamProvider(db), EDUCache(cache) {}
  StreamPosition IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from, StreamPosition to) override;

 private:
  caching::EDUCache* EDUCache;
};

class ReceiptStreamProvider final : public FromStartStreamProvider {
 public:
  using FromStartStreamProvider::FromStartStreamProvider;
  void Setup() override;
  StreamPosition IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from, StreamPosition to) override;
};

class InviteStreamProvider final : public FromStartStreamProvider {
 public:
  using FromStartStreamProvider::FromStartStreamProvider;
  void Setup() override;
  StreamPosition IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from, StreamPosition to) override;
};

class SendToDeviceStreamProvider final : public FromStartStreamProvider {
 public:
  using FromStartStreamProvider::FromStartStreamProvider;
  void Setup() override;
  StreamPosition IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from, StreamPosition to) override;
};

class AccountDataStreamProvider final : public DefaultStreamProvider {
 public:
  AccountDataStreamProvider(storage::Database* db, userapi::api::UserInternalAPI* userAPI)
      : DefaultStreamProvider(db), userAPI_(userAPI) {}
  void Setup() override;
  StreamPosition CompleteSync(Context ctx, SyncRequest& req) override;
  StreamPosition IncrementalSync(Context ctx, SyncRequest& req, StreamPosition from, StreamPosition to) override;

 private:
  userapi::api::UserInternalAPI* userAPI_;
};

class DeviceListStreamProvider final : public DefaultPartitionedStreamProvider {
 public:
  DeviceListStreamProvider(storage::Database* db, roomserver::api::RoomserverInternalAPI* rsAPI,
                           keyserver::api::KeyInternalAPI* keyAPI)
      : DefaultPartitionedStreamProvider(db), rsAPI_(rsAPI), keyAPI_(keyAPI) {}
  // Starts at the key-change log's latest position.
  void Setup() override;
  LogPosition CompleteSync(Context ctx, SyncRequest& req) override;
  LogPosition IncrementalSync(Context ctx, SyncRequest& req, LogPosition from, LogPosition to) override;

 private:
  roomserver::api::RoomserverInternalAPI* rsAPI_;
  keyserver::api::KeyInternalAPI* keyAPI_;
};

struct Streams {
  std::unique_ptr<types::StreamProvider> PDUStreamProvider;
  std::unique_ptr<types::StreamProvider> TypingStreamProvider;
  std::unique_ptr<types::StreamProvider> ReceiptStreamProvider;
  std::unique_ptr<types::StreamProvider> InviteStreamProvider;
  std::unique_ptr<types::StreamProvider> SendToDeviceStreamProvider;
  std::unique_ptr<types::StreamProvider> AccountDataStreamProvider;
  std::unique_ptr<types::PartitionedStreamProvider> DeviceListStreamProvider;

  // Each provider's latest position in its own field.
  types::StreamingToken Latest(Context ctx);
};

// Makes the seven providers over the store and calls Setup of each, in the
// order of the token. The arguments must outlive the result.
std::unique_ptr<Streams> NewSyncStreamProviders(storage::Database* db, userapi::api::UserInternalAPI* userAPI,
                                                roomserver::api::RoomserverInternalAPI* rsAPI,
                                                keyserver::api::KeyInternalAPI* keyAPI, caching::EDUCache* typingCache);

// The JoinResponse of a room in a response: the one there, or a new one.
types::JoinResponse& JoinEntry(types::Response& res, const std::string& roomID);

}  // namespace korvalin::syncapi::streams
