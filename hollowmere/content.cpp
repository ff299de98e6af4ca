/*
 * Converts the content of room state events between JSON and typed records, and works out the
 * power levels the room rules compare. Each FromJSON first makes sure it has an object, then reads
 * key by key into a local record that is returned only if no read failed, so callers never see a
 * half-filled one. Power levels take a further step: each value goes through ParsePowerLevelValue,
 * which applies the room version's number rules. Rooms without a power levels event get their
 * levels from the create event instead.
 */
#include "hollowmere/content.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "hollowmere/detail.h"
#include "hollowmere/event.h"
#include "internal/goformat.h"

namespace hollowmere {

namespace {
using korvalin::NewError;
using korvalin::json::ReadBool;
using korvalin::json::ReadObject;
using korvalin::json::ReadString;
namespace json = boost::json;

// The pointer refers into v and owns nothing, so v must outlive its use. The word passed as what
// only names the content in the error text.
Result<const json::object*> AsObject(const json::value& v, std::string_view what) {
  if (!v.is_object()) return NewError(fmt::format("hollowmere: {} content must be a JSON object", what));
  return &v.get_object();
}
}  // namespace

json::value MemberContent::ToJSON() const {
  json::object o;
  o["membership"] = Membership;
  if (!DisplayName.empty()) o["displayname"] = DisplayName;
  if (!AvatarURL.empty()) o["avatar_url"] = AvatarURL;
  if (!Reason.empty()) o["reason"] = Reason;
  if (IsDirect) o["is_direct"] = true;
  // Once the invite is present, its nested keys are all written, empty or not; only the outer key
  // is optional.
  if (ThirdPartyInvite) {
    o["third_party_invite"] = json::object{{"display_name", ThirdPartyInvite->DisplayName},
                                           {"signed", json::object{{"mxid", ThirdPartyInvite->Signed.MXID},
                                                                   {"signatures", ThirdPartyInvite->Signed.Signatures},
                                                                   {"token", ThirdPartyInvite->Signed.Token}}}};
  }
  return o;
}

Result<MemberContent> MemberContent::FromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "member"));
  MemberContent c;
  KV_TRY(ReadString(*o, "membership", c.Membership));
  KV_TRY(ReadString(*o, "displayname", c.DisplayName));
  KV_TRY(ReadString(*o, "avatar_url", c.AvatarURL));
  KV_TRY(ReadString(*o, "reason", c.Reason));
  KV_TRY(ReadBool(*o, "is_direct", c.IsDirect));
  // ReadObject leaves the pointer null when the key is absent, which is how the code below tells
  // "no invite" from an invite with empty fields.
  const json::object* tpi = nullptr;
  KV_TRY(ReadObject(*o, "third_party_invite", tpi));
  if (tpi) {
    MemberThirdPartyInvite inv;
    KV_TRY(ReadString(*tpi, "display_name", inv.DisplayName));
    const json::object* sig = nullptr;
    KV_TRY(ReadObject(*tpi, "signed", sig));
    if (sig) {
      KV_TRY(ReadString(*sig, "mxid", inv.Signed.MXID));
      KV_TRY(ReadString(*sig, "token", inv.Signed.Token));
      const json::object* sigs = nullptr;
      KV_TRY(ReadObject(*sig, "signatures", sigs));
      // Copies the signatures, so the record does not depend on the lifetime of v.
      if (sigs) inv.Signed.Signatures = *sigs;
    }
    c.ThirdPartyInvite = std::move(inv);
  }
  return c;
}

// The three top-level strings and "public_keys" are always written, the latter as [] when there
// are no keys. Only a key's own "key_validity_url" is left out when empty.
json::value ThirdPartyInviteContent::ToJSON() const {
  json::object o{{"display_name", DisplayName}, {"key_validity_url", KeyValidityURL}, {"public_key", PublicKey}};
  json::array keys;
  for (const auto& k : PublicKeys) {
    json::object ko{{"public_key", k.PublicKey.Encode()}};
    if (!k.KeyValidityURL.empty()) ko["key_validity_url"] = k.KeyValidityURL;
    keys.push_back(std::move(ko));
  }
  o["public_keys"] = std::move(keys);
  return o;
}

Result<ThirdPartyInviteContent> ThirdPartyInviteContent::FromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "third party invite"));
  ThirdPartyInviteContent c;
  KV_TRY(ReadString(*o, "display_name", c.DisplayName));
  KV_TRY(ReadString(*o, "key_validity_url", c.KeyValidityURL));
  KV_TRY(ReadString(*o, "public_key", c.PublicKey));
  if (const json::value* keys = o->if_contains("public_keys"); keys && !keys->is_null()) {
    if (!keys->is_array()) return NewError("json: \"public_keys\" must be an array");
    for (const auto& k : keys->get_array()) {
      if (!k.is_object()) return NewError("json: \"public_keys\" entries must be objects");
      // The qualified name is needed: inside this struct, PublicKey alone means the string member
      // and hides the type.
      hollowmere::PublicKey pk;
      std::string text;
      KV_TRY(ReadString(k.get_object(), "public_key", text));
      // One key that does not decode fails the whole content; no entry is skipped.
      KV_ASSIGN_OR_RETURN(pk.PublicKey, Base64Bytes::Decode(text));
      KV_TRY(ReadString(k.get_object(), "key_validity_url", pk.KeyValidityURL));
      c.PublicKeys.push_back(std::move(pk));
    }
  }
  return c;
}

json::value CreateContent::ToJSON() const {
  json::object o{{"creator", Creator}};
  if (Federate) o["m.federate"] = *Federate;
  if (RoomVersion) o["room_version"] = *RoomVersion;
  if (Predecessor)
    o["predecessor"] = json::object{{"room_id", Predecessor->RoomID}, {"event_id", Predecessor->EventID}};
  return o;
}

Result<CreateContent> CreateContent::FromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "create"));
  CreateContent c;
  KV_TRY(ReadString(*o, "creator", c.Creator));
  // The optional is set only for a key that is present and not null. Reading straight into a bool
  // would lose the difference between an absent "m.federate" and an explicit true, and ToJSON
  // would then add a key the input never had.
  if (o->contains("m.federate") && !o->at("m.federate").is_null()) {
    bool f = true;
    KV_TRY(ReadBool(*o, "m.federate", f));
    c.Federate = f;
  }
  if (o->contains("room_version") && !o->at("room_version").is_null()) {
    std::string rv;
    KV_TRY(ReadString(*o, "room_version", rv));
    c.RoomVersion = rv;
  }
  const json::object* pred = nullptr;
  KV_TRY(ReadObject(*o, "predecessor", pred));
  if (pred) {
    PreviousRoom p;
    KV_TRY(ReadString(*pred, "room_id", p.RoomID));
    KV_TRY(ReadString(*pred, "event_id", p.EventID));
    c.Predecessor = p;
  }
  return c;
}

json::value JoinRuleContent::ToJSON() const { return json::object{{"join_rule", JoinRule}}; }

Result<JoinRuleContent> JoinRuleContent::FromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "join rules"));
  JoinRuleContent c;
  KV_TRY(ReadString(*o, "join_rule", c.JoinRule));
  return c;
}

json::value HistoryVisibilityContent::ToJSON() const { return json::object{{"history_visibility", HistoryVisibility}}; }

Result<HistoryVisibilityContent> HistoryVisibilityContent::FromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "history visibility"));
  HistoryVisibilityContent c;
  KV_TRY(ReadString(*o, "history_visibility", c.HistoryVisibility));
  return c;
}

// Dispatches on the JSON kind. The version is consulted only for floats, so integers and strings
// read the same in every version.
Result<int64_t> ParsePowerLevelValue(const json::value& v, const RoomVersion& version) {
  switch (v.kind()) {
    case json::kind::int64:
      return v.get_int64();
    case json::kind::uint64:
      // Boost.JSON's parser picks uint64 only for integers above INT64_MAX, so a parsed value that
      // lands here cannot fit the result.
      return NewError(fmt::format("hollowmere: power level {} out of range", v.get_uint64()));
    case json::kind::double_: {
      KV_ASSIGN_OR_RETURN(auto desc, version.Description());
      double d = v.get_double();
      if (!desc.AllowFloatPowerLevels) return NewError("hollowmere: power level must be an integer");
      if (!std::isfinite(d)) return NewError("hollowmere: power level is not a finite number");
      double t = std::trunc(d);
      // The upper bound is 2^63 with >=, because INT64_MAX has no exact double and would round up
      // to 2^63. The lower bound -2^63 is exact and allowed. The check must precede the cast,
      // which is undefined for values out of range. As an example, -5.7 truncates to -5 and
      // passes, while 1e300 is refused.
      if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        return NewError("hollowmere: power level out of range");
      }
      return static_cast<int64_t>(t);
    }
    case json::kind::string: {
      std::string_view s = v.get_string();
      auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
      while (!s.empty() && space(s.front())) s.remove_prefix(1);
      while (!s.empty() && space(s.back())) s.remove_suffix(1);
      bool negative = false;
      // At most one sign is removed. For "+-1" the rest is "-1", which the digit check below
      // refuses.
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
      }
      // The empty test catches "", " " and a lone "+", which have nothing left after trimming.
      // Inner spaces, as in "1 0", fail the digit test.
      if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
        return NewError(fmt::format("hollowmere: power level {} is not an integer", korvalin::GoQuote(v.get_string())));
      }
      // Digits only: parse the magnitude, keeping INT64_MIN reachable.
      uint64_t mag;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
      // The error code is tested first, since from_chars leaves mag unset when the digits overflow
      // uint64, as 99999999999999999999 does. The negative limit is one larger than the positive
      // one, matching the int64 range.
      if (ec != std::errc() || (!negative && mag > 9223372036854775807ULL) ||
          (negative && mag > 9223372036854775808ULL)) {
        return NewError(fmt::format("hollowmere: power level {} out of range", korvalin::GoQuote(v.get_string())));
      }
      // Negating in unsigned arithmetic avoids signed overflow. For "-5", 0 - 5 wraps to 2^64 - 5,
      // which converts to -5; a magnitude of 2^63 wraps to itself and converts to INT64_MIN.
      return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    }
    // Null, booleans, arrays and objects end here.
    default:
      return NewError("hollowmere: power level must be an integer");
  }
}

int64_t PowerLevelContent::UserLevel(std::string_view userID) const {
  auto it = Users.find(std::string(userID));
  return it != Users.end() ? it->second : UsersDefault;
}

// An entry for the type wins whether or not the event is state; isState only picks the default.
// With default levels, "m.room.topic" as state needs 50 and a plain "m.room.message" needs 0.
int64_t PowerLevelContent::EventLevel(std::string_view eventType, bool isState) const {
  auto it = Events.find(std::string(eventType));
  if (it != Events.end()) return it->second;
  return isState ? StateDefault : EventsDefault;
}

int64_t PowerLevelContent::NotificationLevel(std::string_view key) const {
  auto it = Notifications.find(std::string(key));
  return it != Notifications.end() ? it->second : 50;
}

// Writes every level, defaults included, and always as integers: a level read from the string "50"
// comes out as 50.
json::value PowerLevelContent::ToJSON() const {
  auto mapToJSON = [](const std::map<std::string, int64_t>& m) {
    json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  return json::object{{"ban", Ban},
                      {"invite", Invite},
                      {"kick", Kick},
                      {"redact", Redact},
                      {"users", mapToJSON(Users)},
                      {"users_default", UsersDefault},
                      {"events", mapToJSON(Events)},
                      {"events_default", EventsDefault},
                      {"state_default", StateDefault},
                      {"notifications", mapToJSON(Notifications)}};
}

Result<PowerLevelContent> PowerLevelContent::FromJSON(const json::value& v, const RoomVersion& version) {
  KV_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "power levels"));
  PowerLevelContent c;
  // An absent or null key leaves the default already in the record untouched.
  auto level = [&](std::string_view key, int64_t& out) -> Error {
    const json::value* f = o->if_contains(key);
    if (!f || f->is_null()) return Error();
    auto r = ParsePowerLevelValue(*f, version);
    if (!r.ok()) return korvalin::Errorf("hollowmere: power level {}: {}", korvalin::GoQuote(key), r.error());
    out = *r;
    return Error();
  };
  // Entries are merged into the map rather than replacing it, so "notifications" without "room"
  // keeps the preset room level of 50. A null is fine for the whole map but not for an entry,
  // since ParsePowerLevelValue refuses it.
  auto levels = [&](std::string_view key, std::map<std::string, int64_t>& out) -> Error {
    const json::object* m = nullptr;
    KV_TRY(ReadObject(*o, key, m));
    if (!m) return Error();
    for (const auto& kv : *m) {
      auto r = ParsePowerLevelValue(kv.value(), version);
      if (!r.ok()) {
        return korvalin::Errorf("hollowmere: power level {}.{}: {}", key, korvalin::GoQuote(kv.key()), r.error());
      }
      out[std::string(kv.key())] = *r;
    }
    return Error();
  };
  KV_TRY(level("ban", c.Ban));
  KV_TRY(level("invite", c.Invite));
  KV_TRY(level("kick", c.Kick));
  KV_TRY(level("redact", c.Redact));
  KV_TRY(level("users_default", c.UsersDefault));
  KV_TRY(level("events_default", c.EventsDefault));
  KV_TRY(level("state_default", c.StateDefault));
  KV_TRY(levels("users", c.Users));
  KV_TRY(levels("events", c.Events));
  KV_TRY(levels("notifications", c.Notifications));
  return c;
}

Result<PowerLevelContent> NewPowerLevelContentFromEvent(const Event& ev) {
  // Without this check, content of another event type could pass as power levels, because absent
  // keys simply take defaults.
  if (ev.Type() != MRoomPowerLevels) {
    return NewError(fmt::format("hollowmere: not a power levels event: {}", korvalin::GoQuote(ev.Type())));
  }
  return PowerLevelContent::FromJSON(ev.ContentObject(), ev.Version());
}

Result<PowerLevelContent> NewPowerLevelContentFromCreateEvent(const Event& create) {
  KV_ASSIGN_OR_RETURN(CreateContent cc, CreateContent::FromJSON(create.ContentObject()));
  PowerLevelContent c;
  // With no creator in the content, no user is listed and everyone gets users_default, which is 0.
  if (!cc.Creator.empty()) c.Users[cc.Creator] = 100;
  return c;
}

}  // namespace hollowmere
