// The public room directory: a page of this server's published rooms and
// the extra rooms of the process's provider, or another server's page
// asked over federation. A request without a paging token rebuilds the
// shared list; one with a token reads the list as last built.

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <random>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "roomserver/api/wrappers.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
using Resp = util::JSONResponse;

namespace {

// Used when the limit reaches publicRooms as 0, which covers an absent limit as well as a negative
// one raised to 0 by the handler.
constexpr int64_t kDefaultLimit = 50;

// A GET fills Since and Limit only, so searching needs a POST. Server is read from the query
// string under either method.
struct PublicRoomReq {
  std::string Since;        // "since"
  int64_t Limit = 0;        // "limit"; 0 is the default
  std::string SearchTerms;  // "filter": {"generic_search_term"}
  std::string Server;       // "server"
};

// Shapes local and remote pages alike, so a client sees the same fields whichever server answered.
boost::json::value pageJSON(std::vector<hollowmere::PublicRoom> chunk, std::string nextBatch, std::string prevBatch,
                            int64_t total) {
  hollowmere::RespPublicRooms page{std::move(chunk), std::move(nextBatch), std::move(prevBatch), total};
  boost::json::value v = page.ToJSON();
  // The local estimate is given also when there is no room.
  v.as_object()["total_room_count_estimate"] = total;
  return v;
}

// Accepts a whole decimal number and nothing around it: "50" and "-5" parse, while "", "ten", "5x"
// and "+5" give nullopt. So does a number too large for int64_t, which from_chars reports through
// ec.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Returns the response to send when the request is refused, or nullopt once out is filled. After a
// refusal out may be partly filled, so the caller must not go on with it.
std::optional<Resp> fillPublicRoomsReq(http::Request& req, PublicRoomReq& out) {
  if (req.method == "GET") {
    std::string limit = req.QueryParam("limit").value_or("");
    if (!limit.empty()) {
      // Only a limit that is present must parse; an absent or empty one leaves Limit at 0, the
      // default.
      auto n = parseInt(limit);
      if (!n) {
        util::GetLogger(req.ctx).Error("strconv.Atoi failed");
        return jsonerror::Respond(400, "M_BAD_JSON", "limit param is not a number");
      }
      out.Limit = *n;
    }
    out.Since = req.QueryParam("since").value_or("");
  } else if (req.method == "POST") {
    if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
          return httputil::ObjectReader(v)
              .String("since", &out.Since)
              .Int("limit", &out.Limit)
              .Object("filter",
                      [&](const boost::json::value& f) {
                        return httputil::ObjectReader(f).String("generic_search_term", &out.SearchTerms).Err();
                      })
              .Err();
        })) {
      return *bad;
    }
  } else {
    return jsonerror::Respond(405, "M_NOT_FOUND", "Bad method");
  }
  // The server asked for comes from the query string alone.
  out.Server = req.QueryParam("server").value_or("");
  return std::nullopt;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the unsigned char parameter. Folding goes byte
  // by byte, so in the default C locale only ASCII letters change.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Keeps the order of the rooms given, so a filtered list is still sorted by member count. A room
// matches when its name, topic or canonical alias contains the term; an empty term matches
// everything.
std::vector<hollowmere::PublicRoom> filterRooms(const std::vector<hollowmere::PublicRoom>& rooms,
                                                const std::string& searchTerms) {
  if (searchTerms.empty()) return rooms;
  const std::string term = lower(searchTerms);
  std::vector<hollowmere::PublicRoom> out;
  for (const auto& r : rooms) {
    if (lower(r.Name).find(term) != std::string::npos || lower(r.Topic).find(term) != std::string::npos ||
        lower(r.CanonicalAlias).find(term) != std::string::npos) {
      out.push_back(r);
    }
  }
  return out;
}

// Which copy of a room listed twice survives is left to chance, so no
// source of rooms can count on shadowing another.
std::vector<hollowmere::PublicRoom> dedupeAndShuffle(std::vector<hollowmere::PublicRoom> rooms) {
  // The generator is one for the process and has no lock of its own; the only caller,
  // refreshPublicRoomCache, holds cacheMu while it is used.
  static std::mt19937_64 rng{std::random_device{}()};
  std::shuffle(rooms.begin(), rooms.end(), rng);
  std::vector<hollowmere::PublicRoom> out;
  std::set<std::string> seen;
  for (auto& r : rooms) {
    // The set stores a copy of the ID, so moving the room out afterwards leaves the record of seen
    // IDs intact.
    if (seen.insert(r.RoomID).second) out.push_back(std::move(r));
  }
  return out;
}

// Rebuilds the shared list and returns a copy of it. If the room server fails at either step, the
// list last built stays in place and is returned instead, so the caller sees no error.
std::vector<hollowmere::PublicRoom> refreshPublicRoomCache(Context ctx, RoomserverAPI& rsAPI,
                                                           api::ExtraPublicRoomsProvider* provider,
                                                           PublicRoomCache& cache) {
  // Held for the whole rebuild, the room server calls included, so requests that read or rebuild
  // the list wait until it is finished.
  std::lock_guard<std::mutex> lock(cache.cacheMu);
  std::vector<hollowmere::PublicRoom> extra;
  if (provider) extra = provider->Rooms();
  rsapi::QueryPublishedRoomsResponse published;
  if (Error err = rsAPI.QueryPublishedRooms(ctx, {}, published)) {
    util::GetLogger(ctx).WithError(err).Error("QueryPublishedRooms failed");
    return cache.publicRoomsCache;
  }
  auto local = rsapi::PopulatePublicRooms(ctx, published.RoomIDs, rsAPI);
  if (!local.ok()) {
    util::GetLogger(ctx).WithError(local.error()).Error("PopulatePublicRooms failed");
    return cache.publicRoomsCache;
  }
  std::vector<hollowmere::PublicRoom> rooms = std::move(*local);
  rooms.insert(rooms.end(), extra.begin(), extra.end());
  rooms = dedupeAndShuffle(std::move(rooms));
  // Must follow the shuffle, which would otherwise undo the order. Being stable, the sort leaves
  // rooms with equal member counts in their shuffled order, which thus changes between rebuilds.
  std::stable_sort(rooms.begin(), rooms.end(), [](const hollowmere::PublicRoom& a, const hollowmere::PublicRoom& b) {
    return a.JoinedMembersCount > b.JoinedMembersCount;
  });
  cache.publicRoomsCache = rooms;
  return rooms;
}

// Expects a limit already clamped to 0 or more and a Since without its "T". A Since that is no
// number is an error, which the handler turns into a 500.
Result<boost::json::value> publicRooms(Context ctx, const PublicRoomReq& request, RoomserverAPI& rsAPI,
                                       api::ExtraPublicRoomsProvider* provider, PublicRoomCache& cache) {
  const int64_t limit = request.Limit == 0 ? kDefaultLimit : request.Limit;
  int64_t offset = 0;
  if (!request.Since.empty()) {
    auto parsed = parseInt(request.Since);
    if (!parsed) {
      util::GetLogger(ctx).Error("strconv.ParseInt failed");
      return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", request.Since);
    }
    offset = *parsed;
  }
  std::vector<hollowmere::PublicRoom> rooms;
  if (request.Since.empty()) {
    rooms = refreshPublicRoomCache(ctx, rsAPI, provider, cache);
  } else {
    // The lock covers only the copy; filtering and paging then work on this request's own list.
    std::lock_guard<std::mutex> lock(cache.cacheMu);
    rooms = cache.publicRoomsCache;
  }
  // Counted before the search, so the estimate covers the whole directory, while the tokens below
  // depend on the filtered count n.
  const int64_t total = static_cast<int64_t>(rooms.size());
  rooms = filterRooms(rooms, request.SearchTerms);

  const int64_t n = static_cast<int64_t>(rooms.size());
  std::string prevBatch, nextBatch;
  // With 60 rooms and a limit of 50, offset 0 gives only next "T50" and offset 50 only prev "T0".
  // Offset 5 with limit 10 gives no prev, as 5 - 10 is below 0.
  if (offset > 0 && offset - limit >= 0) prevBatch = "T" + std::to_string(offset - limit);
  if (n > offset + limit) nextBatch = "T" + std::to_string(offset + limit);
  // Clamping keeps both iterators inside the list. For offset 100, limit 50 and 60 rooms, from and
  // to both become 60 and the page is empty.
  const int64_t from = std::clamp<int64_t>(offset, 0, n);
  const int64_t to = std::clamp<int64_t>(offset + limit, from, n);
  std::vector<hollowmere::PublicRoom> chunk(rooms.begin() + from, rooms.begin() + to);
  return pageJSON(chunk, nextBatch, prevBatch, total);
}

}  // namespace

Resp GetPostPublicRooms(http::Request& req, RoomserverAPI& rsAPI, api::ExtraPublicRoomsProvider* extRoomsProvider,
                        api::FederationClient& federation, const config::ClientAPI& cfg, PublicRoomCache& cache) {
  PublicRoomReq request;
  if (auto bad = fillPublicRoomsReq(req, request)) return *bad;
  // A limit beyond what a page can sensibly hold is the largest page; a
  // negative one is the default.
  request.Limit = std::clamp<int64_t>(request.Limit, 0, INT16_MAX);

  if (!request.Server.empty() && request.Server != cfg.Matrix->ServerName) {
    // Since goes out as received, because the token belongs to the other server; the "T" is
    // stripped only for local pages. The clamp above makes the cast to int lossless.
    auto remote =
        federation.GetPublicRooms(req.ctx, request.Server, static_cast<int>(request.Limit), request.Since, false, "");
    if (!remote.ok()) {
      util::GetLogger(req.ctx).WithError(remote.error()).Error("failed to get public rooms");
      return jsonerror::InternalServerError();
    }
    return Resp{200, pageJSON(remote->Chunk, remote->NextBatch, remote->PrevBatch, remote->TotalRoomCountEstimate), {}};
  }
  // Local tokens are offsets written as "T50", and a bare "50" works too. A lone "T" becomes empty
  // and so counts as a first page, which rebuilds the list.
  if (request.Since.starts_with("T")) request.Since.erase(0, 1);
  auto page = publicRooms(req.ctx, request, rsAPI, extRoomsProvider, cache);
  if (!page.ok()) {
    util::GetLogger(req.ctx).WithError(page.error()).Error("failed to work out public rooms");
    return jsonerror::InternalServerError();
  }
  return Resp{200, std::move(*page), {}};
}

}  // namespace korvalin::clientapi::routing
