/*
 * Turns each federation call into one HTTP exchange, or two where a v1 endpoint is the fall-back,
 * and reads the JSON answer into a typed result. A signed call builds its URI, then passes through
 * FederationClient::Do, which sets the content and signs, and Client::DoJSON, which applies the
 * time-out, sends, sorts failures and parses. The key lookups enter at DoJSON unsigned; the media
 * download goes straight to the transport, since its body is a stream and not JSON. The calls
 * share the transport, the default time-out and, when signed, the server's name and key, and none
 * of them changes these.
 */
#include "hollowmere/client.h"

#include <fmt/format.h>

#include "hollowmere/canonicaljson.h"
#include "hollowmere/detail.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "lindquay/errors.h"

namespace hollowmere {

namespace json = boost::json;
namespace http = korvalin::http;
using korvalin::Errorf;
using korvalin::NewError;

namespace {

// Both prefixes end without a slash, so whatever is appended has to start with one.
constexpr std::string_view kFederationV1 = "/_matrix/federation/v1";
constexpr std::string_view kFederationV2 = "/_matrix/federation/v2";

// Esc is for one path segment, QEsc for one query value. They are not interchangeable: a raw "/"
// in an event ID would split the path segment, and a raw "+" in a query value can be read as a
// space.
std::string Esc(std::string_view s) { return http::PathEscape(s); }
std::string QEsc(std::string_view s) { return http::QueryEscape(s); }

// Versions "1" and "6" give "?ver=1&ver=6". An empty list gives an empty string, so the URI then
// carries no "?" at all. The result starts the query, so it can only follow a URI that has none
// yet.
std::string VersionsQuery(const std::vector<RoomVersion>& versions) {
  std::string q;
  for (const auto& v : versions) q += (q.empty() ? "?ver=" : "&ver=") + QEsc(v.str());
  return q;
}

// A non-2xx answer: its Message is the "error" of a Matrix error body when
// there is one, else the status text.
Error HTTPErrorOf(const http::Response& res) {
  // Contents keeps the body byte for byte even when it is not JSON, so a caller can read more from
  // it than the message.
  korvalin::lindquay::HTTPError e;
  e.Code = res.status;
  e.Contents = res.body;
  e.Message = std::string(http::StatusText(res.status));
  // Lax numbers, so that an error body holding something like 1.5 in another field still gives up
  // its message.
  JSONParseOptions opts;
  opts.strict_numbers = false;
  // An HTML page, an empty body, or an "error" that is not a string all leave the status text in
  // place; failing to read the body is not an error of its own here.
  if (auto body = ParseJSON(res.body, opts); body.ok() && body->is_object()) {
    if (const json::value* msg = body->get_object().if_contains("error"); msg && msg->is_string()) {
      e.Message = std::string(msg->get_string());
    }
  }
  return e.ToError();
}

// Only the HTTPError itself, as the transport answered it.
bool Is404(const Error& err) {
  // The cast matches the exact record type that HTTPErrorOf produces and does not look inside
  // wrapped errors. A transport failure, a time-out or an unreadable answer therefore gives false,
  // and the v1 fall-back is not tried for them.
  const auto* e = dynamic_cast<const korvalin::lindquay::RecordError<korvalin::lindquay::HTTPError>*>(err.Info());
  return e && e->record.Code == 404;
}

// The v1 answers of send_join and send_leave: [code, body].
Result<json::value> SecondOfPair(const json::value& v) {
  // [200, {"a":1}] gives {"a":1}. The first element is not read, since DoJSON has already judged
  // the HTTP status. A bare object, or an array of one or three elements, is refused.
  const json::array* a = v.if_array();
  if (!a || a->size() != 2) return NewError("hollowmere: the v1 answer must be a [code, body] pair");
  return (*a)[1];
}

// Guards against an answer that carries some other event than the invite sent. Only the IDs are
// compared, so what the other server adds without changing the ID, such as its signature, passes.
Error SameEventID(const Event& sent, const Event& got) {
  if (got.EventID() == sent.EventID()) return Error();
  return NewError(fmt::format("hollowmere: the invite answer holds event {}, not {}", korvalin::GoQuote(got.EventID()),
                              korvalin::GoQuote(sent.EventID())));
}

}  // namespace

// The transport may be shared with other clients. The default time-out starts at zero, which means
// no limit until one is set.
Client::Client(std::shared_ptr<http::Client> transport) : transport_(std::move(transport)) {}

// Every JSON call ends up here, signed or not. The request is sent as given, so anything to be
// signed has to be signed before this point.
Result<json::value> Client::DoJSON(korvalin::Context ctx, const http::Request& req) {
  // The request's own logger travels with it, for the transport's logs.
  korvalin::Context reqCtx = korvalin::ContextWithLogger(
      ctx, korvalin::Log().WithField("req.method", req.method).WithField("req.target", req.target));
  // A caller that set no deadline must not wait for ever on a server that
  // took the request and went silent.
  korvalin::CancelFunc cancel;
  // The caller's own deadline wins even when it is longer: with a default of 30 seconds and a
  // caller's deadline two minutes away, the request has two minutes. The time-out is laid over
  // reqCtx and not ctx, so the logger stays attached.
  if (defaultTimeout_ > korvalin::Clock::duration::zero() && !ctx.Deadline()) {
    std::tie(reqCtx, cancel) = korvalin::WithTimeout(reqCtx, defaultTimeout_);
  }
  auto res = transport_->Do(reqCtx, req);
  // Releases the time-out as soon as the exchange is over, on success and failure alike. That is
  // early enough because the body is already held in res; cancel is empty when no time-out was
  // set.
  if (cancel) cancel();
  if (!res.ok()) return res.error();
  // Integer division keeps the hundreds: 204 gives 2 and passes, 302 gives 3 and becomes an error.
  // The error goes back unwrapped because Is404 recognises it by its type.
  if (res->status / 100 != 2) return HTTPErrorOf(*res);
  // Answers can carry events from room versions that do not enforce canonical JSON, so numbers
  // such as 50.57 or 9007199254740992 must not fail the whole answer. The other rules of
  // ParseJSON, such as refusing duplicate keys, still hold.
  JSONParseOptions opts;
  opts.strict_numbers = false;
  auto body = ParseJSON(res->body, opts);
  // A 2xx status is not enough: a body that is not JSON fails the call, even for callers that
  // ignore the content.
  if (!body.ok())
    return Errorf("hollowmere: unable to read the answer of {} {}: {}", req.method, req.target, body.error());
  return body;
}

Result<ServerKeys> Client::GetServerKeys(korvalin::Context ctx, const ServerName& matrixServer) {
  http::Request req;
  req.method = "GET";
  req.target = "matrix://" + matrixServer + "/_matrix/key/v2/server";
  KV_ASSIGN_OR_RETURN(json::value body, DoJSON(ctx, req));
  // FromJSON takes text, so the parsed body is written out again. EncodeJSON and not the canonical
  // writer is used, as it has no failure case to handle.
  KV_ASSIGN_OR_RETURN(ServerKeys keys, ServerKeys::FromJSON(EncodeJSON(body)));
  // Checked against the name asked for, not the name the document gives, so a document of another
  // server does not pass as this one's.
  KV_TRY(keys.CheckSelfSigned(matrixServer));
  return keys;
}

// The server asked may answer for other servers, so matrixServer is only where the request goes
// and plays no part in checking the documents.
Result<std::vector<ServerKeys>> Client::LookupServerKeys(korvalin::Context ctx, const ServerName& matrixServer,
                                                         const KeyLookupRequests& keyRequests) {
  http::Request req;
  req.method = "POST";
  req.target = "matrix://" + matrixServer + "/_matrix/key/v2/query";
  req.headers.Set("Content-Type", "application/json");
  req.body = EncodeJSON(PublicKeyNotaryLookupRequest::FromLookupRequests(keyRequests).ToJSON());
  KV_ASSIGN_OR_RETURN(json::value body, DoJSON(ctx, req));
  const json::object* o = body.if_object();
  const json::value* list = o ? o->if_contains("server_keys") : nullptr;
  // A missing list is an error, while an empty one is a valid answer and gives an empty vector.
  if (!list || !list->is_array()) return NewError("hollowmere: the key query answer has no \"server_keys\" list");
  std::vector<ServerKeys> out;
  for (const auto& doc : list->get_array()) {
    KV_ASSIGN_OR_RETURN(ServerKeys keys, ServerKeys::FromJSON(EncodeJSON(doc)));
    // Each document is checked against the server it names itself. One that fails to parse or
    // verify fails the whole call, and the documents already accepted are dropped with it.
    KV_TRY(keys.CheckSelfSigned(keys.ServerName));
    out.push_back(std::move(keys));
  }
  return out;
}

Result<http::Response> Client::CreateMediaDownloadRequest(korvalin::Context ctx, const ServerName& matrixServer,
                                                          const std::string& mediaID) {
  http::Request req;
  req.method = "GET";
  // Both names are escaped as one path segment each, so neither can
  // change where the request goes.
  req.target = "matrix://" + matrixServer + "/_matrix/media/v1/download/" + http::PathEscape(matrixServer) + "/" +
               http::PathEscape(mediaID) + "?allow_remote=false";
  // The status is left for the caller to judge, so a 404 arrives here as a response and not as an
  // HTTPError. The default time-out is handed to the transport, because the body is still being
  // read after this call returns and a time-out cancelled here, as DoJSON does, would not fit.
  return transport_->DoStream(ctx, req, defaultTimeout_);
}

// The key and name given here sign every request made through Do; the inner client gets only the
// transport and knows nothing of them.
FederationClient::FederationClient(ServerName serverName, KeyID keyID, std::string privateKey,
                                   std::shared_ptr<http::Client> transport)
    : serverName_(std::move(serverName)),
      keyID_(std::move(keyID)),
      privateKey_(std::move(privateKey)),
      client_(std::move(transport)) {}

// The one way out for signed calls. The uri is the path with its query, already escaped, and is
// handed to the request whole.
Result<json::value> FederationClient::Do(korvalin::Context ctx, const std::string& method,
                                         const ServerName& destination, const std::string& uri,
                                         const std::optional<json::value>& body) {
  FederationRequest req(method, serverName_, destination, uri);
  // Content goes in before Sign because a Matrix request signature covers it, along with the
  // method, URI, origin and destination. No body and an empty object are different: with nullopt,
  // SetContent is not called.
  if (body) KV_TRY(req.SetContent(*body));
  KV_TRY(req.Sign(serverName_, keyID_, privateKey_));
  // Taken after Sign, so that the HTTP request is built from the signed form.
  return client_.DoJSON(ctx, req.HTTPRequest());
}

// Takes no server argument: the transaction's own Destination decides where it goes.
Result<RespSend> FederationClient::SendTransaction(korvalin::Context ctx, const Transaction& t) {
  std::string uri = std::string(kFederationV1) + "/send/" + t.TransactionID;
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "PUT", t.Destination, uri, t.ToJSON()));
  return RespSend::FromJSON(body);
}

Result<Transaction> FederationClient::GetEvent(korvalin::Context ctx, const ServerName& s, const std::string& eventID) {
  KV_ASSIGN_OR_RETURN(json::value body,
                      Do(ctx, "GET", s, std::string(kFederationV1) + "/event/" + Esc(eventID), std::nullopt));
  return Transaction::FromJSON(body);
}

// The room version is not sent. It is only needed to read the events in the answer, so the caller
// has to know it beforehand; LookupState and SendJoin work the same way.
Result<RespMissingEvents> FederationClient::LookupMissingEvents(korvalin::Context ctx, const ServerName& s,
                                                                const std::string& roomID, const MissingEvents& missing,
                                                                const RoomVersion& roomVersion) {
  KV_ASSIGN_OR_RETURN(
      json::value body,
      Do(ctx, "POST", s, std::string(kFederationV1) + "/get_missing_events/" + Esc(roomID), missing.ToJSON()));
  return RespMissingEvents::FromJSON(body, roomVersion);
}

Result<RespState> FederationClient::LookupState(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                                const std::string& eventID, const RoomVersion& roomVersion) {
  std::string uri = std::string(kFederationV1) + "/state/" + Esc(roomID) + "?event_id=" + QEsc(eventID);
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "GET", s, uri, std::nullopt));
  return RespState::FromJSON(body, roomVersion);
}

// Needs no room version, unlike LookupState, as the answer is read without one.
Result<RespStateIDs> FederationClient::LookupStateIDs(korvalin::Context ctx, const ServerName& s,
                                                      const std::string& roomID, const std::string& eventID) {
  std::string uri = std::string(kFederationV1) + "/state_ids/" + Esc(roomID) + "?event_id=" + QEsc(eventID);
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "GET", s, uri, std::nullopt));
  return RespStateIDs::FromJSON(body);
}

Result<RespMakeJoin> FederationClient::MakeJoin(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                                const std::string& userID,
                                                const std::vector<RoomVersion>& roomVersions) {
  std::string uri =
      std::string(kFederationV1) + "/make_join/" + Esc(roomID) + "/" + Esc(userID) + VersionsQuery(roomVersions);
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "GET", s, uri, std::nullopt));
  return RespMakeJoin::FromJSON(body);
}

Result<RespSendJoin> FederationClient::SendJoin(korvalin::Context ctx, const ServerName& s, const Event& event,
                                                const RoomVersion& roomVersion) {
  std::string path = "/send_join/" + Esc(event.RoomID()) + "/" + Esc(event.EventID());
  json::value content = event.JSONObject();
  auto body = Do(ctx, "PUT", s, std::string(kFederationV2) + path, content);
  // Any 404 leads to the v1 try, whatever its body says; other failures are returned as they are.
  // Going through Do again signs the request afresh, which it needs since the URI differs. Without
  // a caller's deadline each try gets the full default time-out, so 30 seconds can become 60; a
  // caller's deadline covers both together. If v1 fails too, its error is the one returned.
  if (!body.ok() && Is404(body.error())) {
    KV_ASSIGN_OR_RETURN(json::value v1, Do(ctx, "PUT", s, std::string(kFederationV1) + path, content));
    KV_ASSIGN_OR_RETURN(json::value inner, SecondOfPair(v1));
    return RespSendJoin::FromJSON(inner, roomVersion);
  }
  if (!body.ok()) return body.error();
  return RespSendJoin::FromJSON(*body, roomVersion);
}

Result<RespMakeLeave> FederationClient::MakeLeave(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                                  const std::string& userID) {
  std::string uri = std::string(kFederationV1) + "/make_leave/" + Esc(roomID) + "/" + Esc(userID);
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "GET", s, uri, std::nullopt));
  return RespMakeLeave::FromJSON(body);
}

// Follows the same v2-then-v1 path as SendJoin, but reports only success or failure. The v2 answer
// just has to be JSON, while the v1 answer must also be a pair.
Error FederationClient::SendLeave(korvalin::Context ctx, const ServerName& s, const Event& event) {
  std::string path = "/send_leave/" + Esc(event.RoomID()) + "/" + Esc(event.EventID());
  json::value content = event.JSONObject();
  auto body = Do(ctx, "PUT", s, std::string(kFederationV2) + path, content);
  if (!body.ok() && Is404(body.error())) {
    KV_ASSIGN_OR_RETURN(json::value v1, Do(ctx, "PUT", s, std::string(kFederationV1) + path, content));
    return SecondOfPair(v1).error();
  }
  return body.error();
}

Result<Event> FederationClient::SendInvite(korvalin::Context ctx, const ServerName& s, const Event& event) {
  std::string uri = std::string(kFederationV1) + "/invite/" + Esc(event.RoomID()) + "/" + Esc(event.EventID());
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "PUT", s, uri, event.JSONObject()));
  KV_ASSIGN_OR_RETURN(RespInvite res, RespInvite::FromJSON(body));
  KV_TRY(SameEventID(event, res.Event));
  // Returns the event from the answer, not the one sent, since that is the copy the invitee's
  // server has signed.
  return res.Event;
}

Result<RespInviteV2> FederationClient::SendInviteV2(korvalin::Context ctx, const ServerName& s,
                                                    const InviteV2Request& request) {
  // Has to come first: the URI below is built from the event's room and event IDs.
  if (!request.Event) return NewError("hollowmere: the invite request holds no event");
  std::string uri =
      std::string(kFederationV2) + "/invite/" + Esc(request.Event.RoomID()) + "/" + Esc(request.Event.EventID());
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "PUT", s, uri, request.ToJSON()));
  // The answer is read with the room version from the request, so both events get their IDs under
  // the same rules before they are compared.
  KV_ASSIGN_OR_RETURN(RespInviteV2 res, RespInviteV2::FromJSON(body, request.RoomVersion));
  KV_TRY(SameEventID(request.Event, res.Event));
  return res;
}

Error FederationClient::ExchangeThirdPartyInvite(korvalin::Context ctx, const ServerName& s,
                                                 const EventBuilder& builder) {
  std::string uri = std::string(kFederationV1) + "/exchange_third_party_invite/" + Esc(builder.RoomID);
  // The answer's content is dropped, yet DoJSON still has to parse it, so a 2xx with a body that
  // is not JSON is reported as an error.
  return Do(ctx, "PUT", s, uri, builder.ToJSON()).error();
}

Result<RespPeek> FederationClient::Peek(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                        const std::string& peekID, const std::vector<RoomVersion>& roomVersions) {
  std::string uri =
      std::string(kFederationV1) + "/peek/" + Esc(roomID) + "/" + Esc(peekID) + VersionsQuery(roomVersions);
  // Sends an empty object as the body, not nullopt, so the PUT has JSON content and that content
  // is signed.
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "PUT", s, uri, json::object()));
  return RespPeek::FromJSON(body);
}

Result<RespDirectory> FederationClient::LookupRoomAlias(korvalin::Context ctx, const ServerName& s,
                                                        const std::string& roomAlias) {
  std::string uri = std::string(kFederationV1) + "/query/directory?room_alias=" + QEsc(roomAlias);
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "GET", s, uri, std::nullopt));
  return RespDirectory::FromJSON(body);
}

Result<RespProfile> FederationClient::LookupProfile(korvalin::Context ctx, const ServerName& s,
                                                    const std::string& userID, const std::string& field) {
  std::string uri = std::string(kFederationV1) + "/query/profile?user_id=" + QEsc(userID);
  if (!field.empty()) uri += "&field=" + QEsc(field);
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "GET", s, uri, std::nullopt));
  return RespProfile::FromJSON(body);
}

Result<RespPublicRooms> FederationClient::GetPublicRooms(korvalin::Context ctx, const ServerName& s, int limit,
                                                         const std::string& since, bool includeAllNetworks,
                                                         const std::string& thirdPartyInstanceID) {
  std::string query;
  // Picks "?" for the first parameter and "&" for later ones, so any of them may be absent. With
  // limit 0, since "abc" and includeAllNetworks true, the query is
  // "?since=abc&include_all_networks=true"; with nothing set it stays empty.
  auto add = [&](std::string_view key, const std::string& value) {
    query += (query.empty() ? "?" : "&") + std::string(key) + "=" + QEsc(value);
  };
  if (limit > 0) add("limit", std::to_string(limit));
  if (!since.empty()) add("since", since);
  if (includeAllNetworks) add("include_all_networks", "true");
  if (!thirdPartyInstanceID.empty()) add("third_party_instance_id", thirdPartyInstanceID);
  KV_ASSIGN_OR_RETURN(json::value body,
                      Do(ctx, "GET", s, std::string(kFederationV1) + "/publicRooms" + query, std::nullopt));
  return RespPublicRooms::FromJSON(body);
}

Result<Transaction> FederationClient::Backfill(korvalin::Context ctx, const ServerName& s, const std::string& roomID,
                                               int limit, const std::vector<std::string>& eventIDs) {
  // The limit is written whatever its value, zero included, unlike in GetPublicRooms. As it always
  // opens the query, each event ID can follow with "&": limit 10 with IDs x and y gives
  // "?limit=10&v=x&v=y".
  std::string uri = std::string(kFederationV1) + "/backfill/" + Esc(roomID) + "?limit=" + std::to_string(limit);
  for (const auto& id : eventIDs) uri += "&v=" + QEsc(id);
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "GET", s, uri, std::nullopt));
  return Transaction::FromJSON(body);
}

Result<RespUserDevices> FederationClient::GetUserDevices(korvalin::Context ctx, const ServerName& s,
                                                         const std::string& userID) {
  KV_ASSIGN_OR_RETURN(json::value body,
                      Do(ctx, "GET", s, std::string(kFederationV1) + "/user/devices/" + Esc(userID), std::nullopt));
  return RespUserDevices::FromJSON(body);
}

Result<RespQueryKeys> FederationClient::QueryKeys(korvalin::Context ctx, const ServerName& s,
                                                  const std::map<std::string, std::vector<std::string>>& keys) {
  json::object users;
  // A user with no devices listed still gets an entry, which matters because the Matrix API takes
  // an empty list to mean all of that user's devices.
  for (const auto& [user, devices] : keys) users[user] = detail::StringsJSON(devices);
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "POST", s, std::string(kFederationV1) + "/user/keys/query",
                                           json::object{{"device_keys", std::move(users)}}));
  return RespQueryKeys::FromJSON(body);
}

Result<RespClaimKeys> FederationClient::ClaimKeys(
    korvalin::Context ctx, const ServerName& s,
    const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys) {
  json::object users;
  for (const auto& [user, devices] : oneTimeKeys) {
    json::object byDevice;
    // Builds user, then device, then algorithm: {"one_time_keys":{"u":{"D":"signed_curve25519"}}}
    // asks for one key of that algorithm for device D of user u.
    for (const auto& [device, algorithm] : devices) byDevice[device] = algorithm;
    users[user] = std::move(byDevice);
  }
  KV_ASSIGN_OR_RETURN(json::value body, Do(ctx, "POST", s, std::string(kFederationV1) + "/user/keys/claim",
                                           json::object{{"one_time_keys", std::move(users)}}));
  return RespClaimKeys::FromJSON(body);
}

Result<MSC2836EventRelationshipsResponse> FederationClient::MSC2836EventRelationships(
    korvalin::Context ctx, const ServerName& s, const MSC2836EventRelationshipsRequest& r,
    const RoomVersion& roomVersion) {
  KV_ASSIGN_OR_RETURN(json::value body,
                      Do(ctx, "POST", s, "/_matrix/federation/unstable/event_relationships", r.ToJSON()));
  return MSC2836EventRelationshipsResponse::FromJSON(body, roomVersion);
}

Result<MSC2946SpacesResponse> FederationClient::MSC2946Spaces(korvalin::Context ctx, const ServerName& s,
                                                              const std::string& roomID,
                                                              const MSC2946SpacesRequest& r) {
  KV_ASSIGN_OR_RETURN(
      json::value body,
      Do(ctx, "POST", s, "/_matrix/federation/unstable/org.matrix.msc2946/spaces/" + Esc(roomID), r.ToJSON()));
  return MSC2946SpacesResponse::FromJSON(body);
}

}  // namespace hollowmere
