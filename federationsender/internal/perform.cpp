// The remote membership operations, directory lookups and wake-ups. None
// passes through the gate: a join or leave is worth trying even through a
// server that failed lately.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "federationsender/internal/api.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationsender::internal {

namespace {

namespace rsapi = roomserver::api;

constexpr const char* kWakeupEDUType = "org.matrix.korvalin.wakeup";

// The list goes out with make_join and peek requests, so that the remote server knows which room
// versions can be handled here.
std::vector<hollowmere::RoomVersion> SupportedVersions() {
  std::vector<hollowmere::RoomVersion> out;
  for (const auto& [v, desc] : hollowmere::SupportedRoomVersions()) out.push_back(v);
  return out;
}

// The names in order, each at its first place.
std::vector<ServerName> Distinct(const std::vector<ServerName>& names) {
  // The order is kept because callers try servers in the order given: b, a, b becomes b, a.
  std::vector<ServerName> out;
  std::set<ServerName> seen;
  for (const auto& n : names) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

// Asks the RoomVersions table, whereas SupportedVersions above reads SupportedRoomVersions.
bool KnownVersion(const hollowmere::RoomVersion& v) { return hollowmere::RoomVersions().count(v) > 0; }

// What a failed join or peek reports: the remote refusal with its body, or
// the last error's text.
lindquay::HTTPError LastHTTPError(const Error& last) {
  // Works on a copy, since the found record belongs to the error. The response body replaces the
  // message, and the wrapped error is dropped so that the result stands by itself.
  if (const lindquay::HTTPError* found = lindquay::FindHTTPError(last)) {
    lindquay::HTTPError e = *found;
    e.Message = e.Contents;
    e.WrappedError = Error();
    return e;
  }
  // Reached when no HTTP answer is in the error. When no server was tried at all, last is empty
  // and the fixed text is used.
  lindquay::HTTPError e;
  e.Message = last ? last.Message() : "Unknown HTTP error";
  return e;
}

// Completes a make_join or make_leave template for the user's membership.
Error CompleteTemplate(hollowmere::EventBuilder& b, const std::string& roomID, const std::string& userID) {
  // In a membership event the state key names the member, so an equal sender and state key mean
  // users changing their own membership. The room and user come from the request and overwrite
  // what the remote template held. Content is left alone, and the caller has to set it.
  b.Type = "m.room.member";
  b.Sender = userID;
  b.StateKey = userID;
  b.RoomID = roomID;
  b.Redacts.clear();
  return b.SetUnsigned(boost::json::object{});
}

}  // namespace

// Finds the create event among the auth events and checks that its room version is known. It looks
// at no signatures; the fuller Check that callers run afterwards is a separate step.
Error SanityCheckAuthChain(const std::vector<hollowmere::Event>& authEvents) {
  for (const hollowmere::Event& ev : authEvents) {
    if (ev.Type() != "m.room.create" || !ev.StateKeyEquals("")) continue;
    boost::system::error_code ec;
    boost::json::value content = boost::json::parse(ev.Content(), ec);
    if (ec) return NewError(ec.message());
    // Matrix treats a create event without room_version as version 1. The default also stands when
    // the content is not an object, or when the field is empty or not a string. So
    // {"room_version":"6"} gives 6 and {} gives 1.
    hollowmere::RoomVersion version = "1";
    if (const auto* o = content.if_object()) {
      if (const auto* v = o->if_contains("room_version"); v && v->is_string() && !v->as_string().empty()) {
        version = std::string(v->as_string());
      }
    }
    if (!KnownVersion(version)) {
      return Errorf("auth chain m.room.create event has an unknown room version: {}", version.str());
    }
    // The first matching create event decides, and later ones are not looked at.
    return {};
  }
  // An empty list ends here as well.
  return NewError("auth chain response is missing m.room.create event");
}

// Builds the callback that fetches auth events absent from a response by asking the given server.
// The federation client and key ring are held by reference and must outlive the callback; the
// context and server name are copies.
hollowmere::AuthChainProvider FederatedAuthProvider(Context ctx, hollowmere::FederationClient& federation,
                                                    hollowmere::JSONVerifier& keyRing, const ServerName& server) {
  // Shared ownership lets copies of the callback use one memory. It has no lock, so calls must not
  // overlap.
  auto memory = std::make_shared<std::map<std::string, std::vector<hollowmere::Event>>>();
  return [ctx, &federation, &keyRing, server, memory](
             const hollowmere::RoomVersion& roomVersion,
             const std::vector<std::string>& eventIDs) -> Result<std::vector<hollowmere::Event>> {
    std::vector<hollowmere::Event> out;
    for (const std::string& id : eventIDs) {
      // An ID has three states: absent means never asked, an empty list means asked without
      // result, and a filled list is the answer. Asking twice for an event that was found costs
      // one request.
      if (auto it = memory->find(id); it != memory->end()) {
        if (it->second.empty()) return Errorf("missingAuth: not retrying failed event ID {}", GoQuote(id));
        out.insert(out.end(), it->second.begin(), it->second.end());
        continue;
      }
      (*memory)[id];
      // The empty entry is made before the request, so a failure here leaves it behind and the
      // next ask for this ID is refused without network traffic.
      auto txn = federation.GetEvent(ctx, server, id);
      if (!txn.ok()) return Errorf("missingAuth r.federation.GetEvent: {}", txn.error());
      for (const std::string& pdu : txn->PDUs) {
        // Each PDU in the answer has to parse and verify, even one with another ID. One bad PDU
        // fails the whole call.
        auto ev = hollowmere::NewEventFromUntrustedJSON(pdu, roomVersion);
        if (!ev.ok()) return Errorf("missingAuth hollowmere.NewEventFromUntrustedJSON: {}", ev.error());
        // There are two levels of failure: the check itself may not run, or it may run and reject
        // this event. One event goes in, so its verdict is at index 0.
        auto verified = hollowmere::VerifyEventSignatures(ctx, {*ev}, keyRing);
        if (!verified.ok()) return Errorf("missingAuth VerifyEventSignatures: {}", verified.error());
        if (verified->at(0)) return Errorf("missingAuth VerifyEventSignatures: {}", verified->at(0));
        // Only the event asked for answers for its ID.
        if (ev->EventID() != id) continue;
        (*memory)[id].push_back(*ev);
        out.push_back(*ev);
      }
    }
    // If the server answered with other events only, the ID is simply absent from out and no error
    // is raised. Asking for it again does give an error.
    return out;
  };
}

// Books the outcome of a call made outside doRequest. Every error counts here, a 403 included,
// while doRequest filters by status. An empty error means success, which is why callers can pass
// error() before testing ok().
void FederationSenderInternalAPI::record(const ServerName& server, const Error& err) {
  auto stats = statistics_->ForServer(server);
  if (err) {
    (void)stats->Failure();
  } else {
    stats->Success();
  }
}

// Tries the candidate servers in turn until one join succeeds. The outcome is reported only
// through res: JoinedVia on success, LastError on failure.
void FederationSenderInternalAPI::PerformJoin(Context ctx, const api::PerformJoinRequest& req,
                                              api::PerformJoinResponse& res) {
  const auto key = std::make_pair(req.UserID, req.RoomID);
  {
    std::lock_guard<std::mutex> g(joinsMutex_);
    // Testing and claiming the pair happen in one insert under the lock, so of two simultaneous
    // joins by one user to one room just one goes on. The other is refused at once and does not
    // wait.
    if (!joins_.insert(key).second) {
      lindquay::HTTPError e;
      e.Code = 429;
      e.Message =
          "{\n\t\t\t\t\"errcode\": \"M_LIMIT_EXCEEDED\",\n\t\t\t\t\"error\": \"There is already a federated join to "
          "this room in progress. Please wait for it to finish.\"\n\t\t\t}";
      res.LastError = e;
      return;
    }
  }
  // Set up only after the claim succeeded, so a refused call cannot release the pair held by the
  // running one. It frees the pair on every later way out.
  ScopeGuard done([&] {
    std::lock_guard<std::mutex> g(joinsMutex_);
    joins_.erase(key);
  });

  const std::vector<hollowmere::RoomVersion> versions = SupportedVersions();
  const std::vector<ServerName> servers = Distinct(req.ServerNames);
  Error last;
  // Each attempt starts afresh with a new template from the next server, and only the last failure
  // is kept for the response.
  for (const ServerName& server : servers) {
    last = performJoinUsingServer(ctx, req.RoomID, req.UserID, req.Content, server, versions);
    if (!last) {
      res.JoinedVia = server;
      res.LastError.reset();
      return;
    }
    Log()
        .WithError(last)
        .WithField("server_name", server)
        .WithField("room_id", req.RoomID)
        .Warn("Failed to join room through server");
  }
  // An empty server list also gets here, with last still empty, and is reported as a failure.
  res.JoinedVia.clear();
  res.LastError = LastHTTPError(last);
  Log().Errorf("failed to join user {} to room {} through {} server(s): last error {}", GoQuote(req.UserID),
               GoQuote(req.RoomID), servers.size(), last);
}

// Performs the whole handshake with one server: fetch a template, complete and sign it, send it,
// check the returned state, then give state and event to the roomserver. An error at any step
// sends PerformJoin on to its next server.
Error FederationSenderInternalAPI::performJoinUsingServer(Context ctx, const std::string& roomID,
                                                          const std::string& userID, const boost::json::object& content,
                                                          const ServerName& server,
                                                          const std::vector<hollowmere::RoomVersion>& versions) {
  auto made = federation_->MakeJoin(ctx, server, roomID, userID, versions);
  record(server, made.error());
  if (!made.ok()) return Errorf("r.federation.MakeJoin: {}", made.error());

  hollowmere::EventBuilder& builder = made->JoinEvent;
  if (Error err = CompleteTemplate(builder, roomID, userID)) {
    return Errorf("respMakeJoin.JoinEvent.SetUnsigned: {}", err);
  }
  boost::json::object joinContent = content;
  // Set after copying the caller's content, so a membership value in there cannot win.
  joinContent["membership"] = "join";
  if (Error err = builder.SetContent(joinContent)) return Errorf("respMakeJoin.JoinEvent.SetContent: {}", err);

  hollowmere::RoomVersion version = made->RoomVersion;
  // A server may leave the version out, so it is guessed from the shape of the auth events. Room
  // versions 1 and 2 list pairs of ID and hash, later ones plain ID strings. So ["$abc"] is taken
  // as 4, while [["$abc", {...}]] or an empty list is taken as 1.
  if (version.empty()) {
    const auto* auth = builder.AuthEvents.if_array();
    version = auth && !auth->empty() && (*auth)[0].is_string() ? "4" : "1";
  }
  // A version without a known event format stops the attempt before anything is signed or sent.
  if (auto format = version.EventFormat(); !format.ok()) {
    return Errorf("respMakeJoin.RoomVersion.EventFormat: {}", format.error());
  }
  const config::Global& global = *cfg_.Matrix;
  auto event = builder.Build(statistics_->Clock->Now(), global.SigningIdentity(), version);
  if (!event.ok()) return Errorf("respMakeJoin.JoinEvent.Build: {}", event.error());

  // From here on the join runs to its end whatever becomes of the caller.
  auto [joinCtx, cancel] = WithCancel(Context::Background());
  // Releases joinCtx on every return below.
  ScopeGuard release([c = cancel] { c(); });
  auto joined = federation_->SendJoin(joinCtx, server, *event, version);
  record(server, joined.error());
  if (!joined.ok()) return Errorf("r.federation.SendJoin: {}", joined.error());
  // This only reads the list, so an unusable response is dropped before Check verifies the state
  // and possibly fetches more events.
  if (Error err = SanityCheckAuthChain(joined->AuthEvents)) return Errorf("sanityCheckAuthChain: {}", err);

  auto logger = Log().WithField("room_id", roomID).WithField("user_id", userID);
  // Missing auth events are asked of the same server that answered the join. The provider is new
  // for each attempt, so an ID that failed through one server can be asked of the next.
  auto state = joined->Check(joinCtx, keyRing_, *event, FederatedAuthProvider(joinCtx, *federation_, keyRing_, server));
  if (!state.ok()) {
    logger.WithError(state.error()).Error("Failed to process room join response");
    return Errorf("respSendJoin.Check: {}", state.error());
  }
  // The join counts as done only once the roomserver has accepted the event together with the
  // checked state.
  if (Error err = rsapi::SendEventWithState(joinCtx, rsAPI_, rsapi::KindNew, *state, event->Headered(version), {})) {
    logger.WithError(err).Error("Failed to send room join response to roomserver");
    return Errorf("r.producer.SendEventWithState: {}", err);
  }
  return {};
}

// Tries servers until one accepts the leave. Most failures are logged and lead to the next server;
// the caller gets only a summary.
Error FederationSenderInternalAPI::PerformLeave(Context ctx, const api::PerformLeaveRequest& req,
                                                api::PerformLeaveResponse& res) {
  std::vector<ServerName> servers = req.ServerNames;
  // std::unique drops only neighbouring duplicates, so sorting has to come first: b, a, b becomes
  // a, b, b and then a, b. The order of the request is lost, unlike with Distinct.
  types::SortServerNames(servers);
  servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
  const config::Global& global = *cfg_.Matrix;
  for (const ServerName& server : servers) {
    auto made = federation_->MakeLeave(ctx, server, req.RoomID, req.UserID);
    record(server, made.error());
    if (!made.ok()) {
      Log().WithError(made.error()).Warn("r.federation.MakeLeave failed");
      continue;
    }
    hollowmere::EventBuilder& builder = made->LeaveEvent;
    // The membership is ours to say, whatever the template holds.
    if (Error err = builder.SetContent(boost::json::object{{"membership", "leave"}})) {
      Log().WithError(err).Warn("respMakeLeave.LeaveEvent.SetContent failed");
      continue;
    }
    if (Error err = CompleteTemplate(builder, req.RoomID, req.UserID)) {
      Log().WithError(err).Warn("respMakeLeave.LeaveEvent.SetUnsigned failed");
      continue;
    }
    // Returns instead of going on, since the version belongs to the room and another server would
    // be expected to name the same one.
    if (!KnownVersion(made->RoomVersion)) return hollowmere::MakeUnsupportedRoomVersionError(made->RoomVersion);
    auto event = builder.Build(statistics_->Clock->Now(), global.SigningIdentity(), made->RoomVersion);
    if (!event.ok()) {
      Log().WithError(event.error()).Warn("respMakeLeave.LeaveEvent.Build failed");
      continue;
    }
    // This runs on the caller's context, unlike the sending of a join, so the caller can still
    // stop it.
    Error err = federation_->SendLeave(ctx, server, *event);
    record(server, err);
    if (!err) return {};
    Log().WithError(err).Warn("r.federation.SendLeave failed");
  }
  // Also the answer to an empty server list, which then reads as 0 servers.
  return Errorf("Failed to leave room {} through {} server(s)", GoQuote(req.RoomID), servers.size());
}

// Sends an invite to the invitee's server and returns the same event with that server's signature
// added. res is filled only at the end, so a failure leaves it untouched.
Error FederationSenderInternalAPI::PerformInvite(Context ctx, const api::PerformInviteRequest& req,
                                                 api::PerformInviteResponse& res) {
  const hollowmere::Event& sent = req.Event.EventRef();
  if (!sent.StateKey()) return NewError("invite must be a state event");
  // The state key names the invited user, and its server part is where the invite goes: @bob:beta
  // is sent to beta.
  auto invitee = hollowmere::SplitID('@', *sent.StateKey());
  if (!invitee.ok()) return Errorf("hollowmere.SplitID: {}", invitee.error());
  const ServerName& destination = invitee->server;
  Log()
      .WithField("event_id", sent.EventID())
      .WithField("user_id", *sent.StateKey())
      .WithField("room_id", sent.RoomID())
      .WithField("room_version", req.RoomVersion.str())
      .WithField("destination", destination)
      .Info("Sending invite");
  auto inviteReq = hollowmere::NewInviteV2Request(req.Event, req.InviteRoomState);
  if (!inviteReq.ok()) return Errorf("hollowmere.NewInviteV2Request: {}", inviteReq.error());
  auto answer = federation_->SendInviteV2(ctx, destination, *inviteReq);
  if (!answer.ok()) return Errorf("r.federation.SendInviteV2: {}", answer.error());

  // The invite stays the one we sent; only the invitee's server's
  // signature is taken from the answer, once it verifies.
  boost::json::object signatures;
  const boost::json::object returned = answer->Event.JSONObject();
  if (const auto* all = returned.if_contains("signatures"); all && all->is_object()) {
    if (const auto* theirs = all->as_object().if_contains(destination); theirs && theirs->is_object()) {
      signatures = theirs->as_object();
    }
  }
  // A missing signatures field, one of the wrong type, no entry for the destination and an empty
  // entry all end here.
  if (signatures.empty()) return Errorf("r.federation.SendInviteV2: the invite came back unsigned by {}", destination);
  boost::json::object merged = sent.JSONObject();
  // Other servers' signatures are kept and only the destination's entry is set. The sent event
  // must already have a signatures object, since as_object throws on anything else.
  merged["signatures"].as_object()[destination] = signatures;
  auto signedEvent = hollowmere::NewEventFromTrustedJSON(boost::json::serialize(merged), false, req.RoomVersion);
  if (!signedEvent.ok()) return Errorf("r.federation.SendInviteV2: {}", signedEvent.error());
  hollowmere::VerifyJSONRequest check;
  check.ServerName = destination;
  // The key has to be judged as of the event's own timestamp, because servers change keys over
  // time.
  check.AtTS = signedEvent->OriginServerTS();
  // Matrix event signatures cover the redacted form, so verifying the full JSON would reject valid
  // ones.
  check.Message = signedEvent->Redact().JSON();
  check.StrictValidityChecking = req.RoomVersion.StrictValidityChecking().value_or(false);
  auto verified = keyRing_.VerifyJSONs(ctx, {check});
  if (!verified.ok()) return Errorf("r.federation.SendInviteV2: {}", verified.error());
  // One request was passed in, so index 0 holds its verdict. The test above covers only a failure
  // of the check as a whole.
  if (Error err = verified->at(0).Error) {
    return Errorf("r.federation.SendInviteV2: the signature of {} does not verify: {}", destination, err);
  }
  res.Event = signedEvent->Headered(req.RoomVersion);
  return {};
}

// Makes sure that a peek into the room is running through one of the candidate servers, starting
// one only if none is live.
Error FederationSenderInternalAPI::PerformOutboundPeek(Context ctx, const api::PerformOutboundPeekRequest& req,
                                                       api::PerformOutboundPeekResponse& res) {
  const std::vector<hollowmere::RoomVersion> versions = SupportedVersions();
  const std::vector<ServerName> servers = Distinct(req.ServerNames);
  const std::set<ServerName> candidates(servers.begin(), servers.end());
  // A peek through one of the servers that has not run out yet stands.
  if (auto stored = db_->GetOutboundPeeks(ctx, req.RoomID); stored.ok()) {
    const int64_t now = nowMillis();
    for (const types::OutboundPeek& p : *stored) {
      // The last millisecond still counts: renewed at 1,000,000 with an interval of 3,600,000, a
      // peek is live up to and including 4,600,000. If the stored peeks cannot be read, this
      // shortcut is skipped and the servers are tried.
      if (candidates.count(p.ServerName) && now <= p.RenewedTimestamp + p.RenewalInterval) return {};
    }
  }
  Error last;
  for (const ServerName& server : servers) {
    last = performOutboundPeekUsingServer(ctx, req.RoomID, server, versions);
    if (!last) {
      res.LastError.reset();
      return {};
    }
    Log()
        .WithError(last)
        .WithField("server_name", server)
        .WithField("room_id", req.RoomID)
        .Warn("Failed to peek room through server");
  }
  res.LastError = LastHTTPError(last);
  Log().Errorf("failed to peek room {} through {} server(s): last error {}", GoQuote(req.RoomID), servers.size(), last);
  // With no servers to try, last is still empty, and returning it would tell the caller that the
  // peek succeeded.
  if (!last) last = NewError("Unknown HTTP error");
  return last;
}

// Starts or renews a peek through one server. The response goes through the same checks as a join
// response before its state reaches the roomserver.
Error FederationSenderInternalAPI::performOutboundPeekUsingServer(
    Context ctx, const std::string& roomID, const ServerName& server,
    const std::vector<hollowmere::RoomVersion>& versions) {
  // With the room ID as peek ID, there is one peek per server and room.
  const std::string& peekID = roomID;
  auto existing = db_->GetOutboundPeek(ctx, server, roomID, peekID);
  // No row is the normal case of a first peek; any other database error ends the attempt.
  if (!existing.ok() && !Is(existing.error(), sqlutil::ErrNoRows)) return existing.error();
  bool renewing = false;
  if (existing.ok()) {
    if (nowMillis() <= existing->RenewedTimestamp + existing->RenewalInterval) {
      Log().Infof("live outbound peek to {} for {} already exists", server, roomID);
      return {};
    }
    Log().Infof("stale outbound peek to {} for {} already exists; renewing", server, roomID);
    // Renewal sends the same request as a new peek. The flag only decides whether the stored row
    // is renewed or added.
    renewing = true;
  }
  auto peek = federation_->Peek(ctx, server, roomID, peekID, versions);
  record(server, peek.error());
  if (!peek.ok()) return Errorf("r.federation.Peek: {}", peek.error());
  // An absent version is taken as 1 without the guess from auth events that the join makes.
  hollowmere::RoomVersion version = peek->RoomVersion.empty() ? hollowmere::RoomVersion("1") : peek->RoomVersion;
  if (auto format = version.EventFormat(); !format.ok()) {
    return Errorf("respPeek.RoomVersion.EventFormat: {}", format.error());
  }
  hollowmere::RespState state{peek->StateEvents, peek->AuthEvents};
  if (Error err = SanityCheckAuthChain(state.AuthEvents)) return Errorf("sanityCheckAuthChain: {}", err);

  // The rest is not the caller's to stop.
  const Context bg = Context::Background();
  auto checked = state.Check(bg, keyRing_, FederatedAuthProvider(bg, *federation_, keyRing_, server));
  if (!checked.ok()) return Errorf("Error checking state returned from peeking: {}", checked.error());
  if (renewing) {
    KV_TRY(db_->RenewOutboundPeek(bg, server, roomID, peekID, peek->RenewalInterval));
  } else {
    KV_TRY(db_->AddOutboundPeek(bg, server, roomID, peekID, peek->RenewalInterval));
  }
  if (Error err =
          rsapi::SendEventWithState(bg, rsAPI_, rsapi::KindNew, *checked, peek->LatestEvent.Headered(version), {})) {
    return Errorf("r.producer.SendEventWithState: {}", err);
  }
  return {};
}

// Asks one server which room an alias points to. The error is returned unwrapped, and res is
// written only on success.
Error FederationSenderInternalAPI::PerformDirectoryLookup(Context ctx, const api::PerformDirectoryLookupRequest& req,
                                                          api::PerformDirectoryLookupResponse& res) {
  auto dir = federation_->LookupRoomAlias(ctx, req.ServerName, req.RoomAlias);
  record(req.ServerName, dir.error());
  if (!dir.ok()) return dir.error();
  res.RoomID = dir->RoomID;
  res.ServerNames = dir->Servers;
  return {};
}

// Clears what holds back sending to the given servers and has their queues try again. The local
// server is skipped, as nothing is sent to it over federation.
Error FederationSenderInternalAPI::PerformServersAlive(Context ctx, const api::PerformServersAliveRequest& req,
                                                       api::PerformServersAliveResponse& res) {
  for (const ServerName& server : req.Servers) {
    if (server == cfg_.Matrix->ServerName) continue;
    (void)db_->RemoveServerFromBlacklist(server);
    // It answered, so whatever was counted against it no longer holds.
    statistics_->ForServer(server)->MarkAlive();
    // Comes last, so that a retry finds the blacklist entry and the failure counts already dealt
    // with.
    queues_.RetryServer(server);
  }
  return {};
}

// Queues a wake-up EDU for servers that share a room with this one, then resets their backoff.
Error FederationSenderInternalAPI::PerformBroadcastEDU(Context ctx, const api::PerformBroadcastEDURequest& req,
                                                       api::PerformBroadcastEDUResponse& res) {
  auto hosts = db_->GetAllJoinedHosts(ctx);
  if (!hosts.ok()) return Errorf("r.db.GetAllJoinedHosts: {}", hosts.error());
  if (!req.Servers.empty()) {
    // The request can only narrow the joined hosts, never add to them: with hosts a, b, c and a
    // request for b, d, only b remains. An empty request keeps them all.
    const std::set<ServerName> only(req.Servers.begin(), req.Servers.end());
    std::erase_if(*hosts, [&](const ServerName& h) { return !only.count(h); });
  }
  if (hosts->empty()) return {};
  Log().Infof("Sending wake-up EDU to {} destination(s)", hosts->size());
  // Only type and origin are filled in; the arrival of the EDU is the message.
  hollowmere::EDU edu;
  edu.Type = kWakeupEDUType;
  edu.Origin = cfg_.Matrix->ServerName;
  if (Error err = queues_.SendEDU(edu, cfg_.Matrix->ServerName, *hosts)) return Errorf("r.queues.SendEDU: {}", err);
  // Runs after the EDU is queued, so the retry it triggers has something to deliver. Without it,
  // servers in backoff would have to wait before getting the wake-up.
  api::PerformServersAliveRequest alive{*hosts};
  api::PerformServersAliveResponse aliveRes;
  if (Error err = PerformServersAlive(ctx, alive, aliveRes)) return Errorf("r.PerformServersAlive: {}", err);
  return {};
}

}  // namespace korvalin::federationsender::internal
