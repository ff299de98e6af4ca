/*
 * Turns sync positions into the text tokens clients hold and back, and turns a /sync response into
 * JSON. Both token parsers split the text and fill the positions in the order in which String
 * writes them, so a change to one side needs the same change to the other. Streaming tokens are
 * also compared and merged stream by stream, without a single overall order. On the response side,
 * Response::ToJSON calls the ToJSON of every room entry and puts the parts into one object. Raw
 * JSON that cannot be decoded becomes null or is dropped, so it does not fail the whole response.
 */
#include "syncapi/types/types.h"

#include <fmt/format.h>

#include <charconv>

#include "internal/goformat.h"

namespace korvalin::syncapi::types {

namespace bj = boost::json;

// The references are bound to heap objects that are not freed, so they stay valid while other
// static objects are destroyed at exit. They are set during dynamic initialisation, so
// initialisers of statics in other source files should not rely on them.
const Error& ErrInvalidSyncTokenType =
    *new Error(NewError("Sync token has an unknown prefix (should be either s or t)"));
const Error& ErrInvalidSyncTokenLen = *new Error(NewError("Sync token has an invalid length"));

namespace {

// Returns at least one piece, which lets callers read the first without a check: "" gives one
// empty piece, and "1__2" split at '_' gives "1", "" and "2". The pieces are views into s and must
// not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A base-10 signed 64-bit integer, with the conversion's own wording.
Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // std::from_chars takes a leading minus but no plus, so the plus is stepped over here: "+7"
  // gives 7.
  if (!s.empty() && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseInt: parsing {}: value out of range", GoQuote(s));
  }
  // Requiring ptr to reach the end refuses trailing characters, so "12x" is an error and not 12. A
  // lone "+" leaves nothing to read and fails too.
  if (s.empty() || begin == end || ec != std::errc() || ptr != end) {
    return Errorf("strconv.ParseInt: parsing {}: invalid syntax", GoQuote(s));
  }
  return v;
}

// Keeps the "events" key even for an empty list, unlike the variant below.
bj::value eventsObject(const std::vector<hollowmere::ClientEvent>& events) {
  return bj::object{{"events", hollowmere::ClientEventsToJSON(events)}};
}

// {"events": [...]}, or {} when there are none.
bj::value eventsObjectOmitEmpty(const std::vector<hollowmere::ClientEvent>& events) {
  if (events.empty()) return bj::object{};
  return eventsObject(events);
}

bj::value timelineJSON(const Timeline& t) {
  bj::object o{{"events", hollowmere::ClientEventsToJSON(t.Events)}, {"limited", t.Limited}};
  if (t.PrevBatch) o["prev_batch"] = t.PrevBatch->String();
  return o;
}

bj::array textArray(const std::vector<std::string>& items) {
  bj::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

// The order of the six numbers is the format that NewStreamTokenFromString reads. PDU position 12,
// receipt position 3 and device-list offset 40 in partition 0 give "s12_0_3_0_0_0.dl-0-40".
std::string StreamingToken::String() const {
  std::string s = fmt::format("s{}_{}_{}_{}_{}_{}", PDUPosition, TypingPosition, ReceiptPosition, SendToDevicePosition,
                              InvitePosition, AccountDataPosition);
  // With offset 0 the partition is not written either, so reading the token back gives partition
  // 0.
  if (DeviceListPosition.Offset != 0) {
    s += fmt::format(".dl-{}-{}", DeviceListPosition.Partition, DeviceListPosition.Offset);
  }
  return s;
}

// For example, s5_1_0_0_0_0 and s4_2_0_0_0_0 are each after the other: the first leads in PDUs,
// the second in typing. To learn that a token brings nothing new, test that it is not after the
// old one, not that the old one is after it.
bool StreamingToken::IsAfter(const StreamingToken& o) const {
  return PDUPosition > o.PDUPosition || TypingPosition > o.TypingPosition || ReceiptPosition > o.ReceiptPosition ||
         SendToDevicePosition > o.SendToDevicePosition || InvitePosition > o.InvitePosition ||
         AccountDataPosition > o.AccountDataPosition || DeviceListPosition.IsAfter(o.DeviceListPosition);
}

// The partition does not count: partition 3 with offset 0 is still empty.
bool StreamingToken::IsEmpty() const {
  return PDUPosition + TypingPosition + ReceiptPosition + SendToDevicePosition + InvitePosition + AccountDataPosition ==
             0 &&
         DeviceListPosition.Offset == 0;
}

// Takes the greater value per stream, so no position moves back and applying the same token twice
// changes nothing. s5_1_0_0_0_0 updated with s3_4_0_0_0_0 becomes s5_4_0_0_0_0. A device-list
// position in another partition is not adopted, even while this one is still at offset 0.
void StreamingToken::ApplyUpdates(const StreamingToken& o) {
  PDUPosition = std::max(PDUPosition, o.PDUPosition);
  TypingPosition = std::max(TypingPosition, o.TypingPosition);
  ReceiptPosition = std::max(ReceiptPosition, o.ReceiptPosition);
  SendToDevicePosition = std::max(SendToDevicePosition, o.SendToDevicePosition);
  InvitePosition = std::max(InvitePosition, o.InvitePosition);
  AccountDataPosition = std::max(AccountDataPosition, o.AccountDataPosition);
  if (o.DeviceListPosition.IsAfter(DeviceListPosition)) DeviceListPosition = o.DeviceListPosition;
}

StreamingToken StreamingToken::WithUpdates(const StreamingToken& o) const {
  StreamingToken t = *this;
  t.ApplyUpdates(o);
  return t;
}

// The text before the first '.' holds the positions, and each later piece holds a log position.
// The first malformed number or piece ends the parse with an error, so no half-filled token is
// returned.
Result<StreamingToken> NewStreamTokenFromString(std::string_view text) {
  if (text.empty()) return NewError("empty stream token");
  if (text[0] != 's') return NewError("stream token must start with 's'");
  std::vector<std::string_view> pieces = split(text.substr(1), '.');
  std::vector<std::string_view> parts = split(pieces[0], '_');
  StreamingToken t;
  StreamPosition* positions[] = {&t.PDUPosition,          &t.TypingPosition, &t.ReceiptPosition,
                                 &t.SendToDevicePosition, &t.InvitePosition, &t.AccountDataPosition};
  // Shorter and longer tokens are accepted: "s12_7" leaves the last four positions at 0, and
  // numbers after the sixth are ignored without being parsed. At least one number is needed, since
  // a bare "s" yields an empty part that parseInt refuses.
  for (size_t i = 0; i < parts.size() && i < std::size(positions); ++i) {
    KV_ASSIGN_OR_RETURN(*positions[i], parseInt(parts[i]));
  }
  // Each piece must read "dl-<partition>-<offset>". If several are given, the last one wins.
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::vector<std::string_view> bits = split(pieces[i], '-');
    if (bits.size() != 3) return Errorf("invalid log position {}", GoQuote(pieces[i]));
    if (bits[0] != "dl") return Errorf("unrecognised token type {}", GoQuote(bits[0]));
    KV_ASSIGN_OR_RETURN(int64_t partition, parseInt(bits[1]));
    KV_ASSIGN_OR_RETURN(int64_t offset, parseInt(bits[2]));
    t.DeviceListPosition = LogPosition{static_cast<int32_t>(partition), offset};
  }
  return t;
}

std::string TopologyToken::String() const { return fmt::format("t{}_{}", Depth, PDUPosition); }

// t7_20 becomes t7_19. There is no stop at zero: t7_0 becomes t7_-1, which the parser reads back,
// since it accepts a sign.
void TopologyToken::Decrement() { PDUPosition -= 1; }

// Drops the depth and leaves the other streams at 0, so merging the result into another token can
// raise just its PDU position.
StreamingToken TopologyToken::StreamToken() const {
  StreamingToken t;
  t.PDUPosition = PDUPosition;
  return t;
}

// Follows the same rules as the streaming token: "t7" means depth 7 at position 0, and parts after
// the second are ignored.
Result<TopologyToken> NewTopologyTokenFromString(std::string_view text) {
  if (text.empty()) return NewError("empty topology token");
  if (text[0] != 't') return NewError("topology token must start with 't'");
  std::vector<std::string_view> parts = split(text.substr(1), '_');
  TopologyToken t;
  StreamPosition* positions[] = {&t.Depth, &t.PDUPosition};
  for (size_t i = 0; i < parts.size() && i < std::size(positions); ++i) {
    KV_ASSIGN_OR_RETURN(*positions[i], parseInt(parts[i]));
  }
  return t;
}

// Previous content that cannot be decoded is sent as null, and the other two fields are still
// written.
bj::value PrevEventRef::ToJSON() const {
  bj::value content = nullptr;
  if (auto v = PrevContent.Value(); v.ok()) content = std::move(*v);
  return bj::object{
      {"prev_content", std::move(content)}, {"replaces_state", ReplacesState}, {"prev_sender", PrevSender}};
}

// All four sections are written even when they hold no events, in contrast to the top-level
// account data and presence of the response.
bj::value JoinResponse::ToJSON() const {
  return bj::object{{"state", eventsObject(State)},
                    {"timeline", timelineJSON(Timeline)},
                    {"ephemeral", eventsObject(Ephemeral)},
                    {"account_data", eventsObject(AccountData)}};
}

bj::value LeaveResponse::ToJSON() const {
  return bj::object{{"state", eventsObject(State)}, {"timeline", timelineJSON(Timeline)}};
}

// An entry that cannot be decoded is left out, and the others keep their order.
bj::value InviteResponse::ToJSON() const {
  bj::array events;
  for (const auto& raw : InviteState) {
    if (auto v = raw.Value(); v.ok()) events.push_back(std::move(*v));
  }
  return bj::object{{"invite_state", bj::object{{"events", std::move(events)}}}};
}

InviteResponse NewInviteResponse(const hollowmere::HeaderedEvent& event) {
  InviteResponse res;
  const hollowmere::Event& ev = event.Unwrap();
  if (!ev.Unsigned().empty()) {
    // Parsing with an error code keeps malformed unsigned data from throwing; the result then
    // holds the invite alone.
    boost::system::error_code ec;
    bj::value unsignedData = bj::parse(ev.Unsigned(), ec);
    const bj::value* state = ec                         ? nullptr
                             : unsignedData.is_object() ? unsignedData.as_object().if_contains("invite_room_state")
                                                        : nullptr;
    if (state && state->is_array()) {
      // What decodes is kept; the first entry that is no object ends it.
      for (const bj::value& e : state->as_array()) {
        if (!e.is_object()) break;
        res.InviteState.push_back(json::RawJSON::FromValue(e));
      }
    }
  }
  hollowmere::ClientEvent ce = hollowmere::ToClientEvent(ev, hollowmere::FormatSync);
  // The unsigned data carries the room state already copied above, so leaving it in would send
  // that state twice.
  ce.Unsigned.clear();
  bj::value js = ce.ToJSON();
  if (js.is_object()) res.InviteState.push_back(json::RawJSON::FromValue(js));
  return res;
}

// Peeked rooms, device lists and key counts are not looked at, so a response with just a
// device-list change still counts as empty.
bool Response::IsEmpty() const {
  return Rooms.Join.empty() && Rooms.Invite.empty() && Rooms.Leave.empty() && AccountData.empty() && Presence.empty() &&
         ToDevice.empty();
}

bj::value Response::ToJSON() const {
  // The four room sections exist from the start, so clients find an empty object where there are
  // no rooms, and the loops below can fill them without a check.
  bj::object rooms{{"join", bj::object{}}, {"peek", bj::object{}}, {"invite", bj::object{}}, {"leave", bj::object{}}};
  for (const auto& [id, r] : Rooms.Join) rooms["join"].as_object()[id] = r.ToJSON();
  for (const auto& [id, r] : Rooms.Peek) rooms["peek"].as_object()[id] = r.ToJSON();
  for (const auto& [id, r] : Rooms.Invite) rooms["invite"].as_object()[id] = r.ToJSON();
  for (const auto& [id, r] : Rooms.Leave) rooms["leave"].as_object()[id] = r.ToJSON();

  bj::array toDevice;
  for (const auto& m : ToDevice) {
    bj::value content = nullptr;
    if (auto v = m.Content.Value(); v.ok()) content = std::move(*v);
    toDevice.push_back(bj::object{{"sender", m.Sender}, {"type", m.Type}, {"content", std::move(content)}});
  }

  // The two lists are left out when empty, but "device_lists" itself is always written, as {} if
  // need be.
  bj::object deviceLists;
  if (!DeviceLists.Changed.empty()) deviceLists["changed"] = textArray(DeviceLists.Changed);
  if (!DeviceLists.Left.empty()) deviceLists["left"] = textArray(DeviceLists.Left);

  bj::object out{{"next_batch", NextBatch.String()},
                 {"account_data", eventsObjectOmitEmpty(AccountData)},
                 {"presence", eventsObjectOmitEmpty(Presence)},
                 {"rooms", std::move(rooms)},
                 {"to_device", bj::object{{"events", std::move(toDevice)}}},
                 {"device_lists", std::move(deviceLists)}};
  if (!DeviceListsOTKCount.empty()) {
    bj::object counts;
    for (const auto& [alg, n] : DeviceListsOTKCount) counts[alg] = n;
    out["device_one_time_keys_count"] = std::move(counts);
  }
  return out;
}

}  // namespace korvalin::syncapi::types
