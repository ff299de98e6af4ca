// Third-party invites: /3pid/onbind turns the pending invites of an
// identifier just bound to one of this server's users into membership
// invites, built here when this server is in the room and handed to a
// server that is otherwise; exchange_third_party_invite is that hand-over
// seen from the room's side.

#include <fmt/format.h>

#include "federationapi/routing/handlers.h"
#include "federationapi/routing/jsonread.h"
#include "federationapi/routing/responses.h"
#include "hollowmere/auth.h"
#include "hollowmere/canonicaljson.h"
#include "hollowmere/content.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "roomserver/api/wrappers.h"

namespace korvalin::federationapi::routing {

namespace api = roomserver::api;
namespace json = boost::json;

namespace {

// One pending invite of the onbind body.
struct invite {
  // Becomes the state key of the membership event and the user whose profile fills its content, so
  // its server part has to be this server's name.
  std::string MXID;
  std::string RoomID;
  // Sender of the membership event. Its server part also names the first server tried when this
  // server is not in the room.
  std::string Sender;
  std::string Token;
  // Copied unchanged into the event's third_party_invite.signed. The token inside it is what later
  // finds the room's m.room.third_party_invite event. Stays default-constructed when the body has
  // no "signed" object.
  hollowmere::MemberThirdPartyInviteSigned Signed;
};

// Decodes the whole list before the caller acts on any of it: the first entry that cannot be read
// fails the call, so no partial list is returned.
Result<std::vector<invite>> readInvites(const json::value& body) {
  if (!body.is_object()) return NewError("json: the body must be an object");
  std::vector<invite> out;
  const json::object& o = body.get_object();
  std::string ignored;
  // These three are read only to see whether ReadString accepts them. The values overwrite each
  // other in one scratch string and are then dropped.
  for (const char* key : {"medium", "address", "mxid"}) KV_TRY(korvalin::json::ReadString(o, key, ignored));
  const json::value* list = o.if_contains("invites");
  // A missing or null list counts as no invites rather than as an error, while any other value
  // that is not a list is refused.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return NewError("json: \"invites\" must be a list");
  for (const json::value& v : list->get_array()) {
    if (!v.is_object()) return NewError("json: an invite must be an object");
    const json::object& io = v.get_object();
    invite inv;
    KV_TRY(korvalin::json::ReadString(io, "mxid", inv.MXID));
    KV_TRY(korvalin::json::ReadString(io, "room_id", inv.RoomID));
    KV_TRY(korvalin::json::ReadString(io, "sender", inv.Sender));
    KV_TRY(korvalin::json::ReadString(io, "token", inv.Token));
    if (const json::value* s = io.if_contains("signed"); s && !s->is_null()) {
      if (!s->is_object()) return NewError("json: \"signed\" must be an object");
      KV_TRY(korvalin::json::ReadString(s->get_object(), "mxid", inv.Signed.MXID));
      KV_TRY(korvalin::json::ReadString(s->get_object(), "token", inv.Signed.Token));
      // The signatures are kept as raw JSON, with nothing checked beyond their being an object.
      if (const json::value* sigs = s->get_object().if_contains("signatures"); sigs && !sigs->is_null()) {
        if (!sigs->is_object()) return NewError("json: \"signatures\" must be an object");
        inv.Signed.Signatures = sigs->get_object();
      }
    }
    out.push_back(std::move(inv));
  }
  return out;
}

// Empty text is read as an empty object, so a builder whose content was never set, or a request
// with no body, goes on to the field checks instead of failing as a syntax error.
Result<json::value> parseRaw(const std::string& text) { return parseJSON(text.empty() ? "{}" : text); }

// Copies the display name of the room's m.room.third_party_invite for the
// signed token into the member content. Content without a third-party
// invite is left as it is.
Error fillDisplayName(hollowmere::EventBuilder& builder, const hollowmere::AuthEvents& authEvents) {
  // The builder holds its content as JSON text, so it is decoded, changed and written back through
  // SetContent.
  KV_ASSIGN_OR_RETURN(json::value raw, parseRaw(builder.Content));
  KV_ASSIGN_OR_RETURN(hollowmere::MemberContent content, hollowmere::MemberContent::FromJSON(raw));
  if (!content.ThirdPartyInvite) return Error();
  KV_ASSIGN_OR_RETURN(hollowmere::Event tpi, authEvents.ThirdPartyInvite(content.ThirdPartyInvite->Signed.Token));
  // When the room state has no event for this token, the call succeeds and the display name stays
  // as it came in, which for onbind is the empty string.
  if (!tpi) return Error();
  KV_ASSIGN_OR_RETURN(json::value tpiRaw, parseRaw(tpi.Content()));
  KV_ASSIGN_OR_RETURN(hollowmere::ThirdPartyInviteContent tpiContent,
                      hollowmere::ThirdPartyInviteContent::FromJSON(tpiRaw));
  // The room's own value replaces whatever name the content already carried.
  content.ThirdPartyInvite->DisplayName = tpiContent.DisplayName;
  return builder.SetContent(content.ToJSON());
}

// Builds and signs the membership event against the room's current state.
Result<hollowmere::Event> buildMembershipEvent(Context ctx, hollowmere::EventBuilder& builder,
                                               RoomserverInternalAPI& rsAPI, const config::FederationAPI& cfg) {
  // The needed state is worked out from the builder, so type, sender, state key and content must
  // all be set before this call. For a third-party invite that state includes the
  // m.room.third_party_invite event of the signed token.
  KV_ASSIGN_OR_RETURN(hollowmere::StateNeeded needed, hollowmere::StateNeededForEventBuilder(builder));
  std::vector<hollowmere::StateKeyTuple> tuples = needed.Tuples();
  if (tuples.empty()) return NewError("expecting state tuples for event builder, got none");
  api::QueryLatestEventsAndStateRequest req{builder.RoomID, tuples};
  api::QueryLatestEventsAndStateResponse res;
  KV_TRY(rsAPI.QueryLatestEventsAndState(ctx, req, res));
  // Both handlers compare against this exact error: onbind reacts by handing the invite to another
  // server, the exchange by answering 404. Wrapping it in another error would turn both cases into
  // a 500.
  if (!res.RoomExists) return errNotInRoom;
  KV_ASSIGN_OR_RETURN(hollowmere::EventFormatVersion format, res.RoomVersion.EventFormat());

  builder.Depth = res.Depth;
  // Every latest event of the room becomes a prev event. How the references are written depends on
  // the event format of the room version.
  builder.PrevEvents = hollowmere::EventReferencesJSON(res.LatestEvents, format);
  hollowmere::AuthEvents authEvents;
  for (const hollowmere::HeaderedEvent& h : res.StateEvents) KV_TRY(authEvents.AddEvent(h.EventRef()));
  // This has to run after the auth events are loaded, because the token is looked up among them,
  // and before Build, because the content is covered by the event's hash and signature.
  KV_TRY(fillDisplayName(builder, authEvents));
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::EventReference> refs, needed.AuthEventReferences(authEvents));
  builder.AuthEvents = hollowmere::EventReferencesJSON(refs, format);
  const config::Global& g = *cfg.Matrix;
  return builder.Build(std::chrono::system_clock::now(), g.SigningIdentity(), res.RoomVersion);
}

// Hands the invite to a server in the room: the inviter's, then the
// room's.
Error sendToRemoteServer(Context ctx, const invite& inv, FederationClient& federation,
                         const hollowmere::EventBuilder& builder) {
  // Both IDs are split before the first request, so a malformed sender or room ID fails without
  // contacting any server.
  KV_ASSIGN_OR_RETURN(hollowmere::SplitIDResult inviter, hollowmere::SplitID('@', inv.Sender));
  KV_ASSIGN_OR_RETURN(hollowmere::SplitIDResult room, hollowmere::SplitID('!', inv.RoomID));
  // The first server that accepts ends the loop. With sender @bob:remote.test and room
  // !theirs:elsewhere.test, remote.test is asked first and elsewhere.test only if that fails.
  for (const hollowmere::ServerName& server : {inviter.server, room.server}) {
    Error err = federation.ExchangeThirdPartyInvite(ctx, server, builder);
    if (!err) return Error();
    // The cause of each failure is only logged here; the caller gets one general error once both
    // attempts have failed.
    Log().WithField("error", err).Warnf("failed to send 3PID invite via {}", server);
  }
  return NewError("failed to send 3PID invite via any server");
}

// The invite event for the invite's local user, or none when the invite
// went to another server.
Result<std::optional<hollowmere::Event>> createInviteFrom3PIDInvite(Context ctx, RoomserverInternalAPI& rsAPI,
                                                                    const config::FederationAPI& cfg, const invite& inv,
                                                                    FederationClient& federation,
                                                                    userapi::api::UserInternalAPI& userAPI) {
  KV_ASSIGN_OR_RETURN(hollowmere::SplitIDResult mxid, hollowmere::SplitID('@', inv.MXID));
  // The event can only invite a user of this server. The onbind handler turns this error into a
  // 500 for the whole request.
  if (mxid.server != cfg.Matrix->ServerName) return errNotLocalUser;

  hollowmere::EventBuilder builder;
  builder.Type = "m.room.member";
  builder.Sender = inv.Sender;
  builder.RoomID = inv.RoomID;
  builder.StateKey = inv.MXID;

  userapi::api::QueryProfileRequest profileReq{inv.MXID};
  userapi::api::QueryProfileResponse profile;
  KV_TRY(userAPI.QueryProfile(ctx, profileReq, profile));

  hollowmere::MemberContent content;
  content.Membership = "invite";
  content.DisplayName = profile.DisplayName;
  content.AvatarURL = profile.AvatarURL;
  // The display name starts empty because it belongs to the room's m.room.third_party_invite
  // event, which fillDisplayName reads once the state is loaded.
  content.ThirdPartyInvite = hollowmere::MemberThirdPartyInvite{"", inv.Signed};
  KV_TRY(builder.SetContent(content.ToJSON()));

  // buildMembershipEvent writes into the builder it is given. This copy keeps the bare proposal
  // for another server, which supplies depth, prev events and auth events from its own view of the
  // room.
  hollowmere::EventBuilder handOver = builder;
  auto event = buildMembershipEvent(ctx, builder, rsAPI, cfg);
  if (!event.ok()) {
    if (event.error() == errNotInRoom) {
      KV_TRY(sendToRemoteServer(ctx, inv, federation, handOver));
      // An empty optional means the hand-over succeeded and the caller has no event of its own to
      // send.
      return std::optional<hollowmere::Event>();
    }
    return event.error();
  }
  return std::optional<hollowmere::Event>(std::move(*event));
}

// The built event with the invited server's signature added from the
// counter-signed copy, once that signature is checked to cover exactly the
// built event.
Result<hollowmere::Event> addVerifiedSignature(Context ctx, hollowmere::JSONVerifier& keys,
                                               const hollowmere::Event& built, const hollowmere::Event& returned,
                                               const hollowmere::ServerName& signer,
                                               const hollowmere::RoomVersion& roomVersion) {
  // Only the signatures are read from the returned copy. Any other field that differs there has no
  // effect on the result.
  json::object theirs = returned.JSONObject();
  const json::value* sigs = theirs.if_contains("signatures");
  // Signatures are grouped by server name, so this picks out the signer's group and ignores those
  // of other servers.
  const json::value* mine = sigs && sigs->is_object() ? sigs->get_object().if_contains(signer) : nullptr;
  if (!mine || !mine->is_object()) return Errorf("the answer carries no signature of {}", signer);
  // Starting from the built event keeps this server's own signature next to the one being added.
  json::object merged = built.JSONObject();
  json::value& mergedSigs = merged["signatures"];
  if (!mergedSigs.is_object()) mergedSigs = json::object{};
  mergedSigs.get_object()[signer] = *mine;
  // Signatures are not part of what an event ID is derived from, so the merged event keeps the ID
  // of the built one.
  KV_ASSIGN_OR_RETURN(hollowmere::Event out, hollowmere::NewEventFromTrustedJSONWithEventID(
                                                 built.EventID(), hollowmere::EncodeJSON(merged), false, roomVersion));
  // Matrix event signatures cover the redacted form of the event, so that form is what gets
  // verified. The event's own timestamp goes along as the time for which the signing key must be
  // valid.
  hollowmere::VerifyJSONRequest req{signer, out.OriginServerTS(), out.Redact().JSON(), true};
  KV_ASSIGN_OR_RETURN(std::vector<hollowmere::VerifyJSONResult> results, keys.VerifyJSONs(ctx, {req}));
  // One request was passed, so the first result is the one that belongs to it. An empty list is
  // treated as a failure, not as success.
  if (results.empty()) return NewError("no verification result");
  if (results.front().Error) return Errorf("the signature of {} does not verify: {}", signer, results.front().Error);
  return out;
}

}  // namespace

// Builds events one invite at a time and collects them, then sends the collection in a single call
// after the loop. An invite that fails therefore ends the request before any event of the batch
// reaches the roomserver.
util::JSONResponse CreateInvitesFrom3PIDInvites(http::Request& httpReq, RoomserverInternalAPI& rsAPI,
                                                const config::FederationAPI& cfg, FederationClient& federation,
                                                userapi::api::UserInternalAPI& userAPI) {
  Context ctx = httpReq.ctx;
  auto body = unmarshalJSONRequest(httpReq.body);
  // The variant holds either the parsed body or a finished error answer, which is passed on as it
  // is.
  if (auto* answer = std::get_if<util::JSONResponse>(&body)) return std::move(*answer);
  auto invites = readInvites(std::get<json::value>(body));
  if (!invites.ok())
    return BadJSON("The request body could not be decoded into valid JSON. " + invites.error().Message());

  std::vector<hollowmere::HeaderedEvent> evs;
  for (const invite& inv : *invites) {
    api::QueryRoomVersionForRoomRequest verReq{inv.RoomID};
    api::QueryRoomVersionForRoomResponse verRes;
    // This runs before the event is built, so a room whose version the roomserver cannot tell gets
    // a 400 and is never handed to another server.
    if (Error err = rsAPI.QueryRoomVersionForRoom(ctx, verReq, verRes)) return UnsupportedRoomVersion(err.Message());
    auto event = createInviteFrom3PIDInvite(ctx, rsAPI, cfg, inv, federation, userAPI);
    if (!event.ok()) return InternalServerError(ctx, "createInviteFrom3PIDInvite failed", event.error());
    // An invite that was handed over yields no event and is skipped. Otherwise the event is tagged
    // with its room's version, which can differ from one invite to the next.
    if (*event) evs.push_back((*event)->Headered(verRes.RoomVersion));
  }

  if (Error err = api::SendEvents(ctx, rsAPI, api::KindNew, evs, cfg.Matrix->ServerName, std::nullopt)) {
    return InternalServerError(ctx, "SendEvents failed", err);
  }
  return OK(json::object{});
}

// Checks the proposal, completes and signs it against the current room state, has the invited
// user's server counter-sign it, and sends it to the roomserver only once that signature has been
// verified.
util::JSONResponse ExchangeThirdPartyInvite(http::Request& httpReq, const FederationRequest& request,
                                            const std::string& roomID, RoomserverInternalAPI& rsAPI,
                                            const config::FederationAPI& cfg, FederationClient& federation,
                                            hollowmere::JSONVerifier& keys) {
  Context ctx = httpReq.ctx;
  auto parsed = parseRaw(request.Content());
  Result<hollowmere::EventBuilder> builder =
      parsed.ok() ? hollowmere::EventBuilder::FromJSON(*parsed) : Result<hollowmere::EventBuilder>(parsed.error());
  if (!builder.ok()) {
    return NotJSON("The request body could not be decoded into valid JSON. " + builder.error().Message());
  }
  // The room version is looked up with the path's room ID and the state with the builder's, so the
  // two must name the same room.
  if (builder->RoomID != roomID) {
    return BadJSON("The room ID in the request path must match the room ID in the invite event JSON");
  }
  std::optional<hollowmere::ServerName> invitee;
  if (builder->StateKey) invitee = userServer(*builder->StateKey);
  if (!invitee) return BadJSON("The event's state key isn't a Matrix user ID");
  // The counter-signature is later requested from the request's origin and checked under that
  // name, which only works if the origin is the invited user's server.
  if (*invitee != request.Origin()) {
    return BadJSON("The event's state key doesn't have the same domain as the request's origin");
  }
  // Only a third-party invite's membership is built and signed here.
  {
    // Each pointer is null as soon as the level above it is missing or is not an object, so
    // unreadable content, a missing membership and a missing signed block all end in the same 400.
    auto content = parseRaw(builder->Content);
    const json::object* c = content.ok() ? content->if_object() : nullptr;
    const json::value* membership = c ? c->if_contains("membership") : nullptr;
    const json::value* tpi = c ? c->if_contains("third_party_invite") : nullptr;
    const json::value* signedBlock = tpi && tpi->is_object() ? tpi->get_object().if_contains("signed") : nullptr;
    if (builder->Type != "m.room.member" || !membership || !membership->is_string() ||
        membership->get_string() != "invite" || !signedBlock || !signedBlock->is_object()) {
      return BadJSON("The event must be an m.room.member invite carrying third_party_invite.signed");
    }
  }

  api::QueryRoomVersionForRoomRequest verReq{roomID};
  api::QueryRoomVersionForRoomResponse verRes;
  if (Error err = rsAPI.QueryRoomVersionForRoom(ctx, verReq, verRes)) return UnsupportedRoomVersion(err.Message());

  // The builder is completed in place: its depth, prev events and auth events are overwritten with
  // values from this server's roomserver, and its display name may be replaced.
  auto event = buildMembershipEvent(ctx, *builder, rsAPI, cfg);
  if (!event.ok()) {
    if (event.error() == errNotInRoom) return NotFound("Unknown room " + roomID);
    return InternalServerError(ctx, "buildMembershipEvent failed", event.error());
  }

  // The invited user's server counter-signs through the invite of the
  // room's version.
  auto inviteReq = hollowmere::NewInviteV2Request(event->Headered(verRes.RoomVersion), {});
  if (!inviteReq.ok()) return InternalServerError(ctx, "federation.SendInvite failed", inviteReq.error());
  // The origin was checked above to be the server of the invited user, so the invite goes to the
  // server whose signature is needed.
  auto counterSigned = federation.SendInviteV2(ctx, request.Origin(), *inviteReq);
  if (!counterSigned.ok()) return InternalServerError(ctx, "federation.SendInvite failed", counterSigned.error());
  auto withSignature =
      addVerifiedSignature(ctx, keys, *event, counterSigned->Event, request.Origin(), verRes.RoomVersion);
  // A missing signature and one that does not verify get the same 403. The difference shows only
  // in the log.
  if (!withSignature.ok()) {
    util::GetLogger(ctx).WithError(withSignature.error()).Warn("The counter-signed invite does not verify");
    return Forbidden("The invite must be signed by the server of the invited user");
  }

  if (Error err = api::SendEvents(ctx, rsAPI, api::KindNew, {withSignature->Headered(verRes.RoomVersion)},
                                  cfg.Matrix->ServerName, std::nullopt)) {
    return InternalServerError(ctx, "SendEvents failed", err);
  }
  return OK(json::object{});
}

}  // namespace korvalin::federationapi::routing
