/*
 * Takes an inbound transaction from request body to answer. Send parses the body, enforces the
 * limits, fills a shared txnReq and calls processTransaction, which checks the PDUs in turn and
 * submits those that pass to their room's worker, where runInputTask processes them. Meanwhile the
 * request's own thread handles the EDUs and then blocks on the wait group. Results are read out of
 * the tasks only after that wait, so the tasks need no lock of their own for the error they hand
 * back.
 */
#include "federationapi/routing/send.h"

#include <fmt/format.h>

#include <chrono>

#include "federationapi/routing/jsonread.h"
#include "federationapi/routing/responses.h"
#include "hollowmere/auth.h"
#include "hollowmere/canonicaljson.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "roomserver/api/wrappers.h"
#include "util/jsonerror.h"

namespace korvalin::federationapi::routing {

namespace json = boost::json;

// The static is initialised once, even when several threads ask at the same time. Setup calls this
// at start-up, so a registration failure shows there and not during the first transaction.
const FederationMetrics& Metrics() {
  static const FederationMetrics m = [] {
    auto& reg = metrics::DefaultRegistry();
    auto pdus = reg.NewCounter({.Subsystem = "federationapi",
                                .Name = "recv_pdus",
                                .Help = "Number of incoming PDUs from remote servers with labels for success"});
    auto edus = reg.NewCounter(
        {.Subsystem = "federationapi", .Name = "recv_edus", .Help = "Number of incoming EDUs from remote servers"});
    auto summary =
        reg.NewSummary({.Subsystem = "federationapi",
                        .Name = "process_event",
                        .Help = "How long it takes to process an incoming event and what work had to be done for it"});
    // All three results are tested before any is dereferenced below; Fatal does not return, so the
    // struct is built only from registered metrics.
    for (const Error& err : {pdus.ok() ? Error() : pdus.error(), edus.ok() ? Error() : edus.error(),
                             summary.ok() ? Error() : summary.error()}) {
      if (err) Log().WithError(err).Fatal("Failed to register the federation API's metrics");
    }
    return FederationMetrics{*pdus, &(*edus)->Add({}), *summary};
  }();
  return m;
}

std::string roomNotFoundError::Message() const { return fmt::format("room {} not found", GoQuote(RoomID)); }

std::string verifySigError::Message() const {
  return fmt::format("unable to verify signature of event {}: {}", GoQuote(EventID), Err.Message());
}

std::string missingPrevEventsError::Message() const {
  return fmt::format("unable to get prev_events for event {}: {}", GoQuote(EventID), Err.Message());
}

// PDUs of one transaction may belong to different rooms and so run on different workers at once,
// which is why the map is locked. A later call for the same event replaces the earlier value.
void txnReq::hadEvent(const std::string& eventID, bool had) {
  std::lock_guard<std::mutex> g(hadEventsMutex);
  hadEvents[eventID] = had;
}

// Queues and workers.

KeyedWorker<std::shared_ptr<inputTask>>& inputWorkers() {
  // Lives as long as the process, so no draining task outlives it.
  static auto* workers = [] {
    keyed::Options options;
    options.name = "federation-input";
    return new KeyedWorker<std::shared_ptr<inputTask>>([](std::shared_ptr<inputTask>& task) { runInputTask(*task); },
                                                       std::move(options));
  }();
  return *workers;
}

// Each path must call Done exactly once and only after its last write to the task:
// processTransaction blocks until the count reaches zero and then reads err.
void runInputTask(inputTask& task) {
  const FederationMetrics& m = Metrics();
  // The request ended while the task was still queued. It is dropped here, so a backlog of dead
  // requests does not hold up the room's later PDUs.
  if (task.ctx.Done()) {
    task.err = ErrDeadlineExceeded;
    m.pduCountTotal->Add({{"status", "expired"}}).Increment();
    task.wg->Done();
    return;
  }
  auto start = Clock::now();
  {
    // Neither the end of the request nor its cancellation stops the
    // processing; its values (the request's logger) come along.
    auto [ctx, cancel] = WithTimeout(WithoutCancel(task.ctx), kProcessEventTimeout);
    task.err = task.t->processEvent(ctx, task.event, &task.work);
    cancel();
  }
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  std::string outcome;
  // A PDU refused by the auth rules counts as handled: the error is logged and then cleared, so
  // the sender's result does not report it. Other errors stay in the task and are sent back.
  if (hollowmere::IsNotAllowed(task.err)) {
    outcome = "rejected";
    util::GetLogger(task.ctx)
        .WithError(task.err)
        .WithField("event_id", task.event.EventID())
        .WithField("rejected", true)
        .Warn("Failed to process incoming federation event, skipping");
    task.err = Error();
  } else if (task.err) {
    outcome = "fail";
    util::GetLogger(task.ctx)
        .WithError(task.err)
        .WithField("event_id", task.event.EventID())
        .WithField("rejected", false)
        .Warn("Failed to process incoming federation event, skipping");
  } else {
    m.pduCountTotal->Add({{"status", "success"}}).Increment();
    outcome = "ok";
  }
  metrics::CountAndSum(*m.processEventSummary, {{"work", task.work}, {"outcome", outcome}}).Observe(micros);
  task.wg->Done();
}

// The transaction.

namespace {

// The "room_id" of a PDU that is an object carrying one.
std::optional<std::string> roomIDOf(const std::string& pdu) {
  auto v = parseJSON(pdu);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const json::value* r = v->get_object().if_contains("room_id");
  if (!r || !r->is_string()) return std::nullopt;
  return std::string(r->get_string());
}

bool isBadJSON(const Error& err) { return err && dynamic_cast<const hollowmere::BadJSONError*>(err.Info()); }

}  // namespace

// A PDU meets one of three fates: skipped with no result when its room, version or format cannot
// be established, given a result with an error text when banned or badly signed, or queued. Bad
// JSON instead ends the whole call.
std::variant<hollowmere::RespSend, util::JSONResponse> txnReq::processTransaction(Context ctx) {
  const FederationMetrics& m = Metrics();
  Logger logger = util::GetLogger(ctx);
  std::map<std::string, hollowmere::PDUResult> results;
  auto wg = std::make_shared<WaitGroup>();
  std::vector<std::shared_ptr<inputTask>> tasks;
  // Each task holds this pointer, so the record outlives an early return. It requires the txnReq
  // to be owned by a shared_ptr already, or shared_from_this throws.
  std::shared_ptr<txnReq> self = shared_from_this();

  for (const std::string& pdu : Transaction.PDUs) {
    m.pduCountTotal->Add({{"status", "total"}}).Increment();
    // The room ID is read ahead of the real parse because the event can only be parsed once its
    // room's version is known.
    std::optional<std::string> roomID = roomIDOf(pdu);
    if (!roomID) {
      logger.Warn("Transaction: Failed to extract room ID from event");
      continue;
    }
    roomserver::api::QueryRoomVersionForRoomRequest vreq{*roomID};
    roomserver::api::QueryRoomVersionForRoomResponse vres;
    if (Error err = rsAPI->QueryRoomVersionForRoom(ctx, vreq, vres)) {
      logger.WithError(err).Warn(LogFormat("Transaction: Failed to query room version for room" + *roomID));
      continue;
    }
    auto event = hollowmere::NewEventFromUntrustedJSON(pdu, vres.RoomVersion);
    if (!event.ok()) {
      // PDUs queued earlier in the loop stay queued, kept valid by their shared pointers, but
      // nobody waits for them and the EDUs are not processed.
      if (isBadJSON(event.error())) return jsonerror::Respond(400, "M_BAD_JSON", "PDU contains bad JSON");
      logger.WithError(event.error()).Warnf("Transaction: Failed to parse event JSON of event {}", pdu);
      continue;
    }
    if (roomserver::api::IsServerBannedFromRoom(ctx, *rsAPI, event->RoomID(), Origin())) {
      results[event->EventID()] = {"Forbidden by server ACLs"};
      continue;
    }
    if (Error err = hollowmere::VerifyAllEventSignatures(ctx, {*event}, *keys)) {
      logger.WithError(err).Warnf("Transaction: Couldn't validate signature of event {}", GoQuote(event->EventID()));
      results[event->EventID()] = {err.Message()};
      continue;
    }
    // Counted before Submit, since the worker may finish and call Done before Submit even returns.
    wg->Add(1);
    auto task = std::make_shared<inputTask>(inputTask{ctx, self, *event, wg, {}, {}});
    tasks.push_back(task);
    inputWorkers().Submit(event->RoomID(), std::move(task));
  }

  processEDUs(ctx);
  wg->Wait();

  // Keyed by event ID, so the same event sent twice gives one entry. Of three PDUs, one lacking a
  // room_id, one banned and one processed, two appear in the results.
  for (const auto& task : tasks) results[task->event.EventID()] = {task->err.Message()};
  if (!results.empty()) {
    logger.Infof("Processed {} PDUs from transaction {}", results.size(), GoQuote(Transaction.TransactionID));
  }
  return hollowmere::RespSend{std::move(results)};
}

util::JSONResponse Send(http::Request& httpReq, const hollowmere::FederationRequest& request, const std::string& txnID,
                        const hollowmere::ServerName& serverName, roomserver::api::RoomserverInternalAPI* rsAPI,
                        deps::EDUServerInputAPI* eduAPI, deps::KeyInternalAPI* keyAPI, hollowmere::JSONVerifier* keys,
                        txnFederationClient* federation, transactions::MutexByRoom* roomsMu,
                        ServersInRoomProvider* servers, Clock::duration fetchBudget) {
  Context ctx = httpReq.ctx;
  // Each PDU is checked by its room version's rules.
  auto body = parseJSON(request.Content());
  auto notJSON = [](const Error& err) {
    return NotJSON("The request body could not be decoded into valid JSON. " + err.Message());
  };
  if (!body.ok()) return notJSON(body.error());
  if (!body->is_object()) return notJSON(NewError("json: the transaction must be an object"));

  auto t = std::make_shared<txnReq>();
  const json::object& o = body->get_object();
  // A missing or null list counts as empty; any other type that is not a list refuses the
  // transaction. The same holds for "edus", where a single malformed entry also refuses
  // everything.
  if (const json::value* pdus = o.if_contains("pdus"); pdus && !pdus->is_null()) {
    if (!pdus->is_array()) return notJSON(NewError("json: \"pdus\" must be a list"));
    for (const json::value& p : pdus->get_array()) t->Transaction.PDUs.push_back(hollowmere::EncodeJSON(p));
  }
  if (const json::value* edus = o.if_contains("edus"); edus && !edus->is_null()) {
    if (!edus->is_array()) return notJSON(NewError("json: \"edus\" must be a list"));
    for (const json::value& e : edus->get_array()) {
      auto edu = hollowmere::EDU::FromJSON(e);
      if (!edu.ok()) return notJSON(edu.error());
      t->Transaction.EDUs.push_back(std::move(*edu));
    }
  }
  // Exactly 50 PDUs and 100 EDUs still pass; 51 or 101 refuse the whole transaction before
  // anything is queued.
  if (t->Transaction.PDUs.size() > kMaxPDUsPerTransaction || t->Transaction.EDUs.size() > kMaxEDUsPerTransaction) {
    return BadJSON("max 50 pdus / 100 edus");
  }

  // The ID comes from the path and the origin from the signed request; fields of those names in
  // the body are not read.
  t->Transaction.TransactionID = txnID;
  t->Transaction.Origin = request.Origin();
  t->Transaction.Destination = serverName;
  t->rsAPI = rsAPI;
  t->eduAPI = eduAPI;
  t->keyAPI = keyAPI;
  t->keys = keys;
  t->federation = federation;
  t->roomsMu = roomsMu;
  t->servers = servers;
  t->fetchBudget = fetchBudget;

  util::GetLogger(ctx).Infof("Received transaction {} from {} containing {} PDUs, {} EDUs", GoQuote(txnID),
                             GoQuote(request.Origin()), t->Transaction.PDUs.size(), t->Transaction.EDUs.size());

  auto outcome = t->processTransaction(ctx);
  if (auto* answer = std::get_if<util::JSONResponse>(&outcome)) {
    // Encoded only for the log line; if that fails, an empty string is logged and the answer still
    // goes out.
    auto encoded = util::EncodeBody(answer->JSON);
    util::GetLogger(ctx)
        .WithField("jsonErr", encoded.ok() ? *encoded : std::string())
        .Error("t.processTransaction failed");
    return std::move(*answer);
  }
  return OK(std::get<hollowmere::RespSend>(outcome).ToJSON());
}

}  // namespace korvalin::federationapi::routing
