/*
 * Delivers a service's queued events in a loop: wait for a wake-up, read a batch, send it, then
 * delete its rows. The store carries what has to survive a restart, namely the rows and the
 * transaction ID written on them before the first send, while the shared worker state holds the
 * wake-up flag and the back-off exponent. A failed send leaves rows and flag as they were, so the
 * next pass builds the same transaction again. Store failures end in a Fatal log call rather than
 * a retry.
 */
#include "appservice/workers/transaction_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "appservice/internal/http.h"
#include "hollowmere/clientevent.h"
#include "internal/log.h"

namespace korvalin::appservice::workers {

namespace {

constexpr int kMaxBackoffExponent = 6;

struct Transaction {
  std::string JSON;
  int64_t TxnID = 0;
  int64_t MaxID = 0;
  bool EventsRemaining = false;
};

// The next batch as a transaction body; waiting rows get a fresh ID first,
// which they keep until the service accepts them.
Result<Transaction> createTransaction(Context ctx, storage::Database& db, const std::string& appServiceID) {
  KV_ASSIGN_OR_RETURN(storage::EventsBatch batch,
                      db.GetEventsWithAppServiceID(ctx, appServiceID, kTransactionBatchSize));
  Transaction t;
  t.TxnID = batch.TxnID;
  t.MaxID = batch.MaxID;
  t.EventsRemaining = batch.EventsRemaining;
  if (batch.TxnID == -1) {
    // -1 marks rows that have no ID yet. The new one is stored before anything is sent, so a
    // failed send or a restart finds it on the rows and repeats it; MaxID bounds the update to the
    // rows just read.
    KV_ASSIGN_OR_RETURN(t.TxnID, db.GetLatestTxnID(ctx));
    KV_TRY(db.UpdateTxnIDForEvents(ctx, appServiceID, batch.MaxID, t.TxnID));
  }
  hollowmere::ApplicationServiceTransaction body;
  body.Events = hollowmere::HeaderedToClientEvents(batch.Events, hollowmere::FormatAll);
  t.JSON = boost::json::serialize(body.ToJSON());
  return t;
}

Error send(Context ctx, http::Client& client, const config::ApplicationService& as, int64_t txnID,
           const std::string& body) {
  http::Request req;
  req.method = "PUT";
  // Escaping keeps the token in one parameter: "a b&c" becomes a+b%26c, where a bare & would start
  // another parameter.
  req.target = fmt::format("{}/transactions/{}?access_token={}", as.URL, txnID, http::QueryEscape(as.HSToken));
  req.headers.Set("Content-Type", "application/json");
  req.body = body;
  KV_ASSIGN_OR_RETURN(http::Response res, internal::Send(ctx, client, req, as.HSToken));
  if (res.status != 200) return Errorf("non-OK status code {} returned from AS", res.status);
  return Error();
}

void backoff(Context ctx, ApplicationServiceWorkerState& state, const Error& err, const WorkerOptions& opts) {
  // The wait uses the exponent before it is raised: 3 gives 1 << 3 = 8 s now and 16 s after the
  // next failure.
  const int backoffSeconds = 1 << state.Backoff;
  Log()
      .WithField("appservice", state.AppService.ID)
      .WithError(err)
      .Warnf("unable to send transactions successfully, backing off for {}s", backoffSeconds);
  state.Backoff = std::min(state.Backoff + 1, kMaxBackoffExponent);
  opts.Sleep(ctx, std::chrono::seconds(backoffSeconds));  // whole seconds, as milliseconds
}

// Store calls run without a deadline; ctx only ends the loop (and
// interrupts a request or a back-off in progress).
void worker(Context ctx, http::Client& client, storage::Database& db, ApplicationServiceWorkerState& state,
            const WorkerOptions& opts) {
  const std::string& id = state.AppService.ID;
  const Context store = Context::Background();
  Log().WithField("appservice", id).Info("Starting application service");
  auto count = db.CountEventsWithAppServiceID(store, id);
  if (!count.ok()) {
    Log()
        .WithField("appservice", id)
        .WithError(count.error())
        .Fatal("appservice worker unable to read queued events from DB");
  }
  // What a previous run left queued goes out without waiting for news.
  if (*count > 0) state.NotifyNewEvents();

  while (state.WaitForNewEvents(ctx)) {
    // Taken before the batch is read. Taken later, it could cover an announcement whose event the
    // batch missed, and the flag would be cleared with that event still queued.
    const uint64_t seen = state.WakeUps();
    auto txn = createTransaction(store, db, id);
    if (!txn.ok()) {
      Log().WithField("appservice", id).WithError(txn.error()).Fatal("appservice worker unable to create transaction");
    }
    if (Error err = send(ctx, client, state.AppService, txn->TxnID, txn->JSON)) {
      // A send cut short by shutdown is not counted as a failure: the rows keep their ID and the
      // next start sends them.
      if (ctx.Done()) break;
      Log().WithField("appservice", id).WithError(err).Error("unable to send event");
      // EventsReady stays set: the same transaction goes again after it.
      backoff(ctx, state, err, opts);
      continue;
    }
    state.Backoff = 0;
    if (!txn->EventsRemaining) state.FinishEventProcessing(seen);
    if (Error err = db.RemoveEventsBeforeAndIncludingID(store, id, txn->MaxID)) {
      Log().WithField("appservice", id).WithError(err).Fatal("unable to remove appservice events from the database");
    }
    if (!txn->EventsRemaining && opts.GatherDelay.count() > 0 && state.EventsReady()) {
      opts.Sleep(ctx, opts.GatherDelay);
    }
  }
}

}  // namespace

Error SetupTransactionWorkers(Context ctx, std::shared_ptr<http::Client> client, storage::Database* db,
                              const States& states, WaitGroup* wg, WorkerOptions opts) {
  if (!opts.Sleep) opts.Sleep = [](Context c, std::chrono::milliseconds d) { (void)c.SleepFor(d); };
  for (const auto& state : states) {
    if (state->AppService.URL.empty()) continue;
    // Counted here rather than in the task, so that a Wait right after this function cannot miss a
    // worker that has not begun.
    if (wg != nullptr) wg->Add(1);
    Go("appservice worker " + state->AppService.ID, [ctx, client, db, state, wg, opts] {
      worker(ctx, *client, *db, *state, opts);
      if (wg != nullptr) wg->Done();
    });
  }
  return Error();
}

}  // namespace korvalin::appservice::workers
