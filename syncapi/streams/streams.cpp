/*
 * Runs queued items on a bounded number of workers and puts the stream providers together. Queue
 * starts a worker while there is room for one, then hands the item over through a channel; a
 * worker takes items until it has been idle too long. The providers are made first and set up
 * after, and their positions together form the streaming token.
 */
#include "syncapi/streams/streams.h"

#include <mutex>

#include "internal/log.h"

namespace korvalin::syncapi::streams {

WorkerPool::WorkerPool(int maxWorkers, size_t queue, Clock::duration idle, std::string name)
    : maxWorkers_(maxWorkers),
      name_(std::move(name)),
      idle_(idle),
      tasks_(std::make_shared<Channel<std::function<void()>>>(queue)),
      workers_(std::make_shared<std::atomic<int32_t>>(0)) {}

bool WorkerPool::claimWorker() {
  int32_t n = workers_->load();
  // A failed exchange reloads n, so the limit is tested again each time. With a limit of 2 and a
  // count of 1, one of two callers makes it 2 and the other then returns false.
  while (n < maxWorkers_) {
    if (workers_->compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void WorkerPool::Queue(std::function<void()> item) {
  // Comes before Send, which blocks on a full queue: there has to be a worker to empty it.
  if (claimWorker()) worker();
  tasks_->Send(std::move(item));
}

void WorkerPool::worker() {
  // Captures copies of the members and not the pool itself, so that a worker does not depend on
  // the pool's life.
  Go(name_, [tasks = tasks_, workers = workers_, idle = idle_, max = maxWorkers_] {
    for (;;) {
      while (auto item = tasks->RecvFor(idle)) (*item)();
      workers->fetch_sub(1);
      // An item queued while this worker was giving up must still run.
      if (tasks->Size() == 0) return;
      int32_t n = workers->load();
      bool again = false;
      while (n < max && !(again = workers->compare_exchange_weak(n, n + 1))) {
      }
      if (!again) return;
    }
  });
}

types::StreamingToken Streams::Latest(Context ctx) {
  // The positions are read one after another, not as one snapshot; a stream may advance in
  // between.
  types::StreamingToken t;
  t.PDUPosition = PDUStreamProvider->LatestPosition(ctx);
  t.TypingPosition = TypingStreamProvider->LatestPosition(ctx);
  t.ReceiptPosition = ReceiptStreamProvider->LatestPosition(ctx);
  t.InvitePosition = InviteStreamProvider->LatestPosition(ctx);
  t.SendToDevicePosition = SendToDeviceStreamProvider->LatestPosition(ctx);
  t.AccountDataPosition = AccountDataStreamProvider->LatestPosition(ctx);
  t.DeviceListPosition = DeviceListStreamProvider->LatestPosition(ctx);
  return t;
}

std::unique_ptr<Streams> NewSyncStreamProviders(storage::Database* db, userapi::api::UserInternalAPI* userAPI,
                                                roomserver::api::RoomserverInternalAPI* rsAPI,
                                                keyserver::api::KeyInternalAPI* keyAPI,
                                                caching::EDUCache* typingCache) {
  auto s = std::make_unique<Streams>();
  s->PDUStreamProvider = std::make_unique<PDUStreamProvider>(db, rsAPI);
  s->TypingStreamProvider = std::make_unique<TypingStreamProvider>(db, typingCache);
  s->ReceiptStreamProvider = std::make_unique<ReceiptStreamProvider>(db);
  s->InviteStreamProvider = std::make_unique<InviteStreamProvider>(db);
  s->SendToDeviceStreamProvider = std::make_unique<SendToDeviceStreamProvider>(db);
  s->AccountDataStreamProvider = std::make_unique<AccountDataStreamProvider>(db, userAPI);
  s->DeviceListStreamProvider = std::make_unique<DeviceListStreamProvider>(db, rsAPI, keyAPI);
  // Raises the position to the store's latest and makes the worker pool, so it has to run before
  // any sync.
  s->PDUStreamProvider->Setup();
  s->TypingStreamProvider->Setup();
  s->ReceiptStreamProvider->Setup();
  s->InviteStreamProvider->Setup();
  s->SendToDeviceStreamProvider->Setup();
  s->AccountDataStreamProvider->Setup();
  s->DeviceListStreamProvider->Setup();
  return s;
}

// The lookup inserts, so a call for a room with nothing to tell leaves an empty entry in the
// response.
types::JoinResponse& JoinEntry(types::Response& res, const std::string& roomID) { return res.Rooms.Join[roomID]; }

}  // namespace korvalin::syncapi::streams
