/*
 * Runs the delivery loop of one remote server. Senders put stored items into memory under
 * pendingMutex_ and then call notify, which starts backgroundSend if it isn't running. The task
 * refills memory from the store, builds a transaction, sends it, and removes its items from memory
 * and store once it is delivered. Failures go to the shared statistics, whose back-off or
 * blacklisting the next round reads. Wake-ups and their counters are guarded by signalMutex_, and
 * retire decides when the task may end.
 */
#include "federationsender/queue/destinationqueue.h"

#include <fmt/format.h>

#include <set>

#include "internal/goformat.h"
#include "internal/log.h"
#include "lindquay/errors.h"
#include "setup/config/config.h"

namespace korvalin::federationsender::queue {

// Appends the item if the list has room. With 128 entries held, the 129th is left to the store and
// overflowed_ makes the task read it back later. For a blacklisted server nothing is held and the
// flag stays as it was.
template <class Item, class Queued>
void destinationQueue::hold(std::deque<Queued>& list, size_t max, const Item& item, const Receipt& receipt) {
  if (statistics_->Blacklisted()) return;
  if (list.size() < max) {
    list.push_back(Queued{receipt, item});
  } else {
    overflowed_ = true;
  }
}

void destinationQueue::holdPDU(const hollowmere::HeaderedEvent& ev, const Receipt& receipt) {
  hold(pendingPDUs_, kMaxPDUsInMemory, ev, receipt);
}

void destinationQueue::holdEDU(const hollowmere::EDU& e, const Receipt& receipt) {
  hold(pendingEDUs_, kMaxEDUsInMemory, e, receipt);
}

// The flag is set under signalMutex_ so that a task about to go idle either sees it in its wait
// condition or is woken by the signal.
void destinationQueue::notify() {
  wakeQueueIfNeeded(false);
  std::lock_guard<std::mutex> g(signalMutex_);
  notified_ = true;
  signal_.notify_all();
}

// The running_ test is only a shortcut: two callers may both pass it and spawn a task, and
// backgroundSend lets one of them go on. The spawned task holds a shared_ptr to the queue, which
// keeps it alive after it has left the registry.
void destinationQueue::wakeQueueIfNeeded(bool interrupt) {
  if (retired_) return;
  if (interrupt) {
    // Counted even when no back-off is being waited out yet: a wake-up that
    // comes while an attempt is still out must end the back-off that its
    // failure starts.
    std::lock_guard<std::mutex> g(signalMutex_);
    ++interrupts_;
    if (backingOff_) signal_.notify_all();
  }
  if (!running_) {
    auto self = shared_from_this();
    queues_->spawn("federation sender queue " + destination_, [self] { self->backgroundSend(); });
  }
}

bool destinationQueue::memoryEmpty() {
  std::shared_lock<std::shared_mutex> g(pendingMutex_);
  return pendingPDUs_.empty() && pendingEDUs_.empty();
}

void destinationQueue::backgroundSend() {
  // The exchange is atomic, so of several tasks started together one proceeds and the rest return.
  if (running_.exchange(true)) return;
  if (retired_) {
    running_ = false;
    return;
  }
  QueueMetrics& m = queues_->metrics_;
  m.DestinationQueueRunning->Increment();
  // The queue has left the registry by now (retire), so no one starts a
  // second task on it.
  ScopeGuard onExit([&] {
    running_ = false;
    m.DestinationQueueRunning->Decrement();
  });
  clocks::Clock& clock = *queues_->clock_;
  const Context& ctx = queues_->ctx_;
  // Forces a read of the store in the first round, since items may be waiting there from before
  // this queue existed.
  overflowed_ = true;
  bool skipBackoff = false;
  for (;;) {
    if (ctx.Done()) {
      queues_->retire(this, true);
      return;
    }
    if (overflowed_) getPendingFromDatabase();

    // An unfinished transaction counts as work, so idling needs both no transaction and empty
    // lists.
    if (!transaction_ && memoryEmpty()) {
      std::unique_lock<std::mutex> lock(signalMutex_);
      const bool woken =
          clock.WaitUntil(ctx, lock, signal_, clock.Now() + kQueueIdleTimeout, [&] { return notified_; });
      notified_ = false;
      lock.unlock();
      if (woken || ctx.Done()) continue;
      // Retiring can be refused when work arrived after the wait timed out; the loop then carries
      // on with it.
      if (queues_->retire(this, false)) return;
      continue;
    }
    {
      std::lock_guard<std::mutex> g(signalMutex_);
      notified_ = false;
    }

    auto [until, blacklisted] = statistics_->BackoffInfo();
    if (blacklisted) {
      Log().Warnf("Blacklisting {} due to exceeding backoff threshold", GoQuote(destination_));
      {
        // Only memory is emptied; the stored items aren't touched here. The transaction goes too,
        // as its receipts refer to the front of the lists just cleared.
        std::unique_lock<std::shared_mutex> g(pendingMutex_);
        pendingPDUs_.clear();
        pendingEDUs_.clear();
      }
      transaction_.reset();
      queues_->retire(this, true);
      return;
    }
    const clocks::WallTime now = clock.Now();
    if (!skipBackoff && until && *until > now) {
      Log().Warnf("Backing off {} for {}", GoQuote(destination_),
                  config::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now)));
      // The next round checks for shutdown and blacklisting again. If a wake-up ended the wait,
      // skipBackoff lets one attempt through although the deadline still lies ahead.
      skipBackoff = waitOutBackoff(*until);
      continue;
    }
    skipBackoff = false;

    if (!transaction_) transaction_ = nextTransaction();
    {
      std::lock_guard<std::mutex> g(signalMutex_);
      // Taken before sending, so a wake-up during the attempt counts. With 3 interrupts at the
      // start and 4 when the send fails, the back-off that follows ends at once.
      interruptsAtAttempt_ = interrupts_;
    }
    if (Error err = send(*transaction_)) {
      (void)statistics_->Failure();
      // transaction_ is kept, so the retry has the same ID and content even if more items have
      // come in since.
      continue;
    }
    statistics_->Success();
    delivered(*transaction_);
    transaction_.reset();
  }
}

// The idle wait uses the same signal_, but the condition here looks at the interrupt counter
// alone. New work from notify therefore doesn't cut a back-off short.
bool destinationQueue::waitOutBackoff(clocks::WallTime deadline) {
  QueueMetrics& m = queues_->metrics_;
  std::unique_lock<std::mutex> lock(signalMutex_);
  backingOff_ = true;
  m.DestinationQueueBackingOff->Increment();
  const bool interrupted = queues_->clock_->WaitUntil(queues_->ctx_, lock, signal_, deadline,
                                                      [&] { return interrupts_ != interruptsAtAttempt_; });
  m.DestinationQueueBackingOff->Decrement();
  backingOff_ = false;
  // One wake-up ends one back-off.
  interruptsAtAttempt_ = interrupts_;
  return interrupted;
}

void destinationQueue::getPendingFromDatabase() {
  std::unique_lock<std::shared_mutex> g(pendingMutex_);
  // overflowed_ stays set here, so a later round tries again once a delivery has made room.
  if (pendingPDUs_.size() >= kMaxPDUsInMemory && pendingEDUs_.size() >= kMaxEDUsInMemory) return;
  const Context ctx = Context::Background();
  // The store answers with the destination's oldest items; those already
  // held are among them, so asking for a full memory's worth tells from a
  // short answer that nothing more is stored.
  auto refill = [&](auto& list, size_t max, auto read, const char* what) {
    if (list.size() >= max) return;
    auto items = read(static_cast<int>(max));
    if (!items.ok()) {
      Log().WithError(items.error()).Errorf("Failed to get pending {} for {}", what, GoQuote(destination_));
      return;
    }
    // Receipts identify what is already in memory. With 100 held and 128 returned, those 100 are
    // skipped and 28 are added; the list is then full and overflowed_ stays set.
    std::set<Receipt> held;
    for (const auto& q : list) held.insert(q.receipt);
    for (auto& [receipt, item] : *items) {
      if (list.size() >= max) break;
      if (held.count(receipt)) continue;
      list.push_back({receipt, std::move(item)});
    }
  };
  refill(
      pendingPDUs_, kMaxPDUsInMemory, [&](int limit) { return queues_->db_->GetPendingPDUs(ctx, destination_, limit); },
      "PDUs");
  refill(
      pendingEDUs_, kMaxEDUsInMemory, [&](int limit) { return queues_->db_->GetPendingEDUs(ctx, destination_, limit); },
      "EDUs");
  if (pendingPDUs_.size() < kMaxPDUsInMemory && pendingEDUs_.size() < kMaxEDUsInMemory) overflowed_ = false;
}

destinationQueue::pendingTransaction destinationQueue::nextTransaction() {
  pendingTransaction t;
  clocks::Clock& clock = *queues_->clock_;
  // At clock reading 1000 with 7 successes the ID is "1000-7". The success count tells apart
  // transactions built within the same millisecond.
  t.txn.TransactionID = fmt::format("{}-{}", clock.NowMillis(), statistics_->SuccessCount());
  t.txn.Origin = queues_->origin_;
  t.txn.Destination = destination_;
  t.txn.OriginServerTS = static_cast<hollowmere::Timestamp>(clock.NowMillis());
  std::shared_lock<std::shared_mutex> g(pendingMutex_);
  // Takes from the front without removing anything, as delivery isn't certain yet. 120 waiting
  // events go out as 50, 50 and 20.
  for (size_t i = 0; i < pendingPDUs_.size() && i < kMaxPDUsPerTransaction; i++) {
    t.txn.PDUs.push_back(pendingPDUs_[i].pdu.EventRef().JSON());
    t.pdus.push_back(pendingPDUs_[i].receipt);
  }
  for (size_t i = 0; i < pendingEDUs_.size() && i < kMaxEDUsPerTransaction; i++) {
    t.txn.EDUs.push_back(pendingEDUs_[i].edu);
    t.edus.push_back(pendingEDUs_[i].receipt);
  }
  return t;
}

Error destinationQueue::send(const pendingTransaction& t) {
  Log()
      .WithField("server_name", destination_)
      .Debugf("Sending transaction {} containing {} PDUs, {} EDUs", GoQuote(t.txn.TransactionID), t.txn.PDUs.size(),
              t.txn.EDUs.size());
  // Derived from ctx_, so shutdown as well as the five-minute limit can end the request.
  auto bounded = WithTimeout(queues_->ctx_, kTransactionTimeout);
  const Context& ctx = bounded.first;
  ScopeGuard release([&] { bounded.second(); });
  auto res = queues_->client_->SendTransaction(ctx, t.txn);
  if (res.ok()) return {};
  Error err = res.error();
  // A failure status of the peer goes without a line; anything else is
  // worth one.
  if (dynamic_cast<const lindquay::RecordError<lindquay::HTTPError>*>(err.Info()) == nullptr) {
    Log()
        .WithField("destination", destination_)
        .WithError(err)
        .Debugf("Failed to send transaction {}", GoQuote(t.txn.TransactionID));
  }
  return err;
}

void destinationQueue::delivered(const pendingTransaction& t) {
  {
    // Erasing by count works because senders and refills append at the back and this same task
    // does all the removing, so the transaction's items are still in front.
    std::unique_lock<std::shared_mutex> g(pendingMutex_);
    pendingPDUs_.erase(pendingPDUs_.begin(), pendingPDUs_.begin() + static_cast<std::ptrdiff_t>(t.pdus.size()));
    pendingEDUs_.erase(pendingEDUs_.begin(), pendingEDUs_.begin() + static_cast<std::ptrdiff_t>(t.edus.size()));
  }
  // A background context lets the delivery be recorded even when shutdown has begun. The store is
  // updated after pendingMutex_ is released, so senders don't wait for it.
  const Context ctx = Context::Background();
  if (!t.pdus.empty()) {
    if (Error err = queues_->db_->CleanPDUs(ctx, destination_, t.pdus)) {
      Log().WithError(err).Errorf("Failed to clean PDUs for server {}", GoQuote(destination_));
    }
  }
  if (!t.edus.empty()) {
    if (Error err = queues_->db_->CleanEDUs(ctx, destination_, t.edus)) {
      Log().WithError(err).Errorf("Failed to clean EDUs for server {}", GoQuote(destination_));
    }
  }
}

}  // namespace korvalin::federationsender::queue
