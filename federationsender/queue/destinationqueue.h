#pragma once
// Everything that still has to reach one remote server, and the task that
// sends it. At most 128 events and 128 EDUs are held in memory; all of it
// is also in the store, so overflow, a stopped task or a restart lose
// nothing. While it holds work the task sends transactions of up to 50
// events and 50 EDUs, one after another; after a failure it waits out the
// server's back-off and sends the same transaction again; with nothing to
// do for 30 s it ends.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "federationsender/queue/queue.h"

namespace korvalin::federationsender::queue {

using types::Receipt;

inline constexpr size_t kMaxPDUsInMemory = 128;
inline constexpr size_t kMaxEDUsInMemory = 128;
inline constexpr size_t kMaxPDUsPerTransaction = 50;
inline constexpr size_t kMaxEDUsPerTransaction = 50;
inline constexpr std::chrono::seconds kQueueIdleTimeout{30};
inline constexpr std::chrono::minutes kTransactionTimeout{5};

class destinationQueue : public std::enable_shared_from_this<destinationQueue> {
 public:
  destinationQueue(OutgoingQueues* queues, ServerName destination,
                   std::shared_ptr<statistics::ServerStatistics> statistics)
      : queues_(queues), destination_(std::move(destination)), statistics_(std::move(statistics)) {}

  // Holds an item already stored for this destination in memory when
  // there is room (and the destination is not blacklisted). The caller
  // holds pendingMutex_ for writing and has checked that the queue has not
  // retired; it calls notify() once the lock is released.
  void holdPDU(const hollowmere::HeaderedEvent& ev, const Receipt& receipt);
  void holdEDU(const hollowmere::EDU& e, const Receipt& receipt);
  // Makes sure a task runs and tells it there is work.
  void notify();
  // Makes sure a task runs; with interrupt, a back-off in progress ends.
  void wakeQueueIfNeeded(bool interrupt);

  const ServerName& destination() const { return destination_; }

 private:
  friend class OutgoingQueues;

  // One transaction, kept unchanged until it is delivered.
  struct pendingTransaction {
    hollowmere::Transaction txn;
    std::vector<Receipt> pdus, edus;
  };
  struct queuedPDU {
    Receipt receipt;
    hollowmere::HeaderedEvent pdu;
  };
  struct queuedEDU {
    Receipt receipt;
    hollowmere::EDU edu;
  };

  template <class Item, class Queued>
  void hold(std::deque<Queued>& list, size_t max, const Item& item, const Receipt& receipt);
  void backgroundSend();
  void getPendingFromDatabase();
  pendingTransaction nextTransaction();
  Error send(const pendingTransaction& t);
  void delivered(const pendingTransaction& t);
  // Waits out the back-off until deadline; true when a wake-up ended it.
  bool waitOutBackoff(clocks::WallTime deadline);
  bool memoryEmpty();

  OutgoingQueues* const queues_;
  const ServerName destination_;
  const std::shared_ptr<statistics::ServerStatistics> statistics_;

  std::atomic<bool> running_{false};
  std::atomic<bool> overflowed_{false};
  // Set under queuesMutex_ and pendingMutex_ when the queue leaves the
  // registry; it then accepts nothing and starts no task.
  std::atomic<bool> retired_{false};

  std::shared_mutex pendingMutex_;
  std::deque<queuedPDU> pendingPDUs_;
  std::deque<queuedEDU> pendingEDUs_;

  std::mutex signalMutex_;
  std::condition_variable signal_;
  bool notified_ = false;
  bool backingOff_ = false;
  // Wake-ups asked for so far, and how many there were when the last attempt
  // to send started: a back-off ends once they differ.
  uint64_t interrupts_ = 0;
  uint64_t interruptsAtAttempt_ = 0;

  // Only the task touches this.
  std::optional<pendingTransaction> transaction_;
};

}  // namespace korvalin::federationsender::queue
