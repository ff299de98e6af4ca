// Directory questions of other servers: which room an alias names, a local
// user's profile, and the rooms published in this server's directory.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "federationapi/routing/handlers.h"
#include "federationapi/routing/responses.h"
#include "internal/goformat.h"
#include "internal/log.h"
#include "lindquay/errors.h"
#include "roomserver/api/wrappers.h"
#include "util/jsonerror.h"

namespace korvalin::federationapi::routing {

namespace api = roomserver::api;
namespace json = boost::json;

namespace {

// An absent parameter and an empty one both come back as "", so the handlers below test empty()
// and can't tell the two apart.
std::string formValue(const http::Request& req, std::string_view name) { return req.QueryParam(name).value_or(""); }

// A decimal integer that fits in T, the whole text.
template <class T>
std::optional<T> parseInt(const std::string& text) {
  // from_chars takes a leading minus but no plus sign and no leading space. Empty text and a
  // number too large for T set ec. For "12x" it succeeds with 12 but stops at the x, and comparing
  // end with the end of the text turns that into nullopt.
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// Answers with a room ID and the servers to reach it through. The server part of the alias picks
// the source: another server's alias is looked up over federation and that answer is passed on,
// while an alias of this server is resolved by the room server and its server list built here.
util::JSONResponse RoomAliasToID(http::Request& httpReq, FederationClient& federation, const config::FederationAPI& cfg,
                                 RoomserverInternalAPI& rsAPI, deps::FederationSenderQueryAPI* fsQueries) {
  Context ctx = httpReq.ctx;
  const std::string roomAlias = formValue(httpReq, "room_alias");
  if (roomAlias.empty()) return BadJSON("Must supply room alias parameter.");
  auto split = hollowmere::SplitID('#', roomAlias);
  if (!split.ok()) return BadJSON("Room alias must be in the form '#localpart:domain'");

  // Both outcomes of this block return, so everything after it deals only with aliases of this
  // server.
  if (split->server != cfg.Matrix->ServerName) {
    auto dir = federation.LookupRoomAlias(ctx, split->server, roomAlias);
    if (!dir.ok()) {
      // Only a remote 404 becomes "not found". Other failures, including those that carry no HTTP
      // status at all, are reported as internal errors.
      const lindquay::HTTPError* httpErr = lindquay::FindHTTPError(dir.error());
      if (httpErr && httpErr->Code == 404) return NotFound("Room alias not found");
      return InternalServerError(ctx, "federation.LookupRoomAlias failed", dir.error());
    }
    return OK(dir->ToJSON());
  }

  api::GetRoomIDForAliasRequest aliasReq{roomAlias, true};
  api::GetRoomIDForAliasResponse aliasRes;
  if (Error err = rsAPI.GetRoomIDForAlias(ctx, aliasReq, aliasRes)) {
    return InternalServerError(ctx, "aliasAPI.GetRoomIDForAlias failed", err);
  }
  // An unknown alias is not an error of the call: it shows as an empty RoomID, which has to be
  // tested apart from err.
  if (aliasRes.RoomID.empty()) return NotFound(fmt::format("Room alias {} not found", roomAlias));

  hollowmere::RespDirectory answer;
  answer.RoomID = aliasRes.RoomID;
  // fsQueries may be null, which selects the fallback below.
  if (fsQueries) {
    deps::QueryJoinedHostServerNamesInRoomRequest hostsReq{aliasRes.RoomID};
    deps::QueryJoinedHostServerNamesInRoomResponse hostsRes;
    if (Error err = fsQueries->QueryJoinedHostServerNamesInRoom(ctx, hostsReq, hostsRes)) {
      return InternalServerError(ctx, "senderAPI.QueryJoinedHostServerNamesInRoom failed", err);
    }
    answer.Servers = std::move(hostsRes.ServerNames);
  } else {
    // Without the federation sender's bookkeeping of joined hosts, this
    // server names itself when one of its users is in the room.
    api::QueryServerJoinedToRoomRequest joinedReq{cfg.Matrix->ServerName, aliasRes.RoomID};
    api::QueryServerJoinedToRoomResponse joinedRes;
    if (Error err = rsAPI.QueryServerJoinedToRoom(ctx, joinedReq, joinedRes)) {
      return InternalServerError(ctx, "rsAPI.QueryServerJoinedToRoom failed", err);
    }
    // When no local user is in the room, Servers keeps its initial value and the room ID is still
    // answered.
    if (joinedRes.IsInRoom) answer.Servers = {cfg.Matrix->ServerName};
  }
  return OK(answer.ToJSON());
}

// Checks the user ID's presence, form and server before the user API is asked, so a query is made
// only for a well-formed ID on this server.
util::JSONResponse GetProfile(http::Request& httpReq, userapi::api::UserInternalAPI& userAPI,
                              const config::FederationAPI& cfg) {
  Context ctx = httpReq.ctx;
  const std::string userID = formValue(httpReq, "user_id");
  const std::string field = formValue(httpReq, "field");
  if (userID.empty()) return MissingArgument("The request body did not contain required argument 'user_id'.");
  auto split = hollowmere::SplitID('@', userID);
  if (!split.ok()) {
    util::GetLogger(ctx).WithError(split.error()).Error("hollowmere.SplitID failed");
    return MissingArgument(fmt::format("Format of user ID {} is invalid", GoQuote(userID)));
  }
  if (split->server != cfg.Matrix->ServerName) {
    return InvalidArgumentValue(fmt::format("Domain {} does not match this server", GoQuote(split->server)));
  }
  userapi::api::QueryProfileRequest req{userID};
  userapi::api::QueryProfileResponse res;
  if (Error err = userAPI.QueryProfile(ctx, req, res))
    return InternalServerError(ctx, "userAPI.QueryProfile failed", err);

  // The field is examined only after the query. An unsupported one therefore still costs a lookup,
  // and a failed lookup is reported ahead of it.
  if (field.empty()) return OK(json::object{{"avatar_url", res.AvatarURL}, {"displayname", res.DisplayName}});
  if (field == "avatar_url") return OK(json::object{{"avatar_url", res.AvatarURL}});
  if (field == "displayname") return OK(json::object{{"displayname", res.DisplayName}});
  return InvalidArgumentValue(
      "The request body did not contain an allowed value of argument 'field'. Allowed values are either: "
      "'avatar_url', 'displayname'.");
}

// GET and POST differ only in where limit and since are read from. Both then cut one page out of
// the full list of published rooms.
util::JSONResponse GetPostPublicRooms(http::Request& httpReq, RoomserverInternalAPI& rsAPI) {
  Context ctx = httpReq.ctx;
  // Zero stands for "not given" and is replaced by the default once the request is read.
  int64_t limit = 0;
  std::string since;
  if (httpReq.method == "GET") {
    std::string text = formValue(httpReq, "limit");
    if (!text.empty()) {
      auto parsed = parseInt<int64_t>(text);
      if (!parsed) {
        return InternalServerError(ctx, "strconv.Atoi failed",
                                   NewError(fmt::format("strconv.Atoi: parsing {}: invalid syntax", GoQuote(text))));
      }
      limit = *parsed;
    }
    since = formValue(httpReq, "since");
  } else if (httpReq.method == "POST") {
    auto body = unmarshalJSONRequest(httpReq.body);
    // The variant holds either a ready error answer or the parsed body, so std::get below is
    // reached only with a value in it.
    if (auto* answer = std::get_if<util::JSONResponse>(&body)) return std::move(*answer);
    const json::value& v = std::get<json::value>(body);
    const json::object* o = v.if_object();
    // If the body is not an object, o is null and so are both member pointers. The check below
    // tests o first and refuses such a body.
    const json::value* l = o ? o->if_contains("limit") : nullptr;
    const json::value* s = o ? o->if_contains("since") : nullptr;
    // A null member counts as absent. The limit must be held as an int64, so 10 passes, while 10.5
    // or the string "10" is refused.
    if (!o || (l && !l->is_null() && !l->is_int64()) || (s && !s->is_null() && !s->is_string())) {
      return BadJSON("The request body could not be decoded into valid JSON. json: unexpected types");
    }
    if (l && l->is_int64()) limit = l->get_int64();
    if (s && s->is_string()) since = std::string(s->get_string());
  } else {
    return jsonerror::Respond(405, "M_NOT_FOUND", "Bad method");
  }
  // A page of no rooms, or of more than a directory page holds, is not
  // asked for on purpose.
  limit = limit <= 0 ? kDefaultPublicRoomsLimit : std::min(limit, kMaxPublicRoomsLimit);

  // The since token is a position in the room list written in decimal, so it points to the same
  // room only while the list stays unchanged.
  int64_t offset = 0;
  if (!since.empty()) {
    auto parsed = parseInt<int64_t>(since);
    if (!parsed) {
      return InternalServerError(ctx, "strconv.ParseInt failed",
                                 NewError(fmt::format("strconv.ParseInt: parsing {}: invalid syntax", GoQuote(since))));
    }
    offset = *parsed;
  }

  api::QueryPublishedRoomsRequest pubReq;
  api::QueryPublishedRoomsResponse pubRes;
  if (Error err = rsAPI.QueryPublishedRooms(ctx, pubReq, pubRes)) {
    return InternalServerError(ctx, "QueryPublishedRooms failed", err);
  }
  // This counts all published rooms, not those of the page, and serves as both the total estimate
  // and the end of the list.
  const int64_t count = static_cast<int64_t>(pubRes.RoomIDs.size());
  hollowmere::RespPublicRooms answer;
  answer.TotalRoomCountEstimate = count;
  if (offset > 0) answer.PrevBatch = std::to_string(offset - 1);
  // The limit is at least 1 here, so the subtraction can't overflow. A since value near the int64
  // maximum makes next stop at that maximum instead of wrapping round to a negative number.
  const int64_t next =
      offset > std::numeric_limits<int64_t>::max() - limit ? std::numeric_limits<int64_t>::max() : offset + limit;
  // With 120 rooms and a limit of 50, offset 50 gives the token "100". Offset 100 gives next =
  // 150, which is past the end, so no token is set.
  if (next < count) answer.NextBatch = std::to_string(next);

  // A negative since parses, so the start is raised to 0. Offset -5 with a limit of 50 yields
  // rooms 0 to 44.
  const int64_t from = std::max<int64_t>(offset, 0);
  const int64_t to = std::min(next, count);
  std::vector<std::string> page;
  // An offset past the end, such as 200 of 120 rooms, makes from 200 and to 120. The test leaves
  // the page empty rather than building a reversed iterator range.
  if (from < to) page.assign(pubRes.RoomIDs.begin() + from, pubRes.RoomIDs.begin() + to);

  util::GetLogger(ctx).Infof("room IDs: {}", GoStrings(page));
  // Room details are gathered for this page's IDs only, and a failure there fails the whole
  // request.
  auto rooms = api::PopulatePublicRooms(ctx, page, rsAPI);
  if (!rooms.ok()) return InternalServerError(ctx, "fillInRooms failed", rooms.error());
  answer.Chunk = std::move(*rooms);
  return OK(answer.ToJSON());
}

}  // namespace korvalin::federationapi::routing
