#pragma once
// Inbound transactions: the PUT /send/{txnID} handler, the per-transaction
// record and what it does with each PDU and EDU. Every accepted PDU is
// queued on its room's input worker (one process-wide queue per room, so a
// room's PDUs are processed one at a time, across all transactions), runs
// under its own 5-minute limit detached from the request, and may have to
// fetch its missing auth events, the events before it, or the state before
// those from other servers before the room server takes it. That fetching
// has a budget of its own (federation_api.fetch_budget), well inside the
// 5 minutes: every later PDU of the room waits behind it, so one server
// that takes a request and never answers must not hold them for long.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/summary.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "federationapi/deps.h"
#include "federationapi/routing/federationclient.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/request.h"
#include "hollowmere/signing.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/message.h"
#include "internal/keyedworker.h"
#include "internal/task.h"
#include "internal/transactions/mutexbyroom.h"
#include "roomserver/api/internal_api.h"
#include "util/json.h"

namespace korvalin::federationapi::routing {

// At most this many PDUs and EDUs in one transaction.
inline constexpr size_t kMaxPDUsPerTransaction = 50;
inline constexpr size_t kMaxEDUsPerTransaction = 100;
// Each PDU's processing, from when its worker reaches it.
inline constexpr std::chrono::minutes kProcessEventTimeout{5};
// What /get_missing_events asks for.
inline constexpr int kMissingEventsLimit = 20;
// Single-event fetches in flight for one state lookup.
inline constexpr size_t kStateFetchConcurrency = 8;
// Time-out of a typing notice received from another server.
inline constexpr int64_t kTypingTimeoutMS = 30000;

// The federation API's metrics, registered in the process's registry the
// first time they are asked for (a registration failure ends the process).
struct FederationMetrics {
  prometheus::Family<prometheus::Counter>* pduCountTotal;        // by "status"
  prometheus::Counter* eduCountTotal;                            //
  prometheus::Family<prometheus::Summary>* processEventSummary;  // by "work" and "outcome", microseconds
};
const FederationMetrics& Metrics();

// Further servers to ask for a room's missing events.
class ServersInRoomProvider {
 public:
  virtual ~ServersInRoomProvider() = default;
  // event may be null.
  virtual std::vector<hollowmere::ServerName> GetServersForRoom(Context ctx, const std::string& roomID,
                                                                const hollowmere::Event* event) = 0;
};

// This server does not know the room or has nobody in it.
class roomNotFoundError final : public ErrorInfo {
 public:
  explicit roomNotFoundError(std::string roomID) : RoomID(std::move(roomID)) {}
  std::string Message() const override;
  std::string RoomID;
};

// An event fetched from another server does not verify.
class verifySigError final : public ErrorInfo {
 public:
  verifySigError(std::string eventID, Error err) : EventID(std::move(eventID)), Err(std::move(err)) {}
  std::string Message() const override;
  const ErrorInfo* Cause() const override { return Err.Info(); }
  std::string EventID;
  Error Err;
};

// The events before a PDU could not be had.
class missingPrevEventsError final : public ErrorInfo {
 public:
  missingPrevEventsError(std::string eventID, Error err) : EventID(std::move(eventID)), Err(std::move(err)) {}
  std::string Message() const override;
  const ErrorInfo* Cause() const override { return Err.Info(); }
  std::string EventID;
  Error Err;
};

// A room's state at an event: the state events and their auth chain.
using hollowmere::RespState;

// One candidate state before the backwards extremity of a gap; trustworthy
// when the local room server gave it.
struct respState {
  bool trustworthy = false;
  RespState state;
};

// One inbound transaction, shared by the request and the tasks processing
// its PDUs.
struct txnReq : std::enable_shared_from_this<txnReq> {
  hollowmere::Transaction Transaction;
  // How long fetching what one PDU lacks may take in all; zero: as long as
  // the PDU's own limit allows.
  Clock::duration fetchBudget{};
  roomserver::api::RoomserverInternalAPI* rsAPI = nullptr;
  deps::EDUServerInputAPI* eduAPI = nullptr;  // may be null: EDUs for it are dropped
  deps::KeyInternalAPI* keyAPI = nullptr;     // may be null: device-list updates are dropped
  hollowmere::JSONVerifier* keys = nullptr;
  txnFederationClient* federation = nullptr;
  transactions::MutexByRoom* roomsMu = nullptr;
  ServersInRoomProvider* servers = nullptr;  // may be null

  // Event ID -> whether the room server is known to have it.
  std::mutex hadEventsMutex;
  std::map<std::string, bool> hadEvents;
  // Every event the recovery has loaded or fetched; the first copy stored
  // under an ID is the one every later user gets.
  std::mutex haveEventsMutex;
  std::unordered_map<std::string, hollowmere::HeaderedEvent> haveEvents;

  const hollowmere::ServerName& Origin() const { return Transaction.Origin; }

  // Checks and queues every PDU, processes the EDUs, waits for the PDUs
  // and gives one result per event ID, or the error answer that ends the
  // whole transaction.
  std::variant<hollowmere::RespSend, util::JSONResponse> processTransaction(Context ctx);
  void hadEvent(const std::string& eventID, bool had);

  // EDUs.
  void processEDUs(Context ctx);
  Error processReceiptEvent(Context ctx, const std::string& userID, const std::string& roomID,
                            const std::string& receiptType, hollowmere::Timestamp timestamp,
                            const std::vector<std::string>& eventIDs);
  void processDeviceListUpdate(Context ctx, const hollowmere::EDU& e);

  // One PDU on its room's worker; work receives the path it took.
  Error processEvent(Context ctx, const hollowmere::Event& e, std::string* work);
  Error retrieveMissingAuthEvents(Context ctx, const hollowmere::Event& e,
                                  const roomserver::api::QueryMissingAuthPrevEventsResponse& missing);

  // The gap before a PDU.
  Error processEventWithMissingState(Context ctx, const hollowmere::Event& e,
                                     const hollowmere::RoomVersion& roomVersion);
  Result<respState> lookupStateAfterEvent(Context ctx, const hollowmere::RoomVersion& roomVersion,
                                          const std::string& roomID, const std::string& eventID);
  std::optional<RespState> lookupStateAfterEventLocally(Context ctx, const std::string& roomID,
                                                        const std::string& eventID);
  Result<RespState> resolveStatesAndCheck(Context ctx, const hollowmere::RoomVersion& roomVersion,
                                          const std::vector<respState>& states,
                                          const hollowmere::Event& backwardsExtremity);
  hollowmere::HeaderedEvent cacheAndReturn(const hollowmere::HeaderedEvent& ev);

  // Fetching from other servers.
  std::vector<hollowmere::ServerName> getServers(Context ctx, const std::string& roomID,
                                                 const hollowmere::Event* event);
  Result<std::vector<hollowmere::Event>> getMissingEvents(Context ctx, const hollowmere::Event& e,
                                                          const hollowmere::RoomVersion& roomVersion);
  Result<RespState> lookupMissingStateViaStateIDs(Context ctx, const std::string& roomID, const std::string& eventID,
                                                  const hollowmere::RoomVersion& roomVersion);
  Result<RespState> lookupMissingStateViaState(Context ctx, const std::string& roomID, const std::string& eventID,
                                               const hollowmere::RoomVersion& roomVersion);
  RespState createRespStateFromStateIDs(const hollowmere::RespStateIDs& stateIDs);
  Result<hollowmere::HeaderedEvent> lookupEvent(Context ctx, const hollowmere::RoomVersion& roomVersion,
                                                const std::string& roomID, const std::string& eventID);

  // One server's answer to GET /event for eventID: the event it holds,
  // parsed for the room version. An answer holding another event counts
  // as none. failure says how a failure came about.
  enum class fetchFailure { none, request, parse, otherEvent };
  Result<hollowmere::Event> fetchEvent(Context ctx, const hollowmere::ServerName& server, const std::string& eventID,
                                       const hollowmere::RoomVersion& roomVersion, fetchFailure* failure);
};

// nil when the event is allowed by the given state.
Error checkAllowedByState(const hollowmere::Event& e, const std::vector<hollowmere::Event>& stateEvents);

// One accepted PDU waiting for, or being processed by, its room's worker.
struct inputTask {
  Context ctx;  // the request's
  std::shared_ptr<txnReq> t;
  hollowmere::Event event;
  std::shared_ptr<WaitGroup> wg;
  Error err;
  std::string work;
};

// The process-wide workers, one per room, each made on first use and never
// removed. A room's draining task ends as soon as its queue is empty.
KeyedWorker<std::shared_ptr<inputTask>>& inputWorkers();

// Processes one task: expired when its request has ended, otherwise under
// its own limit; marks it done in its wait group.
void runInputTask(inputTask& task);

// The handler of PUT /send/{txnID}; fetchBudget as in txnReq.
util::JSONResponse Send(http::Request& httpReq, const hollowmere::FederationRequest& request, const std::string& txnID,
                        const hollowmere::ServerName& serverName, roomserver::api::RoomserverInternalAPI* rsAPI,
                        deps::EDUServerInputAPI* eduAPI, deps::KeyInternalAPI* keyAPI, hollowmere::JSONVerifier* keys,
                        txnFederationClient* federation, transactions::MutexByRoom* roomsMu,
                        ServersInRoomProvider* servers, Clock::duration fetchBudget);

}  // namespace korvalin::federationapi::routing
