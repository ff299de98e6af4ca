#pragma once
// The transaction workers: one task per application service with a URL,
// pushing the service's queued events to it in numbered transactions of
// at most 50, one at a time. A transaction that fails is sent again, with
// the same ID and the same events, after an exponential back-off (1 s
// doubling to 64 s); its rows are deleted only once the service has
// answered 200.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "appservice/storage/storage.h"
#include "appservice/workers/state.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/client.h"
#include "internal/task.h"

namespace korvalin::appservice::workers {

// The most events of a new transaction.
inline constexpr int kTransactionBatchSize = 50;

using States = std::vector<std::shared_ptr<ApplicationServiceWorkerState>>;

// See WorkerOptions::GatherDelay.
inline constexpr std::chrono::milliseconds kGatherDelay{20};

struct WorkerOptions {
  // Waits out a back-off or a gathering; returns early when ctx ends.
  // Default: ctx.SleepFor.
  std::function<void(Context ctx, std::chrono::milliseconds)> Sleep;
  // After a transaction that emptied the queue, when more events were
  // announced while it was sent (a steady stream), the worker waits this
  // long before it reads the next batch, so that the stream goes out in
  // batches rather than as one transaction (and three queue writes) per
  // event. A worker that finds the queue empty waits for the next event as
  // before; a batch with more behind it is followed at once. Zero: never.
  std::chrono::milliseconds GatherDelay = kGatherDelay;
};

// Starts a worker task for every state whose service has a URL. The
// workers run until ctx ends; wg (when given) counts them while they run.
// client, db and the states must outlive the workers.
Error SetupTransactionWorkers(Context ctx, std::shared_ptr<http::Client> client, storage::Database* db,
                              const States& states, WaitGroup* wg, WorkerOptions opts = {});

}  // namespace korvalin::appservice::workers
