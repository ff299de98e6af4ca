// Creating a room: the opening state events are built here one after the
// other and each is checked against the room's rules; only when all are
// built are they handed to the room server, in order. Then the alias, the
// invites and the directory listing.

#include <boost/json.hpp>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/auth.h"
#include "hollowmere/clientevent.h"
#include "hollowmere/content.h"
#include "hollowmere/federationtypes.h"
#include "internal/crypto.h"
#include "roomserver/api/wrappers.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace rsapi = roomserver::api;
namespace json = boost::json;
using Resp = util::JSONResponse;

namespace {

const hollowmere::RoomVersion kDefaultRoomVersion = "6";

// An event to build.
struct fledglingEvent {
  std::string Type;      // "type"
  std::string StateKey;  // "state_key"
  json::value Content;   // "content"
};

struct createRoomRequest {
  std::vector<std::string> Invite;                       // "invite"
  std::string Name;                                      // "name"
  std::string Visibility;                                // "visibility"
  std::string Topic;                                     // "topic"
  std::string Preset;                                    // "preset"
  std::optional<json::object> CreationContent;           // "creation_content"
  std::vector<fledglingEvent> InitialState;              // "initial_state"
  std::string RoomAliasName;                             // "room_alias_name"
  bool GuestCanJoin = false;                             // "guest_can_join"
  std::string RoomVersion;                               // "room_version"
  std::optional<json::value> PowerLevelContentOverride;  // "power_level_content_override"

  Error FromJSON(const json::value& v) {
    httputil::ObjectReader r(v);
    r.StringList("invite", &Invite)
        .String("name", &Name)
        .String("visibility", &Visibility)
        .String("topic", &Topic)
        .String("preset", &Preset)
        .Object("creation_content",
                [&](const json::value& c) {
                  CreationContent = c.as_object();
                  return Error();
                })
        .String("room_alias_name", &RoomAliasName)
        .Bool("guest_can_join", &GuestCanJoin)
        .String("room_version", &RoomVersion);
    if (const json::value* list = r.Raw("initial_state"); list && !list->is_null()) {
      if (!list->is_array()) return NewError("json: cannot decode \"initial_state\" into a list");
      for (const json::value& e : list->as_array()) {
        fledglingEvent ev;
        KV_TRY(httputil::ObjectReader(e).String("type", &ev.Type).String("state_key", &ev.StateKey).Err());
        if (const auto* o = e.if_object()) {
          if (const json::value* c = o->if_contains("content")) ev.Content = *c;
        }
        InitialState.push_back(std::move(ev));
      }
    }
    if (const json::value* o = r.Raw("power_level_content_override"); o && !o->is_null()) {
      PowerLevelContentOverride = *o;
    }
    return r.Err();
  }

  std::optional<Resp> Validate() const {
    if (RoomAliasName.find_first_of("\t\n\v\f\r :") != std::string::npos) {
      return jsonerror::Respond(400, "M_BAD_JSON", "room_alias_name cannot contain whitespace or ':'");
    }
    for (const auto& userID : Invite) {
      if (!hollowmere::SplitID('@', userID).ok()) {
        return jsonerror::Respond(400, "M_BAD_JSON", "user id must be in the form @localpart:domain");
      }
    }
    if (Preset != "" && Preset != "public_chat" && Preset != "private_chat" && Preset != "trusted_private_chat") {
      return jsonerror::Respond(400, "M_BAD_JSON",
                                "preset must be any of 'private_chat', 'trusted_private_chat', "
                                "'public_chat'");
    }
    if (CreationContent && !hollowmere::CreateContent::FromJSON(*CreationContent).ok()) {
      return jsonerror::Respond(400, "M_BAD_JSON", "malformed creation_content");
    }
    return std::nullopt;
  }
};

Resp aliasExists() { return Resp{400, util::MessageBody("Alias already exists"), {}}; }

// An integer of the override, or nothing when it is of another type.
std::optional<int64_t> levelOf(const json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.as_uint64());
  return std::nullopt;
}

// The default power levels with the override decoded onto them: a level
// replaces its default, the maps of users, events and notifications gain
// its keys. Unknown keys are dropped. Fails on a value of the wrong type
// and on a user level for something that is not a user ID.
Result<json::object> powerLevels(const std::string& creator, const std::optional<json::value>& override) {
  json::object pl{{"ban", 50},
                  {"invite", 0},
                  {"kick", 50},
                  {"redact", 50},
                  {"users", json::object{{creator, 100}}},
                  {"users_default", 0},
                  {"events", json::object{{"m.room.name", 50},
                                          {"m.room.power_levels", 100},
                                          {"m.room.history_visibility", 100},
                                          {"m.room.canonical_alias", 50},
                                          {"m.room.avatar", 50},
                                          {"m.room.aliases", 0}}},
                  {"events_default", 0},
                  {"state_default", 50},
                  {"notifications", json::object{{"room", 50}}}};
  if (!override) return pl;
  const Error malformed = NewError("malformed power_level_content_override");
  if (!override->is_object()) return malformed;
  for (const auto& [key, value] : override->as_object()) {
    if (!pl.contains(key) || value.is_null()) continue;
    json::value& slot = pl[key];
    if (slot.is_object()) {
      if (!value.is_object()) return malformed;
      for (const auto& [k, level] : value.as_object()) {
        auto n = levelOf(level);
        if (!n) return malformed;
        // A level for anything but a user ID is the request's fault, not
        // one for the room's rules to find.
        if (key == "users" && !hollowmere::SplitID('@', k).ok()) return malformed;
        slot.as_object()[k] = *n;
      }
    } else {
      auto n = levelOf(value);
      if (!n) return malformed;
      slot = *n;
    }
  }
  return pl;
}

Result<hollowmere::Event> buildEvent(hollowmere::EventBuilder& builder, const hollowmere::AuthEventProvider& provider,
                                     const config::ClientAPI& cfg, std::chrono::system_clock::time_point evTime,
                                     const hollowmere::RoomVersion& roomVersion,
                                     const std::optional<hollowmere::EventReference>& prev) {
  auto failed = [&](const Error& err) {
    return Errorf("cannot build event {} : Builder failed to build. {}", builder.Type, err);
  };
  auto needed = hollowmere::StateNeededForEventBuilder(builder);
  if (!needed.ok()) return failed(needed.error());
  auto refs = needed->AuthEventReferences(provider);
  if (!refs.ok()) return failed(refs.error());
  auto format = roomVersion.EventFormat();
  if (!format.ok()) return failed(format.error());
  builder.AuthEvents = hollowmere::EventReferencesJSON(*refs, *format);
  std::vector<hollowmere::EventReference> prevs;
  if (prev) prevs.push_back(*prev);
  builder.PrevEvents = hollowmere::EventReferencesJSON(prevs, *format);
  auto event = builder.Build(evTime, cfg.Matrix->SigningIdentity(), roomVersion);
  if (!event.ok()) return failed(event.error());
  return event;
}

// One room in the making: the call, and what its steps hand on.
struct roomCreation {
  http::Request& req;
  const Device& dev;
  const config::ClientAPI& cfg;
  userutil::AccountDatabase* accountDB;
  RoomserverAPI& rsAPI;
  appservice::api::AppServiceQueryAPI* asAPI;
  const std::string& roomID;
  Logger logger;
  createRoomRequest r{};
  std::chrono::system_clock::time_point evTime{};
  hollowmere::RoomVersion roomVersion = kDefaultRoomVersion;
  std::string roomAlias{};  // empty: none asked for
};

// Reads and checks the request: the caller, its fields, the time of its
// events and the room version.
std::optional<Resp> readRequest(roomCreation& c) {
  if (c.dev.IsGuest) return jsonerror::Respond(403, "M_GUEST_ACCESS_FORBIDDEN", "Guests cannot create rooms");
  if (auto bad = httputil::UnmarshalJSONRequest(c.req, [&](const json::value& v) { return c.r.FromJSON(v); })) {
    return *bad;
  }
  if (auto invalid = c.r.Validate()) return *invalid;
  auto evTime = EventTime(c.req, c.dev);
  if (!evTime.ok()) return jsonerror::Respond(400, "M_INVALID_ARGUMENT_VALUE", evTime.error().Message());
  c.evTime = *evTime;
  const std::string& wanted = c.r.RoomVersion;
  if (!wanted.empty()) {
    const auto& known = hollowmere::RoomVersions();
    auto it = known.find(wanted);
    if (it == known.end()) {
      return jsonerror::Respond(400, "M_UNSUPPORTED_ROOM_VERSION", "room version '" + wanted + "' is not known");
    }
    if (!it->second.Supported) {
      return jsonerror::Respond(400, "M_UNSUPPORTED_ROOM_VERSION",
                                "room version '" + wanted + "' is marked as unsupported");
    }
    c.roomVersion = wanted;
  }
  return std::nullopt;
}

// The alias the request names, refused when an application service holds
// its namespace or a room has it already.
std::optional<Resp> checkAliasFree(roomCreation& c) {
  if (c.r.RoomAliasName.empty()) return std::nullopt;
  c.roomAlias = "#" + c.r.RoomAliasName + ":" + c.cfg.Matrix->ServerName;
  if (auto reserved = aliasReservedByAppService(c.cfg, c.dev.UserID, c.roomAlias)) return *reserved;
  rsapi::GetRoomIDForAliasResponse aliasRes;
  if (Error err = c.rsAPI.GetRoomIDForAlias(c.req.ctx, {c.roomAlias, false}, aliasRes)) {
    c.logger.WithError(err).Error("aliasAPI.GetRoomIDForAlias failed");
    return jsonerror::InternalServerError();
  }
  if (!aliasRes.RoomID.empty()) return aliasExists();
  return std::nullopt;
}

// The room's opening state events, in the order they are made.
std::vector<fledglingEvent> initialStateEvents(const roomCreation& c, const userapi::api::Profile& profile,
                                               json::object levels) {
  const createRoomRequest& r = c.r;
  json::object creationContent = r.CreationContent.value_or(json::object{});
  creationContent["creator"] = c.dev.UserID;
  creationContent["room_version"] = c.roomVersion.str();

  hollowmere::MemberContent join;
  join.Membership = "join";
  join.DisplayName = profile.DisplayName;
  join.AvatarURL = profile.AvatarURL;

  std::vector<fledglingEvent> events{
      {"m.room.create", "", creationContent},
      {"m.room.member", c.dev.UserID, join.ToJSON()},
      {"m.room.power_levels", "", std::move(levels)},
      {"m.room.join_rules", "", json::object{{"join_rule", r.Preset == "public_chat" ? "public" : "invite"}}},
      {"m.room.history_visibility", "", json::object{{"history_visibility", "shared"}}},
  };
  if (!c.roomAlias.empty()) events.push_back({"m.room.canonical_alias", "", json::object{{"alias", c.roomAlias}}});
  if (r.GuestCanJoin) events.push_back({"m.room.guest_access", "", json::object{{"guest_access", "can_join"}}});
  events.insert(events.end(), r.InitialState.begin(), r.InitialState.end());
  if (!r.Name.empty()) events.push_back({"m.room.name", "", json::object{{"name", r.Name}}});
  if (!r.Topic.empty()) events.push_back({"m.room.topic", "", json::object{{"topic", r.Topic}}});
  return events;
}

// Builds, signs and checks every event before the first is submitted, so
// that a request refused for an event's size or by the room's rules leaves
// no room behind.
std::optional<Resp> buildEvents(const roomCreation& c, const std::vector<fledglingEvent>& events,
                                std::vector<hollowmere::Event>& built) {
  hollowmere::AuthEvents authEvents;
  built.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    hollowmere::EventBuilder builder;
    builder.Sender = c.dev.UserID;
    builder.RoomID = c.roomID;
    builder.Type = events[i].Type;
    builder.StateKey = events[i].StateKey;
    builder.Depth = static_cast<int64_t>(i) + 1;
    if (Error err = builder.SetContent(events[i].Content)) {
      c.logger.WithError(err).Error("builder.SetContent failed");
      return jsonerror::InternalServerError();
    }
    std::optional<hollowmere::EventReference> prev;
    if (!built.empty()) prev = built.back().EventReference();
    auto ev = buildEvent(builder, authEvents, c.cfg, c.evTime, c.roomVersion, prev);
    if (!ev.ok()) {
      // As the send route answers the same event.
      if (const auto* invalid = As<hollowmere::EventValidationError>(ev.error())) {
        int status = invalid->Code == hollowmere::EventValidationError::kCodeTooLarge ? 413 : 400;
        return jsonerror::Respond(status, "M_BAD_JSON", invalid->Message());
      }
      if (const auto* bad = As<hollowmere::BadJSONError>(ev.error())) {
        return jsonerror::Respond(400, "M_BAD_JSON", bad->Message());
      }
      c.logger.WithError(ev.error()).Error("buildEvent failed");
      return jsonerror::InternalServerError();
    }
    if (Error err = hollowmere::Allowed(*ev, authEvents)) {
      return jsonerror::Respond(403, "M_FORBIDDEN", err.Message());
    }
    if (Error err = authEvents.AddEvent(*ev)) {
      c.logger.WithError(err).Error("authEvents.AddEvent failed");
      return jsonerror::InternalServerError();
    }
    built.push_back(std::move(*ev));
  }
  return std::nullopt;
}

// Hands the built events to the room server, in order.
//
// The create event goes with itself as the room's state; each later one
// is a new event on the one before it, whose state the room server has
// then. Giving each the whole state again would offer every event as
// often as events follow it, and make each a rewrite of the room's state
// whose output lists all of it: a cost that grows with the square of the
// number of events.
std::optional<Resp> submitEvents(const roomCreation& c, const std::vector<hollowmere::Event>& built) {
  hollowmere::RespState createState;
  createState.StateEvents = {built.front()};
  createState.AuthEvents = {built.front()};
  if (Error err = rsapi::SendEventWithState(c.req.ctx, c.rsAPI, rsapi::KindNew, createState,
                                            built.front().Headered(c.roomVersion), {})) {
    return SubmissionFailure(c.req.ctx, "SendEventWithState", err);
  }
  for (size_t i = 1; i < built.size(); ++i) {
    rsapi::InputRoomEvent in;
    in.Kind = rsapi::KindNew;
    in.Event = built[i].Headered(c.roomVersion);
    in.AuthEventIDs = built[i].AuthEventIDs();
    if (Error err = rsapi::SendInputRoomEvents(c.req.ctx, c.rsAPI, {std::move(in)})) {
      return SubmissionFailure(c.req.ctx, "SendInputRoomEvents", err);
    }
  }
  return std::nullopt;
}

// Points the alias at the room; after the creator's join, as only a member
// may name the room.
std::optional<Resp> setAlias(const roomCreation& c) {
  if (c.roomAlias.empty()) return std::nullopt;
  rsapi::SetRoomAliasResponse aliasRes;
  if (Error err = c.rsAPI.SetRoomAlias(c.req.ctx, {c.dev.UserID, c.roomAlias, c.roomID}, aliasRes)) {
    c.logger.WithError(err).Error("aliasAPI.SetRoomAlias failed");
    return jsonerror::InternalServerError();
  }
  if (aliasRes.AliasExists) return aliasExists();
  return std::nullopt;
}

// Invites each user the request names, with the room's stripped state.
std::optional<Resp> sendInvites(const roomCreation& c, const std::vector<hollowmere::Event>& built) {
  if (c.r.Invite.empty()) return std::nullopt;
  std::vector<hollowmere::InviteV2StrippedState> strippedState;
  for (const hollowmere::Event& ev : built) {
    const std::string& t = ev.Type();
    if (t == "m.room.name" || t == "m.room.member" || t == "m.room.encryption" || t == "m.room.join_rules" ||
        t == "m.room.canonical_alias") {
      strippedState.push_back(hollowmere::NewInviteV2StrippedState(ev));
    }
  }
  for (const std::string& invitee : c.r.Invite) {
    auto invite = buildMembershipEvent(c.req.ctx, invitee, "", c.accountDB, c.dev, "invite", c.roomID, true, c.cfg,
                                       c.evTime, c.rsAPI, c.asAPI);
    if (!invite.ok()) {
      c.logger.WithError(invite.error()).Error("buildMembershipEvent failed");
      continue;
    }
    std::vector<hollowmere::InviteV2StrippedState> inviteState = strippedState;
    inviteState.push_back(hollowmere::NewInviteV2StrippedState(invite->EventRef()));
    hollowmere::HeaderedEvent headered(invite->EventRef(), c.roomVersion);
    if (Error err =
            rsapi::SendInvite(c.req.ctx, c.rsAPI, headered, inviteState, c.cfg.Matrix->ServerName, std::nullopt)) {
      if (const auto* refusal = rsapi::FindPerformError(err)) return refusal->JSONResponse();
      c.logger.WithError(err).Error("roomserverAPI.SendInvite failed");
      return jsonerror::InternalServerError();
    }
  }
  return std::nullopt;
}

// Lists the room in the directory when the request asks for it; a failure
// is logged, the room stays made.
void publishIfPublic(const roomCreation& c) {
  if (c.r.Visibility != "public") return;
  rsapi::PerformPublishResponse published;
  c.rsAPI.PerformPublish(c.req.ctx, {c.roomID, "public"}, published);
  if (published.Error) c.logger.WithField("error", published.Error->Error()).Error("failed to visibility:public");
}

Resp createRoom(http::Request& req, const Device& dev, const config::ClientAPI& cfg,
                userutil::AccountDatabase* accountDB, RoomserverAPI& rsAPI, appservice::api::AppServiceQueryAPI* asAPI,
                const std::string& roomID) {
  roomCreation c{req, dev, cfg, accountDB, rsAPI, asAPI, roomID, util::GetLogger(req.ctx)};
  if (auto refused = readRequest(c)) return *refused;
  c.logger.WithField("userID", dev.UserID)
      .WithField("roomID", roomID)
      .WithField("roomVersion", c.roomVersion.str())
      .Info("Creating new room");

  auto profile = RetrieveUserProfile(req.ctx, dev.UserID, asAPI, accountDB);
  if (!profile.ok()) {
    c.logger.WithError(profile.error()).Error("appserviceAPI.RetrieveUserProfile failed");
    return jsonerror::InternalServerError();
  }
  if (auto refused = checkAliasFree(c)) return *refused;
  auto levels = powerLevels(dev.UserID, c.r.PowerLevelContentOverride);
  if (!levels.ok()) return jsonerror::Respond(400, "M_BAD_JSON", levels.error().Message());

  std::vector<hollowmere::Event> built;
  if (auto refused = buildEvents(c, initialStateEvents(c, *profile, std::move(*levels)), built)) return *refused;
  if (auto failed = submitEvents(c, built)) return *failed;
  if (auto failed = setAlias(c)) return *failed;
  if (auto failed = sendInvites(c, built)) return *failed;
  publishIfPublic(c);

  json::object answer{{"room_id", roomID}};
  if (!c.roomAlias.empty()) answer["room_alias"] = c.roomAlias;
  return Resp{200, std::move(answer), {}};
}

}  // namespace

Resp CreateRoom(http::Request& req, const Device& dev, const config::ClientAPI& cfg,
                userutil::AccountDatabase* accountDB, RoomserverAPI& rsAPI,
                appservice::api::AppServiceQueryAPI* asAPI) {
  std::string roomID = "!" + crypto::RandomString(16) + ":" + cfg.Matrix->ServerName;
  return createRoom(req, dev, cfg, accountDB, rsAPI, asAPI, roomID);
}

}  // namespace korvalin::clientapi::routing
