// Sending a message or state event into a room: built on the room's
// latest events, checked against the room's rules, then handed to the
// room server; a transaction ID makes a repeat answer the first result.

#include <boost/json.hpp>
#include <chrono>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/auth.h"
#include "internal/eventutil/eventutil.h"
#include "roomserver/api/wrappers.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
using Resp = util::JSONResponse;

namespace {

// Asking the family again with the same label yields the same histogram, so the reference may be
// kept.
prometheus::Histogram& durationOf(const char* action) {
  return SendEventDuration().Add({{"action", action}}, SendEventDurationBuckets());
}

// The cast drops fractions of a millisecond: 1.9 ms is observed as 1, and anything under 1 ms as
// 0.
void observeMillis(prometheus::Histogram& h, std::chrono::steady_clock::duration d) {
  h.Observe(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

// Holds a room's send lock for one sender until it goes out of scope.
class SendLock {
 public:
  // The lock is taken on key_, not on key, because key has been moved from by the time the body
  // runs.
  SendLock(transactions::MutexByRoom& locks, std::string key) : locks_(locks), key_(std::move(key)) {
    locks_.Lock(key_);
  }
  // Runs on every way out of the holder's scope, early returns included, and frees the same key
  // the constructor locked.
  ~SendLock() { locks_.Unlock(key_); }
  // A copy would unlock the key a second time, so copying is ruled out.
  SendLock(const SendLock&) = delete;
  SendLock& operator=(const SendLock&) = delete;

 private:
  transactions::MutexByRoom& locks_;
  std::string key_;
};

// The built event, or the answer when it cannot be sent.
std::variant<hollowmere::HeaderedEvent, Resp> generateSendEvent(http::Request& req, const Device& dev,
                                                                const std::string& roomID, const std::string& eventType,
                                                                const std::optional<std::string>& stateKey,
                                                                const config::ClientAPI& cfg, RoomserverAPI& rsAPI) {
  // Filled by the callback below, and only once the body has proved to be a JSON object; an array,
  // string or number ends in the error answer instead.
  boost::json::value content;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) -> Error {
        if (!v.is_object()) return NewError("json: cannot unmarshal a non-object into the event content");
        content = v;
        return {};
      })) {
    return *bad;
  }
  auto evTime = EventTime(req, dev);
  if (!evTime.ok()) return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", evTime.error().Message());

  hollowmere::EventBuilder builder;
  builder.Sender = dev.UserID;
  builder.RoomID = roomID;
  builder.Type = eventType;
  // An unset key makes a message event, while a set but empty one still makes a state event, so
  // the optional is passed on as it is.
  builder.StateKey = stateKey;
  if (Error err = builder.SetContent(content)) {
    util::GetLogger(req.ctx).WithError(err).Error("builder.SetContent failed");
    return jsonerror::InternalServerError();
  }

  // Filled by QueryAndBuildEvent as a by-product; its StateEvents feed the rules check further
  // down without a second query.
  rsapi::QueryLatestEventsAndStateResponse queryRes;
  auto event =
      eventutil::QueryAndBuildEvent(req.ctx, builder, cfg.Matrix->SigningIdentity(), *evTime, rsAPI, &queryRes);
  if (!event.ok()) {
    // Known causes get their own client error; whatever matches none of them is logged and hidden
    // behind the generic 500.
    const Error& err = event.error();
    if (Is(err, eventutil::ErrRoomNoExists)) return jsonerror::Respond(404, "M_NOT_FOUND", err.Message());
    if (const auto* bad = As<hollowmere::BadJSONError>(err)) {
      return jsonerror::Respond(400, "M_BAD_JSON", bad->Message());
    }
    if (const auto* invalid = As<hollowmere::EventValidationError>(err)) {
      // Both statuses carry M_BAD_JSON: a too-large event gives 413, any other validation failure
      // 400.
      int status = invalid->Code == hollowmere::EventValidationError::kCodeTooLarge ? 413 : 400;
      return jsonerror::Respond(status, "M_BAD_JSON", invalid->Message());
    }
    util::GetLogger(req.ctx).WithError(err).Error("eventutil.BuildEvent failed");
    return jsonerror::InternalServerError();
  }

  // Refused here rather than by the room server, so the sender hears why.
  std::vector<hollowmere::Event> state;
  for (const auto& ev : queryRes.StateEvents) {
    if (ev.EventRef()) state.push_back(ev.EventRef());
  }
  hollowmere::AuthEvents provider = hollowmere::NewAuthEvents(state);
  if (Error err = hollowmere::Allowed(event->EventRef(), provider)) {
    return jsonerror::Respond(403, "M_FORBIDDEN", err.Message());
  }
  return *event;
}

}  // namespace

Resp SubmissionFailure(Context ctx, std::string_view failed, const Error& err) {
  // A refusal is the client's to hear, as the same event refused before it
  // was submitted would be.
  if (const auto* refusal = As<hollowmere::NotAllowed>(err)) {
    return jsonerror::Respond(403, "M_FORBIDDEN", refusal->Message());
  }
  return jsonerror::InternalServerError(ctx, failed, err);
}

// The order matters: a remembered transaction is answered before the guest check and before the
// body is read, and the send lock is taken only when an event really has to be built.
Resp SendEvent(http::Request& req, const Device& dev, const std::string& roomID, const std::string& eventType,
               const std::optional<std::string>& txnID, const std::optional<std::string>& stateKey,
               const config::ClientAPI& cfg, RoomserverAPI& rsAPI, transactions::Cache* txnCache,
               transactions::MutexByRoom& sendLocks) {
  rsapi::QueryRoomVersionForRoomResponse verRes;
  if (Error err = rsAPI.QueryRoomVersionForRoom(req.ctx, {roomID}, verRes)) {
    return jsonerror::Respond(400, "M_UNSUPPORTED_ROOM_VERSION", err.Message());
  }
  if (txnID && txnCache) {
    // Looked up under the access token as well as the ID, so the same ID sent with another token
    // counts as a new send.
    if (auto done = txnCache->FetchTransaction(dev.AccessToken, *txnID)) return *done;
  }
  if (auto refused = guestAccessRefusal(req.ctx, rsAPI, dev, roomID)) return *refused;

  // Held until the function returns, so this sender's next event for the room is built only after
  // this one has been submitted. Other senders use other keys and don't wait. The build timer
  // starts afterwards, which keeps the wait out of the measured time.
  SendLock lock(sendLocks, roomID + dev.UserID);
  auto startedBuild = std::chrono::steady_clock::now();
  auto built = generateSendEvent(req, dev, roomID, eventType, stateKey, cfg, rsAPI);
  // Past this check the variant must hold the event, so the std::get below cannot throw.
  if (auto* answer = std::get_if<Resp>(&built)) return *answer;
  const hollowmere::Event& event = std::get<hollowmere::HeaderedEvent>(built).EventRef();
  auto buildTime = std::chrono::steady_clock::now() - startedBuild;

  std::optional<rsapi::TransactionID> txn;
  // The room server gets the ID paired with the session, whereas the local cache pairs it with the
  // access token.
  if (txnID) txn = rsapi::TransactionID{dev.SessionID, *txnID};

  auto startedSubmit = std::chrono::steady_clock::now();
  if (Error err = rsapi::SendEvents(req.ctx, rsAPI, rsapi::KindNew, {event.Headered(verRes.RoomVersion)},
                                    cfg.Matrix->ServerName, txn)) {
    // Returns before AddTransaction, so a failed send is not remembered and a retry with the same
    // ID is tried afresh.
    return SubmissionFailure(req.ctx, "SendEvents", err);
  }
  auto submitTime = std::chrono::steady_clock::now() - startedSubmit;
  util::GetLogger(req.ctx)
      .WithField("event_id", event.EventID())
      .WithField("room_id", roomID)
      .WithField("room_version", verRes.RoomVersion.str())
      .Info("Sent event to roomserver");

  Resp res{200, boost::json::object{{"event_id", event.EventID()}}, {}};
  if (txnID && txnCache) txnCache->AddTransaction(dev.AccessToken, *txnID, res);

  // Looked up once, on the first send to get this far, then reused. Refused or failed sends return
  // earlier and are not observed.
  static prometheus::Histogram& build = durationOf("build");
  static prometheus::Histogram& submit = durationOf("submit");
  observeMillis(build, buildTime);
  observeMillis(submit, submitTime);
  return res;
}

}  // namespace korvalin::clientapi::routing
