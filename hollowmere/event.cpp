/*
 * Builds, parses, redacts, hashes and signs room events and checks their signatures. Parsing and
 * building both fill an EventData through NewData and ParseFields, and in format 2 may then derive
 * the event ID from the reference hash. That hash and the signed bytes are taken over the redacted
 * form, so an event keeps its ID and its signatures when its content is dropped. Redact and Sign
 * put their result in new data, while the two setters for "unsigned" change the existing data in
 * place and so need an event that no other thread is using.
 */
#include "hollowmere/event.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "hollowmere/detail.h"
#include "hollowmere/parallel.h"
#include "internal/crypto.h"
#include "internal/goformat.h"
#include "internal/log.h"

namespace hollowmere {

namespace json = boost::json;
namespace crypto = korvalin::crypto;
using korvalin::Errorf;
using korvalin::MakeError;
using korvalin::NewError;

namespace detail {
// The reference hash, computed once: it covers neither "unsigned" nor the
// signatures, the only parts a copy or an in-place change alters.
struct ReferenceHashMemo {
  // Mutable so that the copy constructor can lock a const source.
  mutable std::mutex mu;
  // Raw hash bytes, not base64. Empty until DeriveEventID or a successful EventReference call
  // fills it.
  std::optional<std::string> hash;
  ReferenceHashMemo() = default;
  // A std::mutex cannot be copied, so the copy gets a fresh one and takes over just the hash. The
  // source is locked because another thread may be storing the hash through EventReference at that
  // moment.
  ReferenceHashMemo(const ReferenceHashMemo& o) {
    std::lock_guard<std::mutex> g(o.mu);
    hash = o.hash;
  }
  ReferenceHashMemo& operator=(const ReferenceHashMemo&) = delete;
};

// One shared empty object, so that obj and content_obj start out non-null and can be dereferenced
// without a check. The pointer is allocated once and not freed, which keeps it valid for code that
// still runs during static destruction.
inline const std::shared_ptr<const json::object>& EmptyObject() {
  static const auto* empty = new std::shared_ptr<const json::object>(std::make_shared<const json::object>());
  return *empty;
}

// The data behind an Event's d_. json, obj and unsigned_ describe the same event in different
// forms and have to be replaced together; the plain fields below are copies that ParseFields takes
// out of obj.
struct EventData {
  // The version's rules, copied in when the data is made, so EventFormat and EnforceCanonicalJSON
  // can be read later without another lookup.
  RoomVersionDescription desc;
  bool redacted = false;
  std::string json;  // the event's JSON bytes
  // The same, parsed (no "event_id" in format 2). Never changed in place:
  // a change puts a new object here, so clones share the parsed trees.
  std::shared_ptr<const json::object> obj = EmptyObject();
  std::string event_id;
  std::string room_id;
  std::string sender;
  std::string type;
  // Unset when the member is absent or null; an empty string is a real state key and stays
  // distinct from that.
  std::optional<std::string> state_key;
  std::string content = "{}";
  std::shared_ptr<const json::object> content_obj = EmptyObject();  // inside obj
  // Canonical JSON text, or empty when the event has no "unsigned" or a null one.
  std::string unsigned_;
  std::string redacts;
  int64_t depth = 0;
  ServerName origin;
  Timestamp origin_server_ts = 0;
  std::vector<std::string> auth_ids;
  std::vector<std::string> prev_ids;
  std::vector<std::string> auth_hashes;  // format 1: raw hashes beside the IDs
  std::vector<std::string> prev_hashes;
  ReferenceHashMemo reference;
};
}  // namespace detail

using detail::EventData;

std::string BadJSONError::Message() const { return "hollowmere: bad JSON: " + cause_.Message(); }

namespace {

// Gives unreadable JSON an error type of its own, so a caller can tell it from the
// EventValidationError made by TooLong and Invalid.
Error BadJSON(Error cause) { return MakeError<BadJSONError>(std::move(cause)); }

Error TooLong(std::string_view what, size_t len, size_t max) {
  return MakeError<EventValidationError>(
      fmt::format("hollowmere: {} is too long, length {} > maximum {}", what, len, max),
      EventValidationError::kCodeTooLarge);
}

Error Invalid(std::string msg) {
  return MakeError<EventValidationError>(std::move(msg), EventValidationError::kCodeInvalid);
}

// For JSON that is loaded or echoed rather than judged. NewEventFromUntrustedJSON and Build take
// strict_numbers from the room version instead.
JSONParseOptions Lax() {
  JSONParseOptions o;
  o.strict_numbers = false;
  return o;
}

// Treats null like a missing member. An optional member that is missing leaves out as it was, so
// the caller's default stands; a value of another type is an error whether or not the member is
// required.
Error ReadString(const json::object& o, std::string_view key, std::string& out, bool required) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) {
    if (required) return NewError(fmt::format("hollowmere: event has no {}", korvalin::GoQuote(key)));
    return Error();
  }
  if (!v->is_string()) return NewError(fmt::format("hollowmere: event {} must be a string", korvalin::GoQuote(key)));
  out = std::string(v->get_string());
  return Error();
}

// Appends to ids and, in format 1, to hashes. In format 2 hashes stays empty, which is how
// References later knows to take the hash from the ID. A missing or null list is read as no
// references.
Error ReadReferences(const json::object& o, std::string_view key, EventFormatVersion format,
                     std::vector<std::string>& ids, std::vector<std::string>& hashes) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return Error();
  if (!v->is_array()) return NewError(fmt::format("hollowmere: event {} must be an array", korvalin::GoQuote(key)));
  for (const auto& e : v->get_array()) {
    if (format == EventFormatVersion::V2) {
      if (!e.is_string()) {
        return NewError(fmt::format("hollowmere: event {} must hold event IDs", korvalin::GoQuote(key)));
      }
      ids.emplace_back(e.get_string());
      continue;
    }
    // [ID, {"sha256": hash}]. Nobody checks the hash half of a received
    // reference, so one that does not decode is kept as empty rather than
    // refusing the event.
    const json::array* pair = e.if_array();
    // The second element may be of any JSON type, but there must be exactly two and the first must
    // be a string.
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string()) {
      return NewError(fmt::format("hollowmere: event {} must hold [ID, hash] pairs", korvalin::GoQuote(key)));
    }
    ids.emplace_back((*pair)[0].get_string());
    std::string hash;
    if (const json::object* h = (*pair)[1].if_object()) {
      if (const json::value* sha = h->if_contains("sha256"); sha && sha->is_string()) {
        hash = crypto::Base64Decode(sha->get_string()).value_or(std::string());
      }
    }
    // Pushed even when empty, so that hashes[i] keeps belonging to ids[i]; References pairs the
    // two lists by index.
    hashes.push_back(std::move(hash));
  }
  return Error();
}

// Fills the parsed fields from d.obj (the event ID is set by the caller in
// format 2).
Error ParseFields(EventData& d) {
  const json::object& o = *d.obj;
  // Format 1 carries its ID in the JSON, so a missing one is an error here. In format 2 event_id
  // is left untouched.
  if (d.desc.EventFormat == EventFormatVersion::V1) KV_TRY(ReadString(o, "event_id", d.event_id, true));
  KV_TRY(ReadString(o, "room_id", d.room_id, false));
  KV_TRY(ReadString(o, "sender", d.sender, false));
  KV_TRY(ReadString(o, "type", d.type, false));
  if (const json::value* sk = o.if_contains("state_key"); sk && !sk->is_null()) {
    if (!sk->is_string()) return NewError("hollowmere: event \"state_key\" must be a string");
    d.state_key = std::string(sk->get_string());
  }
  if (const json::value* c = o.if_contains("content"); c && !c->is_null()) {
    if (!c->is_object()) return NewError("hollowmere: event \"content\" must be an object");
    // The aliasing constructor: the pointer refers to the content inside obj but shares ownership
    // of the whole tree. When a setter or Sign later puts a new tree in obj, this one keeps the
    // old tree alive and stays valid, as the content is the same in both.
    d.content_obj = std::shared_ptr<const json::object>(d.obj, &c->get_object());
  }
  // Also runs when the content is missing or null, and then encodes the shared empty object.
  KV_ASSIGN_OR_RETURN(d.content, EncodeCanonicalJSON(*d.content_obj, false));
  if (const json::value* u = o.if_contains("unsigned"); u && !u->is_null()) {
    if (!u->is_object()) return NewError("hollowmere: event \"unsigned\" must be an object");
    KV_ASSIGN_OR_RETURN(d.unsigned_, EncodeCanonicalJSON(*u, false));
  }
  KV_TRY(ReadString(o, "redacts", d.redacts, false));
  KV_TRY(ReadString(o, "origin", d.origin, false));
  if (const json::value* v = o.if_contains("depth"); v && !v->is_null()) {
    if (!v->is_int64()) return NewError("hollowmere: event \"depth\" must be an integer");
    d.depth = v->get_int64();
  }
  if (const json::value* v = o.if_contains("origin_server_ts"); v && !v->is_null()) {
    // Boost.JSON parses an integer as int64 when it fits and as uint64 above 9223372036854775807,
    // so both kinds have to be accepted. A negative number or a double such as 1.5 falls through
    // to the error.
    if (v->is_int64() && v->get_int64() >= 0) {
      d.origin_server_ts = static_cast<Timestamp>(v->get_int64());
    } else if (v->is_uint64()) {
      d.origin_server_ts = v->get_uint64();
    } else {
      return NewError("hollowmere: event \"origin_server_ts\" must be a non-negative integer");
    }
  }
  KV_TRY(ReadReferences(o, "prev_events", d.desc.EventFormat, d.prev_ids, d.prev_hashes));
  KV_TRY(ReadReferences(o, "auth_events", d.desc.EventFormat, d.auth_ids, d.auth_hashes));
  return Error();
}

// The size and length checks every new or received event passes.
Error CheckFields(const EventData& d) {
  // Lengths are counted in bytes, and a value exactly at its limit passes. Sizes are checked
  // before missing fields, so an event that is both too long and without a sender reports
  // kCodeTooLarge. In format 2 the ID must be derived before this function runs, or its length is
  // not really tested.
  if (d.json.size() > kMaxEventLength) return TooLong("event", d.json.size(), kMaxEventLength);
  if (d.type.size() > kMaxIDLength) return TooLong("event type", d.type.size(), kMaxIDLength);
  if (d.state_key && d.state_key->size() > kMaxIDLength) {
    return TooLong("state key", d.state_key->size(), kMaxIDLength);
  }
  if (d.sender.size() > kMaxIDLength) return TooLong("sender", d.sender.size(), kMaxIDLength);
  if (d.room_id.size() > kMaxIDLength) return TooLong("room ID", d.room_id.size(), kMaxIDLength);
  if (d.event_id.size() > kMaxIDLength) return TooLong("event ID", d.event_id.size(), kMaxIDLength);
  if (d.type.empty()) return Invalid("hollowmere: event has no type");
  if (d.sender.empty()) return Invalid("hollowmere: event has no sender");
  if (d.room_id.empty()) return Invalid("hollowmere: event has no room ID");
  // Depths order a room's events from its creation (0) on; a negative one
  // would sort before the create event.
  if (d.depth < 0) return Invalid(fmt::format("hollowmere: event \"depth\" must not be negative, got {}", d.depth));
  return Error();
}

// Returns the raw digest; a caller that writes it into JSON has to encode it as base64 first. An
// object the encoder refuses gives the encoder's error.
Result<std::string> SHA256OfCanonical(const json::object& o, bool strict) {
  KV_ASSIGN_OR_RETURN(std::string bytes, EncodeCanonicalJSON(o, strict));
  return crypto::SHA256(bytes);
}

// The message an event's signatures cover: the redacted event without
// "signatures" and "unsigned", as canonical JSON.
Result<std::string> EventSigningBytes(const json::object& obj, const RoomVersion& version, bool strict) {
  KV_ASSIGN_OR_RETURN(json::object red, RedactEventJSON(obj, version));
  // Redaction keeps this member, so it has to be removed here. A signature cannot cover itself,
  // and a second server must sign the same bytes as the first.
  red.erase("signatures");
  red.erase("unsigned");
  return EncodeCanonicalJSON(red, strict);
}

// Merges into what is there: signatures of other servers, and of the same server under other key
// IDs, are kept, while one under the same key ID is replaced. A missing or non-object level is
// replaced by an empty object first.
void AddSignature(json::object& obj, std::string_view server, std::string_view keyID, const std::string& sig) {
  json::value& sigs = obj["signatures"];
  if (!sigs.is_object()) sigs = json::object();
  json::value& entity = sigs.get_object()[server];
  if (!entity.is_object()) entity = json::object();
  entity.get_object()[keyID] = sig;
}

// The format-2 ID of d (reference hash in the version's alphabet). The
// hash is kept for EventReference.
Result<std::string> DeriveEventID(EventData& d) {
  // Needs desc and obj to be set and no "event_id" left in obj, since redaction keeps that member
  // and it would enter the hash.
  KV_ASSIGN_OR_RETURN(std::string hash, ReferenceHash(*d.obj, d.desc.Version));
  KV_ASSIGN_OR_RETURN(std::string id, EventIDFromReferenceHash(hash, d.desc.Version));
  std::lock_guard<std::mutex> g(d.reference.mu);
  d.reference.hash = std::move(hash);
  return id;
}

// The caller vouches that obj and bytes are the same event. The result still lacks its parsed
// fields, so ParseFields has to follow before it is used.
std::shared_ptr<EventData> NewData(const RoomVersionDescription& desc, json::object obj, std::string bytes,
                                   bool redacted) {
  auto d = std::make_shared<EventData>();
  d->desc = desc;
  d->obj = std::make_shared<const json::object>(std::move(obj));
  d->json = std::move(bytes);
  d->redacted = redacted;
  return d;
}

}  // namespace

Result<std::string> ContentHash(const json::object& event, bool strictNumbers) {
  // Works on a copy. "hashes" is left out because the result is stored there, and "unsigned" and
  // "signatures" because they may be added to later. The content goes in whole, so changing any
  // content key changes this hash, whereas ReferenceHash sees just the keys that survive
  // redaction.
  json::object o = event;
  o.erase("unsigned");
  o.erase("signatures");
  o.erase("hashes");
  return SHA256OfCanonical(o, strictNumbers);
}

// Returns a new object and leaves event alone. The type decides which content keys survive: an
// m.room.member content of {"membership":"join","displayname":"A"} becomes {"membership":"join"},
// and a type without a branch below gets {}.
Result<json::object> RedactEventJSON(const json::object& event, const RoomVersion& roomVersion) {
  KV_ASSIGN_OR_RETURN(auto algo, roomVersion.RedactionAlgorithm());
  // "hashes" and "signatures" are in the list on purpose. The first ties the dropped content to
  // the reference hash and the signatures, and the second lets a redacted event still be verified.
  // Changing this list changes event IDs and signed bytes.
  static const std::set<std::string_view> kKeep = {
      "event_id",   "type",  "room_id",     "sender",     "state_key",   "content", "hashes",
      "signatures", "depth", "prev_events", "prev_state", "auth_events", "origin",  "origin_server_ts",
      "membership"};
  json::object out;
  for (const auto& kv : event) {
    if (kKeep.count(kv.key())) out.emplace(kv.key(), kv.value());
  }
  // A missing or non-string type stays empty, matches no branch and so keeps no content key.
  std::string type;
  if (const json::value* t = event.if_contains("type"); t && t->is_string()) type = std::string(t->get_string());
  std::vector<std::string_view> keep;
  if (type == MRoomMember) {
    keep = {"membership"};
  } else if (type == MRoomCreate) {
    keep = {"creator"};
  } else if (type == MRoomJoinRules) {
    keep = {"join_rule"};
  } else if (type == MRoomPowerLevels) {
    keep = {"ban", "events", "events_default", "kick", "redact", "state_default", "users", "users_default"};
  } else if (type == MRoomAliases) {
    // The one type whose kept keys depend on the version's algorithm: under any other than V1 the
    // content is emptied.
    if (algo == RedactionAlgorithmVersion::V1) keep = {"aliases"};
  } else if (type == MRoomHistoryVisibility) {
    keep = {"history_visibility"};
  }
  json::object content;
  if (const json::value* c = event.if_contains("content"); c && c->is_object()) {
    for (std::string_view k : keep) {
      if (const json::value* v = c->get_object().if_contains(k)) content.emplace(k, *v);
    }
  }
  // Replaces the full content copied by the loop above. A content that was not an object becomes
  // {}, and an event without the member does not gain one.
  if (event.contains("content")) out["content"] = std::move(content);
  return out;
}

Result<std::string> ReferenceHash(const json::object& event, const RoomVersion& roomVersion) {
  // The strict flag comes from the version, so a value its canonical rules refuse gives an error
  // here instead of a hash. Signatures are removed so that signing an event does not change its
  // ID.
  KV_ASSIGN_OR_RETURN(bool strict, roomVersion.EnforceCanonicalJSON());
  KV_ASSIGN_OR_RETURN(json::object red, RedactEventJSON(event, roomVersion));
  red.erase("signatures");
  red.erase("unsigned");
  return SHA256OfCanonical(red, strict);
}

Result<std::string> EventIDFromReferenceHash(const std::string& hash, const RoomVersion& roomVersion) {
  // The two derived forms differ in alphabet alone: V2 uses the standard one with "+" and "/", V3
  // the URL one with "-" and "_". A SHA-256 hash of 32 bytes gives 43 unpadded characters, so the
  // ID has 44 with the "$".
  KV_ASSIGN_OR_RETURN(auto format, roomVersion.EventIDFormat());
  switch (format) {
    case EventIDFormatVersion::V2:
      return "$" + crypto::Base64EncodeUnpadded(hash);
    case EventIDFormatVersion::V3:
      return "$" + crypto::Base64URLEncodeUnpadded(hash);
    default:
      return NewError(fmt::format("hollowmere: room version {} does not derive event IDs", roomVersion.str()));
  }
}

// ---- Event accessors ----

const std::string& Event::EventID() const { return d_->event_id; }
// This and the accessors below read through d_ without a check, so they must not be called on an
// Event that holds no data. The references they return point into that data.
const std::string& Event::RoomID() const { return d_->room_id; }
const std::string& Event::Sender() const { return d_->sender; }
const std::string& Event::Type() const { return d_->type; }
const std::optional<std::string>& Event::StateKey() const { return d_->state_key; }
// False when there is no state key at all, so StateKeyEquals("") tells a state event with an empty
// key from an event that is not state.
bool Event::StateKeyEquals(std::string_view key) const { return d_->state_key && *d_->state_key == key; }
const std::string& Event::Content() const { return d_->content; }
const json::object& Event::ContentObject() const { return *d_->content_obj; }
const std::string& Event::Unsigned() const { return d_->unsigned_; }
const std::string& Event::Redacts() const { return d_->redacts; }
int64_t Event::Depth() const { return d_->depth; }
const ServerName& Event::Origin() const { return d_->origin; }
Timestamp Event::OriginServerTS() const { return d_->origin_server_ts; }
// The setters for "unsigned" assign to this very string, so a reference held across such a call
// sees the new text.
const std::string& Event::JSON() const { return d_->json; }
const std::vector<std::string>& Event::AuthEventIDs() const { return d_->auth_ids; }
const std::vector<std::string>& Event::PrevEventIDs() const { return d_->prev_ids; }
const RoomVersion& Event::Version() const { return d_->desc.Version; }
bool Event::Redacted() const { return d_->redacted; }
// Returns a copy of the tree, so changes to it do not reach the event.
json::object Event::JSONObject() const { return *d_->obj; }

namespace {
std::vector<EventReference> References(const std::vector<std::string>& ids, const std::vector<std::string>& hashes) {
  std::vector<EventReference> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    EventReference ref{ids[i], {}};
    // Format 1 has a hash for every ID, possibly an empty one. In format 2 the list is empty and
    // the ID is decoded instead.
    if (i < hashes.size()) {
      ref.EventSHA256 = hashes[i];
    } else if (ids[i].size() > 1) {
      // Format 2: the ID is the hash.
      std::string_view b64 = std::string_view(ids[i]).substr(1);
      // The alphabet is told from the characters: "-" or "_" occurs in the URL form alone. An ID
      // with none of the four special characters decodes to the same bytes either way, so the
      // choice does not matter there.
      auto raw =
          b64.find_first_of("-_") != std::string_view::npos ? crypto::Base64URLDecode(b64) : crypto::Base64Decode(b64);
      // An ID that does not decode leaves the hash empty, and the reference is still returned with
      // its ID.
      if (raw) ref.EventSHA256 = std::move(*raw);
    }
    out.push_back(std::move(ref));
  }
  return out;
}
}  // namespace

std::vector<EventReference> Event::AuthEvents() const { return References(d_->auth_ids, d_->auth_hashes); }
std::vector<EventReference> Event::PrevEvents() const { return References(d_->prev_ids, d_->prev_hashes); }

EventReference Event::EventReference() const {
  auto& memo = d_->reference;
  {
    // The lock is released before hashing, so other threads are not held up by it. Two threads may
    // then both compute the hash, which is harmless since they store the same value.
    std::lock_guard<std::mutex> g(memo.mu);
    if (memo.hash) return hollowmere::EventReference{d_->event_id, *memo.hash};
  }
  auto hash = ReferenceHash(*d_->obj, d_->desc.Version);
  // The table held the version when the event was parsed, and a lax
  // encoding of parsed JSON cannot fail; strict failures are refused at
  // parse time for the versions that enforce it.
  std::string value = hash.ok() ? std::move(*hash) : std::string();
  std::lock_guard<std::mutex> g(memo.mu);
  // A failure is not remembered: the caller gets an empty hash, and the next call computes again.
  if (hash.ok()) memo.hash = value;
  return hollowmere::EventReference{d_->event_id, std::move(value)};
}

// Copies the data, which the setters would otherwise change for both holders; the parsed trees
// stay shared. An Event without data gives another one without data.
Event Event::Clone() const { return d_ ? Event(std::make_shared<EventData>(*d_)) : Event(); }

Result<std::string> Event::Membership() const {
  if (d_->type != MRoomMember) {
    return NewError(fmt::format("hollowmere: not an m.room.member event: {}", korvalin::GoQuote(d_->type)));
  }
  // The state key names the member, so a membership without one has no subject.
  if (!d_->state_key) return NewError("hollowmere: m.room.member event has no state key");
  auto c = MemberContent::FromJSON(*d_->content_obj);
  if (!c.ok()) return Errorf("hollowmere: unreadable m.room.member content: {}", c.error());
  return c->Membership;
}

Result<std::string> Event::HistoryVisibility() const {
  if (d_->type != MRoomHistoryVisibility) {
    return NewError(fmt::format("hollowmere: not an m.room.history_visibility event: {}", korvalin::GoQuote(d_->type)));
  }
  // Refuses a state key that is absent as well as one that is not empty.
  if (!StateKeyEquals("")) return NewError("hollowmere: m.room.history_visibility event must have an empty state key");
  auto c = HistoryVisibilityContent::FromJSON(*d_->content_obj);
  if (!c.ok()) return Errorf("hollowmere: unreadable m.room.history_visibility content: {}", c.error());
  return c->HistoryVisibility;
}

Result<std::string> Event::JoinRule() const {
  if (d_->type != MRoomJoinRules) {
    return NewError(fmt::format("hollowmere: not an m.room.join_rules event: {}", korvalin::GoQuote(d_->type)));
  }
  auto c = JoinRuleContent::FromJSON(*d_->content_obj);
  if (!c.ok()) return Errorf("hollowmere: unreadable m.room.join_rules content: {}", c.error());
  return c->JoinRule;
}

Result<PowerLevelContent> Event::PowerLevels() const {
  // The type is not looked at, so the caller has to know that this is a power levels event. The
  // version is passed on because reading the content depends on it.
  return PowerLevelContent::FromJSON(*d_->content_obj, d_->desc.Version);
}

HeaderedEvent Event::Headered(const RoomVersion& roomVersion) const { return HeaderedEvent(*this, roomVersion); }

Event Event::Redact() const {
  // Redacting twice changes nothing, so an event already marked as redacted is returned with the
  // same data.
  if (d_->redacted) return *this;
  auto red = RedactEventJSON(*d_->obj, d_->desc.Version);
  auto d = std::make_shared<EventData>();
  d->desc = d_->desc;
  d->redacted = true;
  // If the version's redaction rules cannot be found, the result is an empty object rather than
  // the unredacted event.
  d->obj = std::make_shared<const json::object>(red.ok() ? std::move(*red) : json::object());
  d->json = EncodeCanonicalJSON(*d->obj, false).value_or(std::string("{}"));
  if (Error err = ParseFields(*d)) {
    // The kept keys were readable in the full event, so they are here.
    korvalin::Log().WithError(err).Errorf("hollowmere: redacted event {} unreadable", d_->event_id);
  }
  // ParseFields does not set the ID in format 2, so it is carried over. It still fits, because the
  // reference hash is taken over the redacted form. The new data starts without a remembered hash
  // and computes it when asked.
  d->event_id = d_->event_id;
  return Event(std::move(d));
}

Event Event::Sign(std::string_view serverName, std::string_view keyID, std::string_view privateKey) const {
  // Works on a copy, so the event this is called on is unchanged. The copy's ID and remembered
  // hash stay valid because neither depends on signatures.
  auto d = std::make_shared<EventData>(*d_);
  auto message = EventSigningBytes(*d->obj, d->desc.Version, false);
  // There is no error to return, so a failure is logged and the caller gets a copy without the new
  // signature. The key length is tested before Ed25519Sign reads the key.
  if (!message.ok() || privateKey.size() != crypto::kEd25519PrivateKeySize) {
    korvalin::Log().Errorf("hollowmere: unable to sign event {}", d_->event_id);
    return Event(std::move(d));
  }
  // obj points to a const tree that other events may share, so the signature goes into a copy of
  // it.
  json::object obj = *d->obj;
  AddSignature(obj, serverName, keyID, crypto::Base64EncodeUnpadded(crypto::Ed25519Sign(privateKey, *message)));
  d->obj = std::make_shared<const json::object>(std::move(obj));
  d->json = EncodeCanonicalJSON(*d->obj, false).value_or(d->json);
  return Event(std::move(d));
}

Error Event::SetUnsignedField(std::string_view path, const json::value& value) {
  // The path is split at dots: "a.b" with the value 1 gives "unsigned" {"a":{"b":1}} and keeps the
  // other members. A key that itself contains a dot cannot be reached.
  if (path.empty()) return NewError("hollowmere: empty unsigned path");
  // The edits go into a copy, and d_ is assigned after both encodings have succeeded, so an error
  // leaves the event as it was.
  json::object obj = *d_->obj;
  json::value* cur = &obj["unsigned"];
  if (cur->is_null()) *cur = json::object();
  if (!cur->is_object()) return NewError("hollowmere: event \"unsigned\" is not an object");
  std::string_view rest = path;
  for (;;) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // Catches an empty part anywhere in the path, as in ".a", "a..b" and "a.".
    if (part.empty()) return NewError(fmt::format("hollowmere: invalid unsigned path {}", korvalin::GoQuote(path)));
    json::value& next = cur->get_object()[part];
    // The last part: its value is replaced whatever it was before, including an object with
    // members of its own.
    if (dot == std::string_view::npos) {
      next = value;
      break;
    }
    // operator[] inserts a null for a missing key, so missing levels are created here. An existing
    // number, string or array is not overwritten but reported.
    if (next.is_null()) next = json::object();
    if (!next.is_object()) {
      return NewError(fmt::format("hollowmere: unsigned path {} crosses a non-object", korvalin::GoQuote(path)));
    }
    cur = &next;
    rest = rest.substr(dot + 1);
  }
  auto bytes = EncodeCanonicalJSON(obj, d_->desc.EnforceCanonicalJSON);
  if (!bytes.ok()) return Errorf("hollowmere: unable to set unsigned field: {}", bytes.error());
  auto unsignedBytes = EncodeCanonicalJSON(obj.at("unsigned"), false);
  if (!unsignedBytes.ok()) return unsignedBytes.error();
  // The ID, the remembered hash and content_obj need no update, since "unsigned" is part of none
  // of them.
  d_->obj = std::make_shared<const json::object>(std::move(obj));
  d_->json = std::move(*bytes);
  d_->unsigned_ = std::move(*unsignedBytes);
  return Error();
}

Result<Event> Event::SetUnsigned(const json::value& value) {
  // Replaces the whole member where SetUnsignedField changes one path in it. As there, d_ is
  // changed in place and only once nothing can fail; the returned Event is this one, not an
  // independent copy.
  if (!value.is_object()) return NewError("hollowmere: unsigned must be a JSON object");
  json::object obj = *d_->obj;
  obj["unsigned"] = value;
  auto bytes = EncodeCanonicalJSON(obj, d_->desc.EnforceCanonicalJSON);
  if (!bytes.ok()) return Errorf("hollowmere: unable to set unsigned: {}", bytes.error());
  auto unsignedBytes = EncodeCanonicalJSON(value, false);
  if (!unsignedBytes.ok()) return unsignedBytes.error();
  d_->obj = std::make_shared<const json::object>(std::move(obj));
  d_->json = std::move(*bytes);
  d_->unsigned_ = std::move(*unsignedBytes);
  return *this;
}

// ---- Parsing ----

Result<Event> NewEventFromTrustedJSON(std::string_view json, bool redacted, const RoomVersion& roomVersion) {
  // The empty ID asks for it to be derived in format 2.
  return NewEventFromTrustedJSONWithEventID("", json, redacted, roomVersion);
}

Result<Event> NewEventFromTrustedJSONWithEventID(std::string_view eventID, std::string_view json, bool redacted,
                                                 const RoomVersion& roomVersion) {
  // Applies no size limits, no checks for required fields beyond the format 1 ID, and no content
  // hash check; redacted is taken on the caller's word. It therefore suits JSON that was checked
  // before it was stored.
  KV_ASSIGN_OR_RETURN(RoomVersionDescription desc, GetRoomVersion(roomVersion));
  KV_ASSIGN_OR_RETURN(json::value parsed, ParseJSON(json, Lax()));
  if (!parsed.is_object()) return NewError("hollowmere: event JSON is not an object");
  json::object obj = std::move(parsed.get_object());
  std::string bytes(json);
  // The text is kept byte for byte unless an "event_id" had to be removed in format 2; then it is
  // encoded again so that json and obj still agree.
  if (desc.EventFormat == EventFormatVersion::V2 && obj.erase("event_id")) {
    KV_ASSIGN_OR_RETURN(bytes, EncodeCanonicalJSON(obj, false));
  }
  auto d = NewData(desc, std::move(obj), std::move(bytes), redacted);
  KV_TRY(ParseFields(*d));
  if (desc.EventFormat == EventFormatVersion::V2) {
    // A caller that knows the ID saves the hashing, and the given ID is not compared with the
    // event. In format 1 eventID is ignored, because ParseFields has read the ID from the JSON.
    if (eventID.empty()) {
      KV_ASSIGN_OR_RETURN(d->event_id, DeriveEventID(*d));
    } else {
      d->event_id = std::string(eventID);
    }
  }
  return Event(std::move(d));
}

Result<Event> NewEventFromUntrustedJSON(std::string_view json, const RoomVersion& roomVersion) {
  KV_ASSIGN_OR_RETURN(RoomVersionDescription desc, GetRoomVersion(roomVersion));
  // Re-encoding can lengthen a text only by spelling numbers out (1e15 has
  // 16 digits), so nothing this long can be a valid event: refuse it
  // without parsing.
  if (json.size() > 6 * kMaxEventLength) return TooLong("event", json.size(), kMaxEventLength);
  JSONParseOptions opts;
  // Numbers are judged by the room version's rules here and again by the encoder below, so an
  // event accepted now can later be hashed with the same strictness.
  opts.strict_numbers = desc.EnforceCanonicalJSON;
  auto parsed = ParseJSON(json, opts);
  if (!parsed.ok()) return BadJSON(parsed.error());
  if (!parsed->is_object()) return BadJSON(NewError("event JSON is not an object"));
  json::object obj = std::move(parsed->get_object());
  // A format-2 ID is never taken from the sender: it is computed.
  if (desc.EventFormat == EventFormatVersion::V2) obj.erase("event_id");
  auto bytes = EncodeCanonicalJSON(obj, desc.EnforceCanonicalJSON);
  if (!bytes.ok()) return BadJSON(bytes.error());
  auto d = NewData(desc, std::move(obj), std::move(*bytes), false);
  // Tests the canonical size, so extra spaces in the received text do not count against the limit.
  // CheckFields repeats the test, but doing it here avoids reading the fields of an oversized
  // event.
  if (d->json.size() > kMaxEventLength) return TooLong("event", d->json.size(), kMaxEventLength);
  KV_TRY(ParseFields(*d));
  // ParseFields accepts missing or null content and puts {} in its place, so the absence has to be
  // caught on the tree itself.
  if (const json::value* c = d->obj->if_contains("content"); !c || !c->is_object()) {
    return Invalid("hollowmere: event has no content object");
  }
  if (desc.EventFormat == EventFormatVersion::V2) {
    // Has to come before CheckFields, which tests the ID's length, and before a possible Redact,
    // which copies the ID.
    KV_ASSIGN_OR_RETURN(d->event_id, DeriveEventID(*d));
  }
  KV_TRY(CheckFields(*d));

  Event ev(d);
  std::string want;
  if (const json::value* h = d->obj->if_contains("hashes"); h && h->is_object()) {
    if (const json::value* s = h->get_object().if_contains("sha256"); s && s->is_string()) {
      // A hash that does not decode ends up empty and is treated like a missing one.
      want = crypto::Base64Decode(s->get_string()).value_or(std::string());
    }
  }
  KV_ASSIGN_OR_RETURN(std::string got, ContentHash(*d->obj, desc.EnforceCanonicalJSON));
  // A mismatch does not refuse the event: its content is dropped and the redacted event is
  // returned, with the same ID. Callers that care have to ask Redacted().
  if (want.empty() || !crypto::ConstantTimeEqual(want, got)) return ev.Redact();
  return ev;
}

// ---- HeaderedEvent ----

const Event& HeaderedEvent::Unwrap() const {
  // Both the event and its version are needed by users of the wrapper, so an empty version is
  // reported through Fatal and not as an error value.
  if (RoomVersion.empty()) korvalin::Log().Fatal("hollowmere: malformed HeaderedEvent doesn't contain room version");
  return event_;
}

std::string HeaderedEvent::ToJSON() const {
  // Splices the version into the event's own text instead of parsing it again. With version "6",
  // {"type":"x"} becomes {"_room_version":"6","type":"x"}.
  if (!event_) return "null";
  const std::string& j = event_.JSON();
  if (RoomVersion.empty() || j.size() < 2 || j.front() != '{') return j;
  std::string out = "{\"_room_version\":";
  out += EncodeJSON(json::value(RoomVersion.str()));
  // An empty event needs no comma: "{}" becomes {"_room_version":"6"}, its closing brace coming
  // from the append below.
  if (j != "{}") out += ',';
  out.append(j, 1, std::string::npos);
  return out;
}

Result<HeaderedEvent> HeaderedEvent::FromJSON(std::string_view json) { return UnmarshalJSONWithEventID(json, ""); }

Result<HeaderedEvent> HeaderedEvent::UnmarshalJSONWithEventID(std::string_view json, std::string_view eventID) {
  KV_ASSIGN_OR_RETURN(json::value parsed, ParseJSON(json, Lax()));
  if (!parsed.is_object()) return NewError("hollowmere: headered event JSON is not an object");
  json::object& obj = parsed.get_object();
  std::string version;
  // Copied out before the erase below destroys the value. A missing or non-string member leaves
  // the version empty, and the version lookup then decides what happens.
  if (const json::value* v = obj.if_contains("_room_version"); v && v->is_string()) {
    version = std::string(v->get_string());
  }
  // The member belongs to the wrapper. Left in, it would show up in the event's JSON and change
  // its content hash.
  obj.erase("_room_version");
  KV_ASSIGN_OR_RETURN(std::string bytes, EncodeCanonicalJSON(obj, false));
  KV_ASSIGN_OR_RETURN(Event ev, NewEventFromTrustedJSONWithEventID(eventID, bytes, false, version));
  return HeaderedEvent(std::move(ev), version);
}

std::vector<Event> UnwrapEventHeaders(const std::vector<HeaderedEvent>& events) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (const auto& h : events) out.push_back(h.Unwrap());
  return out;
}

// ---- EventBuilder ----

Error EventBuilder::SetContent(const json::value& value) {
  // Encoded into a local first, so a value that cannot be encoded leaves the earlier Content in
  // place. Whether it is an object is tested later, in Build.
  auto bytes = EncodeCanonicalJSON(value, false);
  if (!bytes.ok()) return bytes.error();
  Content = std::move(*bytes);
  return Error();
}

Error EventBuilder::SetUnsigned(const json::value& value) {
  auto bytes = EncodeCanonicalJSON(value, false);
  if (!bytes.ok()) return bytes.error();
  Unsigned = std::move(*bytes);
  return Error();
}

json::value EventBuilder::ToJSON() const {
  json::object o;
  o["sender"] = Sender;
  o["room_id"] = RoomID;
  o["type"] = Type;
  // Tests presence, not emptiness: an empty state key is written, since it still marks a state
  // event.
  if (StateKey) o["state_key"] = *StateKey;
  o["prev_events"] = PrevEvents;
  o["auth_events"] = AuthEvents;
  o["depth"] = Depth;
  // This form has no way to report an error, so content that does not parse is written as {}.
  // Build refuses the same text.
  auto content = ParseJSON(Content.empty() ? "{}" : Content, Lax());
  o["content"] = content.ok() ? std::move(*content) : json::value(json::object());
  if (!Redacts.empty()) o["redacts"] = Redacts;
  if (!Unsigned.empty()) {
    auto u = ParseJSON(Unsigned, Lax());
    // An empty object is left out, as Build does, and so is text that does not parse.
    if (u.ok() && !(u->is_object() && u->get_object().empty())) o["unsigned"] = std::move(*u);
  }
  return o;
}

Result<EventBuilder> EventBuilder::FromJSON(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return NewError("hollowmere: event builder JSON is not an object");
  EventBuilder b;
  KV_TRY(ReadString(*o, "sender", b.Sender, false));
  KV_TRY(ReadString(*o, "room_id", b.RoomID, false));
  KV_TRY(ReadString(*o, "type", b.Type, false));
  if (const json::value* sk = o->if_contains("state_key"); sk && !sk->is_null()) {
    if (!sk->is_string()) return NewError("hollowmere: event \"state_key\" must be a string");
    b.StateKey = std::string(sk->get_string());
  }
  // Taken as it is, whatever its type; FormatReferences checks it in Build, where the event format
  // is known.
  if (const json::value* p = o->if_contains("prev_events")) b.PrevEvents = *p;
  if (const json::value* a = o->if_contains("auth_events")) b.AuthEvents = *a;
  KV_TRY(ReadString(*o, "redacts", b.Redacts, false));
  if (const json::value* d = o->if_contains("depth"); d && !d->is_null()) {
    if (!d->is_int64()) return NewError("hollowmere: event \"depth\" must be an integer");
    b.Depth = d->get_int64();
  }
  if (const json::value* c = o->if_contains("content"); c && !c->is_null()) {
    KV_ASSIGN_OR_RETURN(b.Content, EncodeCanonicalJSON(*c, false));
  }
  if (const json::value* u = o->if_contains("unsigned"); u && !u->is_null()) {
    KV_ASSIGN_OR_RETURN(b.Unsigned, EncodeCanonicalJSON(*u, false));
  }
  return b;
}

namespace {
// References as the event format writes them.
Result<json::array> FormatReferences(const json::value& refs, EventFormatVersion format, std::string_view key) {
  json::array out;
  // An unset list is read as no references, and the event then carries an empty array.
  if (refs.is_null()) return out;
  if (!refs.is_array()) return NewError(fmt::format("hollowmere: builder {} must be a list", key));
  for (const auto& e : refs.get_array()) {
    if (format == EventFormatVersion::V2) {
      if (e.is_string()) {
        out.push_back(e);
      } else if (e.is_array() && !e.get_array().empty() && e.get_array()[0].is_string()) {
        // A pair is reduced to its ID, so ["$a", {"sha256": "h"}] becomes "$a" and a builder
        // filled with format 1 pairs still works in format 2. The reverse is not possible, as a
        // bare ID does not supply the hash to write.
        out.push_back(e.get_array()[0]);
      } else {
        return NewError(fmt::format("hollowmere: builder {} holds an invalid reference", key));
      }
    } else {
      auto ref = EventReference::FromJSON(e);
      if (!ref.ok()) {
        return NewError(fmt::format("hollowmere: builder {} needs [ID, hash] references in this room version", key));
      }
      out.push_back(ref->ToJSON());
    }
  }
  return out;
}
}  // namespace

Result<Event> EventBuilder::Build(std::chrono::system_clock::time_point eventTime, std::string_view origin,
                                  std::string_view keyID, std::string_view privateKey,
                                  const RoomVersion& roomVersion) const {
  KV_ASSIGN_OR_RETURN(RoomVersionDescription desc, GetRoomVersion(roomVersion));
  // Checked before any work is done, because Ed25519Sign is given the key without its own length
  // test here.
  if (privateKey.size() != crypto::kEd25519PrivateKeySize) {
    return NewError("hollowmere: private key must be 64 bytes");
  }
  JSONParseOptions opts;
  opts.strict_numbers = desc.EnforceCanonicalJSON;
  json::object obj;
  obj["sender"] = Sender;
  obj["room_id"] = RoomID;
  obj["type"] = Type;
  if (StateKey) obj["state_key"] = *StateKey;
  KV_ASSIGN_OR_RETURN(obj["prev_events"], FormatReferences(PrevEvents, desc.EventFormat, "prev_events"));
  KV_ASSIGN_OR_RETURN(obj["auth_events"], FormatReferences(AuthEvents, desc.EventFormat, "auth_events"));
  obj["depth"] = Depth;
  // Parsed with the room version's number rules, so a builder filled through the lax setters can
  // still fail at this point.
  auto content = ParseJSON(Content.empty() ? std::string_view("{}") : std::string_view(Content), opts);
  if (!content.ok()) return BadJSON(content.error());
  if (!content->is_object()) return Invalid("hollowmere: event content must be a JSON object");
  obj["content"] = std::move(*content);
  if (!Redacts.empty()) obj["redacts"] = Redacts;
  if (!Unsigned.empty()) {
    auto u = ParseJSON(Unsigned, opts);
    if (!u.ok()) return BadJSON(u.error());
    if (!u->is_object()) return Invalid("hollowmere: event unsigned must be a JSON object");
    if (!u->get_object().empty()) obj["unsigned"] = std::move(*u);
  }
  obj["origin"] = origin;
  obj["origin_server_ts"] = static_cast<int64_t>(AsTimestamp(eventTime));
  // Set before the content hash is taken. In format 2 the ID is derived at the end instead and is
  // not part of the JSON.
  if (desc.EventFormat == EventFormatVersion::V1) {
    // The ID is part of what is hashed and signed.
    obj["event_id"] = fmt::format("${}:{}", crypto::RandomString(16), origin);
  }
  // The order from here on is fixed: the content hash goes in first because the signature and the
  // reference hash cover "hashes", and the signature is added last because it covers everything
  // else that redaction keeps.
  auto hash = ContentHash(obj, desc.EnforceCanonicalJSON);
  if (!hash.ok()) return BadJSON(hash.error());
  obj["hashes"] = json::object{{"sha256", crypto::Base64EncodeUnpadded(*hash)}};
  auto message = EventSigningBytes(obj, roomVersion, desc.EnforceCanonicalJSON);
  if (!message.ok()) return BadJSON(message.error());
  AddSignature(obj, origin, keyID, crypto::Base64EncodeUnpadded(crypto::Ed25519Sign(privateKey, *message)));
  auto bytes = EncodeCanonicalJSON(obj, desc.EnforceCanonicalJSON);
  if (!bytes.ok()) return BadJSON(bytes.error());
  auto d = NewData(desc, std::move(obj), std::move(*bytes), false);
  // Reads the fields back from the finished object, so a built event and a received one are filled
  // by the same code.
  KV_TRY(ParseFields(*d));
  if (desc.EventFormat == EventFormatVersion::V2) {
    KV_ASSIGN_OR_RETURN(d->event_id, DeriveEventID(*d));
  }
  // Runs at the end because the size limit applies to the complete event, with hashes and
  // signatures included.
  KV_TRY(CheckFields(*d));
  return Event(std::move(d));
}

// ---- Signature checks ----

Result<std::vector<Error>> VerifyEventSignatures(korvalin::Context ctx, const std::vector<Event>& events,
                                                 JSONVerifier& verifier) {
  // One entry per event in the same order; an entry without an error means that the event passed.
  std::vector<Error> slots(events.size());
  std::vector<VerifyJSONRequest> requests;
  std::vector<size_t> owner;  // event index of each request
  // Redaction is most of the cost here; a large answer spreads it over the
  // cores.
  std::vector<std::string> redacted(events.size());
  // Signatures cover the redacted form, so that is what the verifier gets. Each call writes its
  // own element of a vector sized beforehand, so the threads need no lock.
  detail::ParallelFor(events.size(), 0, [&](size_t i) { redacted[i] = events[i].Redact().JSON(); });
  for (size_t i = 0; i < events.size(); i++) {
    const Event& ev = events[i];
    std::vector<ServerName> servers;
    auto sender = SplitID('@', ev.Sender());
    if (!sender.ok()) {
      slots[i] =
          Errorf("hollowmere: event {} has an invalid sender: {}", korvalin::GoQuote(ev.EventID()), sender.error());
      // Leaves the event without a request; its slot already holds the error.
      continue;
    }
    servers.push_back(sender->server);
    auto format = ev.Version().EventFormat();
    if (format.ok() && *format == EventFormatVersion::V1) {
      auto id = SplitID('$', ev.EventID());
      if (!id.ok()) {
        slots[i] = Errorf("hollowmere: event {} has an invalid ID: {}", korvalin::GoQuote(ev.EventID()), id.error());
        continue;
      }
      // In format 1 the server named in the ID has to have signed too. Sender "@u:a" with ID
      // "$1:a" needs one signature, with "$1:b" it needs two.
      if (id->server != sender->server) servers.push_back(id->server);
    }
    // A version without this setting counts as not strict, so the lookup does not fail the event.
    bool strict = ev.Version().StrictValidityChecking().value_or(false);
    for (const auto& server : servers) {
      requests.push_back(VerifyJSONRequest{server, ev.OriginServerTS(), redacted[i], strict});
      owner.push_back(i);
    }
  }
  // Reached with an empty list, or when no event had a usable sender and ID; the verifier is not
  // called for nothing.
  if (requests.empty()) return slots;
  auto results = verifier.VerifyJSONs(ctx, requests);
  // A failure of the verifier as a whole replaces the slots, because it says nothing about single
  // events.
  if (!results.ok()) return results.error();
  // The loop below indexes the results by request number, so a shorter answer would be read past
  // its end.
  if (results->size() != requests.size()) {
    return NewError(
        fmt::format("hollowmere: verifier gave {} results for {} requests", results->size(), requests.size()));
  }
  for (size_t r = 0; r < requests.size(); r++) {
    size_t i = owner[r];
    // Keeps the first error of an event that has two requests. With owner {0, 0, 1}, requests 0
    // and 1 both report to event 0, and one failure is enough to fail it.
    if (!slots[i] && (*results)[r].Error) {
      slots[i] = Errorf("hollowmere: unable to verify signature of event {} from {}: {}",
                        korvalin::GoQuote(events[i].EventID()), korvalin::GoQuote(requests[r].ServerName),
                        (*results)[r].Error);
    }
  }
  return slots;
}

Error VerifyAllEventSignatures(korvalin::Context ctx, const std::vector<Event>& events, JSONVerifier& verifier) {
  auto slots = VerifyEventSignatures(std::move(ctx), events, verifier);
  if (!slots.ok()) return slots.error();
  // Returns the first error in event order, so later failures are not reported; use
  // VerifyEventSignatures to learn about each event. An empty list passes.
  for (const auto& e : *slots) {
    if (e) return e;
  }
  return Error();
}

boost::json::array EventReferencesJSON(const std::vector<EventReference>& refs, EventFormatVersion format) {
  boost::json::array out;
  out.reserve(refs.size());
  for (const auto& ref : refs) {
    // Format 1 writes the pair of ID and hash, any other format the bare ID, in the order given.
    if (format == EventFormatVersion::V1) {
      out.push_back(ref.ToJSON());
    } else {
      out.push_back(boost::json::value(ref.EventID));
    }
  }
  return out;
}

}  // namespace hollowmere
