#include "internal/eventutil/eventutil.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "internal/goformat.h"

namespace korvalin::eventutil {

namespace rsapi = roomserver::api;

const Error& ErrRoomNoExists = *new Error(NewError("Room does not exist"));
const Error& ErrProfileNoExists = *new Error(NewError("no known profile for given user ID"));

namespace {

// At most this many of each go into a new event.
constexpr size_t kMaxAuthEvents = 10;
constexpr size_t kMaxPrevEvents = 20;

// A text member of a record; missing and null read as empty.
Error readText(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Errorf("json: {} must be a string", GoQuote(key));
  out = std::string(v->as_string());
  return {};
}

const boost::json::object* asObject(const boost::json::value& v, std::string_view record, Error& err) {
  const auto* o = v.if_object();
  if (!o) err = Errorf("json: cannot unmarshal {} from a non-object", record);
  return o;
}

}  // namespace

Result<hollowmere::HeaderedEvent> QueryAndBuildEvent(Context ctx, hollowmere::EventBuilder& builder,
                                                     const hollowmere::SigningInfo& signer,
                                                     std::chrono::system_clock::time_point evTime,
                                                     rsapi::RoomserverInternalAPI& rsAPI,
                                                     rsapi::QueryLatestEventsAndStateResponse* queryRes) {
  rsapi::QueryLatestEventsAndStateResponse own;
  if (queryRes == nullptr) queryRes = &own;

  auto eventsNeeded = hollowmere::StateNeededForEventBuilder(builder);
  if (!eventsNeeded.ok()) return Errorf("hollowmere.StateNeededForEventBuilder: {}", eventsNeeded.error());
  std::vector<hollowmere::StateKeyTuple> tuples = eventsNeeded->Tuples();
  if (tuples.empty()) return NewError("expecting state tuples for event builder, got none");

  rsapi::QueryLatestEventsAndStateRequest req;
  req.RoomID = builder.RoomID;
  req.StateToFetch = std::move(tuples);
  KV_TRY(rsAPI.QueryLatestEventsAndState(ctx, req, *queryRes));
  return BuildEvent(ctx, builder, signer, evTime, *eventsNeeded, *queryRes);
}

Result<hollowmere::HeaderedEvent> BuildEvent(Context, hollowmere::EventBuilder& builder,
                                             const hollowmere::SigningInfo& signer,
                                             std::chrono::system_clock::time_point evTime,
                                             const hollowmere::StateNeeded& eventsNeeded,
                                             const rsapi::QueryLatestEventsAndStateResponse& queryRes) {
  if (!queryRes.RoomExists) return ErrRoomNoExists;
  auto format = queryRes.RoomVersion.EventFormat();
  if (!format.ok()) return Errorf("queryRes.RoomVersion.EventFormat: {}", format.error());

  builder.Depth = queryRes.Depth;

  hollowmere::AuthEvents authEvents;
  for (const hollowmere::HeaderedEvent& ev : queryRes.StateEvents) {
    if (!ev.EventRef()) continue;
    if (Error err = authEvents.AddEvent(ev.EventRef())) return Errorf("authEvents.AddEvent: {}", err);
  }
  auto refs = eventsNeeded.AuthEventReferences(authEvents);
  if (!refs.ok()) return Errorf("eventsNeeded.AuthEventReferences: {}", refs.error());

  std::vector<hollowmere::EventReference> authRefs = std::move(*refs);
  if (authRefs.size() > kMaxAuthEvents) authRefs.resize(kMaxAuthEvents);
  std::vector<hollowmere::EventReference> prevRefs(
      queryRes.LatestEvents.begin(),
      queryRes.LatestEvents.begin() +
          static_cast<std::ptrdiff_t>(std::min(queryRes.LatestEvents.size(), kMaxPrevEvents)));

  switch (*format) {
    case hollowmere::EventFormatVersion::V1:
    case hollowmere::EventFormatVersion::V2:
      builder.AuthEvents = hollowmere::EventReferencesJSON(authRefs, *format);
      builder.PrevEvents = hollowmere::EventReferencesJSON(prevRefs, *format);
      break;
  }

  KV_ASSIGN_OR_RETURN(hollowmere::Event event, builder.Build(evTime, signer, queryRes.RoomVersion));
  return event.Headered(queryRes.RoomVersion);
}

Result<hollowmere::Event> RedactEvent(const hollowmere::Event& redactionEvent, const hollowmere::Event& event) {
  if (redactionEvent.Type() != "m.room.redaction") {
    return Errorf("RedactEvent: redactionEvent isn't a redaction event, is '{}'", redactionEvent.Type());
  }
  hollowmere::Event redacted = event.Redact();
  boost::system::error_code ec;
  boost::json::value because = boost::json::parse(redactionEvent.JSON(), ec);
  if (ec) return Errorf("RedactEvent: redaction event JSON: {}", ec.message());
  KV_TRY(redacted.SetUnsignedField("redacted_because", because));
  KV_TRY(redacted.SetUnsignedField("redacted_by", boost::json::value(redactionEvent.EventID())));
  return redacted;
}

// ---- Records ----

#define KORVALIN_TEXT_RECORD_1(Record, Member, key)                                        \
  boost::json::value Record::ToJSON() const { return boost::json::object{{key, Member}}; } \
  Result<Record> Record::FromJSON(const boost::json::value& v) {                           \
    Error err;                                                                             \
    const auto* o = asObject(v, #Record, err);                                             \
    if (!o) return err;                                                                    \
    eventutil::Record out;                                                                 \
    KV_TRY(readText(*o, key, out.Member));                                                 \
    return out;                                                                            \
  }

#define KORVALIN_TEXT_RECORD_2(Record, Member1, key1, Member2, key2)                                          \
  boost::json::value Record::ToJSON() const { return boost::json::object{{key1, Member1}, {key2, Member2}}; } \
  Result<Record> Record::FromJSON(const boost::json::value& v) {                                              \
    Error err;                                                                                                \
    const auto* o = asObject(v, #Record, err);                                                                \
    if (!o) return err;                                                                                       \
    eventutil::Record out;                                                                                    \
    KV_TRY(readText(*o, key1, out.Member1));                                                                  \
    KV_TRY(readText(*o, key2, out.Member2));                                                                  \
    return out;                                                                                               \
  }

KORVALIN_TEXT_RECORD_1(AvatarURL, AvatarURL, "avatar_url")
KORVALIN_TEXT_RECORD_1(DisplayName, DisplayName, "displayname")
KORVALIN_TEXT_RECORD_2(ProfileResponse, AvatarURL, "avatar_url", DisplayName, "displayname")
KORVALIN_TEXT_RECORD_1(CanonicalAlias, Alias, "alias")
KORVALIN_TEXT_RECORD_1(GuestAccessContent, GuestAccess, "guest_access")
KORVALIN_TEXT_RECORD_1(HistoryVisibilityContent, HistoryVisibility, "history_visibility")
KORVALIN_TEXT_RECORD_1(NameContent, Name, "name")
KORVALIN_TEXT_RECORD_1(TopicContent, Topic, "topic")
KORVALIN_TEXT_RECORD_2(AccountData, RoomID, "room_id", Type, "type")

#undef KORVALIN_TEXT_RECORD_1
#undef KORVALIN_TEXT_RECORD_2

Result<WeakBoolean> WeakBoolean::UnmarshalJSON(std::string_view raw) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), raw) != kTrue.end()) return WeakBoolean{true};
  if (std::find(kFalse.begin(), kFalse.end(), raw) != kFalse.end()) return WeakBoolean{false};
  return Errorf("strconv.ParseBool: parsing {}: invalid syntax", GoQuote(raw));
}

Result<WeakBoolean> WeakBoolean::FromJSON(const boost::json::value& v) {
  return UnmarshalJSON(boost::json::serialize(v));
}

}  // namespace korvalin::eventutil
