// The JSON forms of the federation records declared by their field lists:
// the bytes each writes, and reading them back.

#include <gtest/gtest.h>

#include <functional>

#include "hollowmere/devicetypes.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/msctypes.h"
#include "hollowmere/testing/federation.h"

namespace hollowmere {
namespace {

// Sets the nine fields that kFullRoom spells out. The values differ from the defaults, so the keys
// that an empty room leaves out, such as aliases and topic, show up in the bytes.
PublicRoom FullRoom() {
  PublicRoom r;
  r.Aliases = {"#a:x"};
  r.CanonicalAlias = "#a:x";
  r.Name = "N";
  r.JoinedMembersCount = 3;
  r.RoomID = "!r:x";
  r.Topic = "T";
  r.WorldReadable = true;
  r.GuestCanJoin = true;
  r.AvatarURL = "mxc://x/y";
  return r;
}

// The closing brace is missing on purpose of use: a plain PublicRoom test appends "}", while
// MSC2946Room appends its own keys first, as in ,"num_refs":0}. The count, the room ID and the two
// flags are written even at zero, empty or false; aliases, alias, name, topic and avatar are not.
constexpr const char* kEmptyRoom =
    R"({"num_joined_members":0,"room_id":"","world_readable":false,"guest_can_join":false)";
// Open at the end like kEmptyRoom. The comparison is by text, so the order of the keys here is
// part of what is tested.
constexpr const char* kFullRoom =
    R"({"aliases":["#a:x"],"canonical_alias":"#a:x","name":"N","num_joined_members":3,"room_id":"!r:x",)"
    R"("topic":"T","world_readable":true,"guest_can_join":true,"avatar_url":"mxc://x/y")";

// Works for a record whose JSON is an array as well as for an object: RespInvite comes out as
// [200,{...}].
template <class T>
std::string Bytes(const T& v) {
  return boost::json::serialize(v.ToJSON());
}

// Reads text back and writes it again.
template <class T>
std::string RoundTrip(const std::string& text) {
  // parse throws on malformed text, so the inputs must be valid JSON; what is under test is how
  // FromJSON takes well-formed values of the right or wrong shape.
  auto r = T::FromJSON(boost::json::parse(text));
  if (!r.ok()) return "error: " + r.error().Message();
  return Bytes(*r);
}

// One row of the table below. The record's type is hidden behind the std::function, which lets
// rows for different records share one array.
struct Case {
  const char* name;
  // What the writer gave, computed when the table is built.
  std::string bytes;
  // Serves twice: as the expected output of the writer and as the input of the reader.
  std::string want;
  std::function<std::string(const std::string&)> roundTrip;
};

// Pairs a bare and a filled value for several records, to show which keys vanish when empty and
// which stay. The records are filled by position, so reordering a struct's fields changes what
// these initializers mean.
TEST(RecordFormsTest, BytesAsWrittenAndReadBack) {
  // Neighbouring values differ so that swapped fields would show: max_depth 2, max_breadth 3 and
  // limit 4, then flags going true, false, true, false.
  MSC2836EventRelationshipsRequest rel{"$e", 2, 3, 4, true, false, true, false, "down", "b", true};
  // Left at its defaults, it writes limit and batch but neither exclude_rooms nor
  // max_rooms_per_space.
  MSC2946SpacesRequest spaces;
  MSC2946SpacesRequest spacesFull{{"!a"}, 5, 6, "x"};
  MSC2946Room room;
  MSC2946Room roomFull;
  // Assigns just the PublicRoom part of the derived room; NumRefs and RoomType are set on their
  // own afterwards. In the bytes the base keys come first, then num_refs and room_type.
  static_cast<PublicRoom&>(roomFull) = FullRoom();
  roomFull.NumRefs = 2;
  roomFull.RoomType = "m.space";
  // The content is held as JSON text and is written as a nested object, not as a quoted string.
  MSC2946StrippedEvent stripped{"m.space.child", "!c:x", R"({"via":["x"]})", "@u:x", "!r:x"};
  // With no content text the key is still written, as null, and reading that null gives the same
  // bytes again.
  MSC2946StrippedEvent strippedBare;
  // Holds one default room and no events: the empty event list is written as [] rather than
  // dropped.
  MSC2946SpacesResponse answer{{room}, {}, "n"};
  // An empty answer still has its chunk, while the two batch tokens and the zero estimate are left
  // out.
  RespPublicRooms rooms;
  RespPublicRooms roomsFull{{FullRoom()}, "n", "p", 9};
  // The empty destination and content drop out of the bytes here, unlike the empty content of a
  // stripped event, which becomes null.
  EDU edu{"m.typing", "a.example", "", ""};
  EDU eduFull{"m.typing", "a.example", "b.example", R"({"typing":true})"};
  // The second list is empty and must still appear as "auth_chain_ids":[].
  RespStateIDs stateIDs{{"$s"}, {}};
  MissingEvents missing{10, 2, {"$e"}, {"$l1", "$l2"}};
  RespDirectory directory{"!r:x", {"x", "y"}};
  // Both fields are optional in the bytes, so an empty profile is just {}.
  RespProfile profile;
  RespProfile profileFull{"Alice", "mxc://x/a"};

  const Case cases[] = {
      {"relationships request", Bytes(rel),
       R"({"event_id":"$e","max_depth":2,"max_breadth":3,"limit":4,"depth_first":true,"recent_first":false,)"
       R"("include_parent":true,"include_children":false,"direction":"down","batch":"b","auto_join":true})",
       RoundTrip<MSC2836EventRelationshipsRequest>},
      {"spaces request", Bytes(spaces), R"({"limit":0,"batch":""})", RoundTrip<MSC2946SpacesRequest>},
      {"spaces request, full", Bytes(spacesFull),
       R"({"exclude_rooms":["!a"],"max_rooms_per_space":5,"limit":6,"batch":"x"})", RoundTrip<MSC2946SpacesRequest>},
      {"spaces room", Bytes(room), std::string(kEmptyRoom) + R"(,"num_refs":0})", RoundTrip<MSC2946Room>},
      {"spaces room, full", Bytes(roomFull), std::string(kFullRoom) + R"(,"num_refs":2,"room_type":"m.space"})",
       RoundTrip<MSC2946Room>},
      {"stripped event", Bytes(stripped),
       R"({"type":"m.space.child","state_key":"!c:x","content":{"via":["x"]},"sender":"@u:x","room_id":"!r:x"})",
       RoundTrip<MSC2946StrippedEvent>},
      {"stripped event, no content", Bytes(strippedBare),
       R"({"type":"","state_key":"","content":null,"sender":"","room_id":""})", RoundTrip<MSC2946StrippedEvent>},
      {"spaces answer", Bytes(answer),
       R"({"rooms":[)" + std::string(kEmptyRoom) + R"(,"num_refs":0}],"events":[],"next_batch":"n"})",
       RoundTrip<MSC2946SpacesResponse>},
      {"public room", Bytes(PublicRoom{}), std::string(kEmptyRoom) + "}", RoundTrip<PublicRoom>},
      {"public room, full", Bytes(FullRoom()), std::string(kFullRoom) + "}", RoundTrip<PublicRoom>},
      {"public rooms", Bytes(rooms), R"({"chunk":[]})", RoundTrip<RespPublicRooms>},
      {"public rooms, full", Bytes(roomsFull),
       R"({"chunk":[)" + std::string(kFullRoom) +
           R"(}],"next_batch":"n","prev_batch":"p","total_room_count_estimate":9})",
       RoundTrip<RespPublicRooms>},
      {"EDU", Bytes(edu), R"({"edu_type":"m.typing","origin":"a.example"})", RoundTrip<EDU>},
      {"EDU, full", Bytes(eduFull),
       R"({"edu_type":"m.typing","origin":"a.example","destination":"b.example","content":{"typing":true}})",
       RoundTrip<EDU>},
      {"state IDs", Bytes(stateIDs), R"({"pdu_ids":["$s"],"auth_chain_ids":[]})", RoundTrip<RespStateIDs>},
      {"missing events", Bytes(missing),
       R"({"limit":10,"min_depth":2,"earliest_events":["$e"],"latest_events":["$l1","$l2"]})",
       RoundTrip<MissingEvents>},
      {"directory", Bytes(directory), R"({"room_id":"!r:x","servers":["x","y"]})", RoundTrip<RespDirectory>},
      {"profile", Bytes(profile), "{}", RoundTrip<RespProfile>},
      {"profile, full", Bytes(profileFull), R"({"displayname":"Alice","avatar_url":"mxc://x/a"})",
       RoundTrip<RespProfile>},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, c.want) << c.name;
    // Reads the expected text, not c.bytes, so the reader is checked against the fixed form even
    // when the writer's line above fails.
    EXPECT_EQ(c.roundTrip(c.want), c.want) << c.name;
  }
}

// Messages are compared in full here, so rewording one in the readers breaks these checks. The
// table tests further down look for a part of the message instead.
TEST(RecordFormsTest, ReadingFailures) {
  // The text is valid JSON of the wrong kind, and the message names the record rather than a key.
  auto notObject = MSC2946SpacesRequest::FromJSON(boost::json::parse("[]"));
  ASSERT_FALSE(notObject.ok());
  EXPECT_EQ(notObject.error().Message(), "hollowmere: a spaces request must be a JSON object");

  // A string in place of a number is refused, not converted; the message quotes the key.
  auto wrongType = MSC2836EventRelationshipsRequest::FromJSON(boost::json::parse(R"({"limit":"x"})"));
  ASSERT_FALSE(wrongType.ok());
  EXPECT_EQ(wrongType.error().Message(), R"(json: "limit" must be an integer)");

  // Other servers may write a whole number as a float.
  auto floatLimit = MSC2836EventRelationshipsRequest::FromJSON(boost::json::parse(R"({"limit":4.0})"));
  // 4.0 parses as a floating-point value and must still be accepted as 4, which the filters' own
  // ReadInt would refuse.
  ASSERT_TRUE(floatLimit.ok());
  EXPECT_EQ(floatLimit->Limit, 4);

  // As other servers' lists always were: every entry a string.
  auto nullID = RespStateIDs::FromJSON(boost::json::parse(R"({"pdu_ids":["$a",null]})"));
  // A null entry fails the whole list; it is neither skipped nor turned into an empty string.
  ASSERT_FALSE(nullID.ok());
  EXPECT_EQ(nullID.error().Message(), R"(json: "pdu_ids" must be a list of strings)");

  // An object in place of the list is an error, not an empty chunk.
  auto badRooms = RespPublicRooms::FromJSON(boost::json::parse(R"({"chunk":{}})"));
  ASSERT_FALSE(badRooms.ok());
  EXPECT_EQ(badRooms.error().Message(), R"(json: "chunk" must be a list)");
}

// Reads text and writes what was read; a refusal is "error: " and the
// message.
template <class T>
std::string ReadBack(const std::string& text) {
  auto r = T::FromJSON(boost::json::parse(text));
  // The "error: " prefix is what ExpectReads looks for to tell a refusal from written bytes.
  if (!r.ok()) return "error: " + r.error().Message();
  return Bytes(*r);
}

// An input and its outcome. Since the outcome is the text written after reading, one string shows
// defaults filled in, unknown keys dropped and key order settled.
struct ReadCase {
  std::string text;
  // The bytes written after reading, or "error:" and a part of the message.
  std::string want;
};

// Runs one reader over its cases. The record name and the input go into the failure message,
// because many cases share these few checks.
void ExpectReads(const char* record, const std::function<std::string(const std::string&)>& read,
                 const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    std::string got = read(c.text);
    // rfind with position 0 can match just at the start, so this asks whether want begins with
    // "error:".
    if (c.want.rfind("error:", 0) == 0) {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << record << " " << c.text << " read as " << got;
      // Drops the six characters of "error:" and looks for the rest anywhere in the message. For
      // "error:signatures" that is "signatures"; for a bare "error:" nothing is left, which is
      // found in any text, so such a case checks the refusal but not its wording.
      EXPECT_NE(got.find(c.want.substr(6)), std::string::npos) << record << " " << c.text << ": " << got;
    } else {
      // A case that should read is compared byte for byte, including the order of keys.
      EXPECT_EQ(got, c.want) << record << " " << c.text;
    }
  }
}

// Filled by position: user ID, device ID, algorithms, keys, then signatures by signer and key ID.
// kFullDeviceKeys is its written form, so the two must change together.
RespUserDeviceKeys FullDeviceKeys() {
  return {"@a:x", "D", {"m.olm.v1", "m.megolm.v1"}, {{"ed25519:D", "k"}}, {{"@a:x", {{"ed25519:D", "s"}}}}};
}

// Lacks the last brace, so that DeviceKeys can add its unsigned key before closing. Tests of the
// plain record append "}".
constexpr const char* kFullDeviceKeys =
    R"({"user_id":"@a:x","device_id":"D","algorithms":["m.olm.v1","m.megolm.v1"],"keys":{"ed25519:D":"k"},)"
    R"("signatures":{"@a:x":{"ed25519:D":"s"}})";
// Also open at the end. Unlike the optional keys of a room, the empty list and the two empty maps
// are written out.
constexpr const char* kEmptyDeviceKeys = R"({"user_id":"","device_id":"","algorithms":[],"keys":{},"signatures":{})";

// Covers writing for the device records. What matters is the form of emptiness, which differs by
// field: "", 0, [], {} or null, as the expected texts spell out.
TEST(RecordFormsTest, DeviceRecordBytes) {
  DeviceKeys withUnsigned;
  // Fills the inherited part; the unsigned object is the one key that DeviceKeys adds in the
  // bytes.
  static_cast<RespUserDeviceKeys&>(withUnsigned) = FullDeviceKeys();
  withUnsigned.Unsigned = boost::json::object{{"device_display_name", "Phone"}};
  // With nothing set, unsigned is written as null instead of being left out.
  DeviceKeys bare;
  RespUserDevice device{"D", "Phone", FullDeviceKeys()};
  // The second device is a default one, which shows that an empty device still writes its nested
  // keys object in full.
  RespUserDevices devices{"@a:x", 7, {device, RespUserDevice{}}};
  RespQueryKeys query;
  query.DeviceKeys["@a:x"]["D"] = withUnsigned;
  // Indexing the map is enough to insert a user with no devices, and that user must be written as
  // "@b:x":{}.
  query.DeviceKeys["@b:x"];
  RespClaimKeys claim;
  // One-time keys are held as JSON text, so this one is written as an object.
  claim.OneTimeKeys["@a:x"]["D"]["signed_curve25519:A"] = R"({"key":"k"})";
  // Empty text becomes null. This key is inserted second but expected first, since the names come
  // out in sorted order.
  claim.OneTimeKeys["@a:x"]["D"]["curve25519:B"] = "";
  // A device entry without keys is written as "E":{}.
  claim.OneTimeKeys["@a:x"]["E"];
  // Two recipients' contents under one user: the first is valid JSON and is written as an object,
  // while "not json" cannot be parsed and becomes null without failing the write.
  ToDeviceMessage toDevice{"@a:x", "m.room_key", "m1", {{"@b:x", {{"*", R"({"a":1})"}, {"E", "not json"}}}}};
  // The previous IDs are an optional list, and three states are checked: [3,4] here, present but
  // empty as [] in the next value, and unset as null in a default event.
  DeviceListUpdateEvent update{"@a:x", "D", "Phone", 5, std::vector<int64_t>{3, 4}, true, R"({"k":1})"};
  DeviceListUpdateEvent updateNoPrev{"@a:x", "D", "", 1, std::vector<int64_t>{}, false, ""};
  SendToDeviceEvent send{"@a:x", "m.room_key", R"({"a":[1,2]})"};

  const std::pair<std::string, std::string> cases[] = {
      {Bytes(FullDeviceKeys()), std::string(kFullDeviceKeys) + "}"},
      {Bytes(RespUserDeviceKeys{}), std::string(kEmptyDeviceKeys) + "}"},
      {Bytes(withUnsigned), std::string(kFullDeviceKeys) + R"(,"unsigned":{"device_display_name":"Phone"}})"},
      {Bytes(bare), std::string(kEmptyDeviceKeys) + R"(,"unsigned":null})"},
      {Bytes(device),
       R"({"device_id":"D","device_display_name":"Phone","keys":)" + std::string(kFullDeviceKeys) + "}}"},
      {Bytes(RespUserDevice{}),
       R"({"device_id":"","device_display_name":"","keys":)" + std::string(kEmptyDeviceKeys) + "}}"},
      {Bytes(devices),
       R"({"user_id":"@a:x","stream_id":7,"devices":[{"device_id":"D","device_display_name":"Phone","keys":)" +
           std::string(kFullDeviceKeys) + R"(}},{"device_id":"","device_display_name":"","keys":)" + kEmptyDeviceKeys +
           "}}]}"},
      {Bytes(RespUserDevices{}), R"({"user_id":"","stream_id":0,"devices":[]})"},
      {Bytes(query), R"({"device_keys":{"@a:x":{"D":)" + std::string(kFullDeviceKeys) +
                         R"(,"unsigned":{"device_display_name":"Phone"}}},"@b:x":{}}})"},
      {Bytes(RespQueryKeys{}), R"({"device_keys":{}})"},
      {Bytes(claim),
       R"({"one_time_keys":{"@a:x":{"D":{"curve25519:B":null,"signed_curve25519:A":{"key":"k"}},"E":{}}}})"},
      {Bytes(RespClaimKeys{}), R"({"one_time_keys":{}})"},
      {Bytes(toDevice),
       R"({"sender":"@a:x","type":"m.room_key","message_id":"m1","messages":{"@b:x":{"*":{"a":1},"E":null}}})"},
      {Bytes(ToDeviceMessage{}), R"({"sender":"","type":"","message_id":"","messages":{}})"},
      {Bytes(update),
       R"({"user_id":"@a:x","device_id":"D","device_display_name":"Phone","stream_id":5,"prev_id":[3,4],)"
       R"("deleted":true,"keys":{"k":1}})"},
      {Bytes(updateNoPrev),
       R"({"user_id":"@a:x","device_id":"D","device_display_name":"","stream_id":1,"prev_id":[],"deleted":false,"keys":null})"},
      {Bytes(DeviceListUpdateEvent{}),
       R"({"user_id":"","device_id":"","device_display_name":"","stream_id":0,"prev_id":null,"deleted":false,"keys":null})"},
      {Bytes(send), R"({"sender":"@a:x","type":"m.room_key","content":{"a":[1,2]}})"},
      {Bytes(SendToDeviceEvent{}), R"({"sender":"","type":"","content":null})"},
  };
  // Both strings are built beforehand, so the loop just compares them; the text itself identifies
  // a failing record.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Reading is checked through ReadBack, so an accepted input is judged by what is written again.
// Refusals are matched on a part of the message, or on the refusal alone where the case is a bare
// "error:".
TEST(RecordFormsTest, DeviceRecordReading) {
  const std::string emptyKeys = std::string(kEmptyDeviceKeys) + "}";
  // A null or missing key at the top level reads as empty, and the unknown key "other" disappears.
  // Null deeper down is different: as an algorithm or as a signer's value it is refused.
  ExpectReads("device keys", ReadBack<RespUserDeviceKeys>,
              {
                  {"[]", "error:device keys object must be a JSON object"},
                  {std::string(kFullDeviceKeys) + "}", std::string(kFullDeviceKeys) + "}"},
                  {"{}", emptyKeys},
                  {R"({"other":1,"user_id":null,"algorithms":null,"keys":null,"signatures":null})", emptyKeys},
                  {R"({"user_id":1})", R"(error:"user_id" must be a string)"},
                  {R"({"algorithms":"m.olm.v1"})", R"(error:"algorithms" must be a list of strings)"},
                  {R"({"algorithms":["a",null]})", R"(error:"algorithms" must be a list of strings)"},
                  {R"({"keys":{"k":1}})", R"(error:"keys" must be an object of strings)"},
                  {R"({"signatures":{"@a:x":"s"}})", "error:signatures"},
                  {R"({"signatures":{"@a:x":null}})", "error:signatures"},
                  {R"({"signatures":{"@a:x":{"k":1}}})", "error:signatures"},
                  // A signer without signatures is dropped.
                  {R"({"signatures":{"@a:x":{},"@b:x":{"k":"s"}}})",
                   R"({"user_id":"","device_id":"","algorithms":[],"keys":{},"signatures":{"@b:x":{"k":"s"}}})"},
              });
  // The record adds unsigned, which may be missing, null or an object. In the last case two keys
  // are wrong and device_id is the one reported, so the inherited fields have to be read before
  // unsigned.
  ExpectReads("query device keys", ReadBack<DeviceKeys>,
              {
                  {"[]", "error:device keys object must be a JSON object"},
                  {"{}", std::string(kEmptyDeviceKeys) + R"(,"unsigned":null})"},
                  {R"({"unsigned":null})", std::string(kEmptyDeviceKeys) + R"(,"unsigned":null})"},
                  {R"({"unsigned":{"a":[]}})", std::string(kEmptyDeviceKeys) + R"(,"unsigned":{"a":[]}})"},
                  {R"({"unsigned":5})", R"(error:"unsigned" must be an object)"},
                  {R"({"device_id":5,"unsigned":5})", R"(error:"device_id" must be a string)"},
              });
  // Null keys give an empty nested object, but other values go to the reader of the device keys.
  // That is why {"keys":5} fails with the message of the nested record.
  ExpectReads("device", ReadBack<RespUserDevice>,
              {
                  {"5", "error:a device must be a JSON object"},
                  {R"({"keys":null})", R"({"device_id":"","device_display_name":"","keys":)" + emptyKeys + "}"},
                  {R"({"keys":5})", "error:device keys object must be a JSON object"},
                  {R"({"keys":{"user_id":5}})", R"(error:"user_id" must be a string)"},
                  {R"({"device_display_name":false})", R"(error:"device_display_name" must be a string)"},
              });
  // A whole number written as 2.0 reads as 2, while 2.5 and "2" are refused. Null may stand for
  // the list but not for a device in it.
  ExpectReads("device list", ReadBack<RespUserDevices>,
              {
                  {"null", "error:a device list must be a JSON object"},
                  {R"({"stream_id":2.0,"devices":null})", R"({"user_id":"","stream_id":2,"devices":[]})"},
                  {R"({"stream_id":"2"})", R"(error:"stream_id" must be an integer)"},
                  {R"({"stream_id":2.5})", R"(error:"stream_id" must be an integer)"},
                  {R"({"devices":{}})", R"(error:"devices" must be a list)"},
                  {R"({"devices":[null]})", "error:"},
                  {R"({"devices":[5]})", "error:a device must be a JSON object"},
              });
  // A user with an empty object is kept here, so {"@a:x":{}} comes back unchanged, while null or a
  // list in its place is refused. An error inside one device's keys fails the whole answer.
  ExpectReads("key query answer", ReadBack<RespQueryKeys>,
              {
                  {"[]", "error:a key query answer must be a JSON object"},
                  {"{}", R"({"device_keys":{}})"},
                  {R"({"device_keys":null})", R"({"device_keys":{}})"},
                  {R"({"device_keys":{"@a:x":{}}})", R"({"device_keys":{"@a:x":{}}})"},
                  {R"({"device_keys":[]})", R"(error:"device_keys" must be an object)"},
                  {R"({"device_keys":{"@a:x":null}})", "error:device_keys"},
                  {R"({"device_keys":{"@a:x":[]}})", "error:device_keys"},
                  {R"({"device_keys":{"@a:x":{"D":null}}})", "error:"},
                  {R"({"device_keys":{"@a:x":{"D":{"unsigned":1}}}})", R"(error:"unsigned" must be an object)"},
              });
  // The value of a single key is free-form: null, a string and an object come back as they were.
  // The levels above it are strict, so a device must hold an object.
  ExpectReads("key claim answer", ReadBack<RespClaimKeys>,
              {
                  {"[]", "error:a key claim answer must be a JSON object"},
                  {R"({"one_time_keys":null})", R"({"one_time_keys":{}})"},
                  {R"({"one_time_keys":{"@a:x":{"D":{"k":null,"l":"s","m":{"key":"k"}}}}})",
                   R"({"one_time_keys":{"@a:x":{"D":{"k":null,"l":"s","m":{"key":"k"}}}}})"},
                  {R"({"one_time_keys":5})", R"(error:"one_time_keys" must be an object)"},
                  {R"({"one_time_keys":{"@a:x":null}})", "error:one_time_keys"},
                  // A user without devices is dropped, a device without keys is kept.
                  {R"({"one_time_keys":{"@a:x":{},"@b:x":{"D":{}}}})", R"({"one_time_keys":{"@b:x":{"D":{}}}})"},
                  {R"({"one_time_keys":{"@a:x":{"D":null}}})", "error:"},
                  {R"({"one_time_keys":{"@a:x":{"D":"k"}}})", "error:"},
              });
  // Message content may be null or a list, since it is carried through as given, but the value for
  // a user must be an object of devices.
  ExpectReads("to-device message", ReadBack<ToDeviceMessage>,
              {
                  {"[]", "error:a to-device message must be a JSON object"},
                  {R"({"messages":{"@b:x":{"*":null,"D":[1]}}})",
                   R"({"sender":"","type":"","message_id":"","messages":{"@b:x":{"*":null,"D":[1]}}})"},
                  {R"({"message_id":7})", R"(error:"message_id" must be a string)"},
                  {R"({"messages":[]})", R"(error:"messages" must be an object)"},
                  {R"({"messages":{"@b:x":null}})", "error:messages"},
                  {R"({"messages":{"@b:x":"x"}})", "error:messages"},
              });
  // The expected bytes of an update with nothing set, shared by the empty input and the one whose
  // keys are null.
  const std::string emptyUpdate =
      R"({"user_id":"","device_id":"","device_display_name":"","stream_id":0,"prev_id":null,"deleted":false,"keys":null})";
  // A null prev_id stays null and [] stays [], so a reader change that merges the two would fail
  // here. keys accepts a plain string, whereas deleted takes a boolean or null and the entries of
  // prev_id must be integers.
  ExpectReads(
      "device list update", ReadBack<DeviceListUpdateEvent>,
      {
          {"[]", "error:a device list update must be a JSON object"},
          {"{}", emptyUpdate},
          {R"({"prev_id":null,"keys":null,"deleted":null})", emptyUpdate},
          {R"({"prev_id":[],"keys":"k"})",
           R"({"user_id":"","device_id":"","device_display_name":"","stream_id":0,"prev_id":[],"deleted":false,"keys":"k"})"},
          {R"({"prev_id":[1,2]})",
           R"({"user_id":"","device_id":"","device_display_name":"","stream_id":0,"prev_id":[1,2],"deleted":false,"keys":null})"},
          {R"({"prev_id":5})", R"(error:"prev_id" must be a list)"},
          {R"({"prev_id":[1,"2"]})", R"(error:"prev_id")"},
          {R"({"prev_id":[null]})", R"(error:"prev_id")"},
          {R"({"deleted":"yes"})", R"(error:"deleted" must be a boolean)"},
      });
  // Content is kept as it came, null or a bare string included; the object under "other" is
  // dropped because the record has no field for it.
  ExpectReads("send-to-device message", ReadBack<SendToDeviceEvent>,
              {
                  {"[]", "error:a send-to-device message must be a JSON object"},
                  {R"({"content":null})", R"({"sender":"","type":"","content":null})"},
                  {R"({"content":"s","other":{}})", R"({"sender":"","type":"","content":"s"})"},
                  {R"({"type":1})", R"(error:"type" must be a string)"},
              });
}

// The PDUs are JSON texts and the EDUs are records, so they take different paths into the bytes.
// The text "not json" becomes null in its place in the list, which keeps the other entries where
// they are.
TEST(RecordFormsTest, TransactionAndSendBytes) {
  Transaction full{"t1",
                   "a.example",
                   "b.example",
                   5,
                   {"p1"},
                   {R"({"type":"x"})", "not json"},
                   {EDU{"m.typing", "a.example", "", R"({"typing":true})"}}};
  RespSend send;
  // Indexing inserts an event with no error, written as {}. The error key appears for "$b" alone,
  // because its error is not empty.
  send.PDUs["$a"];
  send.PDUs["$b"].Error = "bad";
  // An empty transaction leaves out previous_ids and edus but keeps "pdus":[], so the lists do not
  // share one rule for being empty.
  const std::pair<std::string, std::string> cases[] = {
      {Bytes(full), R"({"transaction_id":"t1","origin":"a.example","destination":"b.example","origin_server_ts":5,)"
                    R"("previous_ids":["p1"],"pdus":[{"type":"x"},null],)"
                    R"("edus":[{"edu_type":"m.typing","origin":"a.example","content":{"typing":true}}]})"},
      {Bytes(Transaction{}), R"({"transaction_id":"","origin":"","destination":"","origin_server_ts":0,"pdus":[]})"},
      {Bytes(send), R"({"pdus":{"$a":{},"$b":{"error":"bad"}}})"},
      {Bytes(RespSend{}), R"({"pdus":{}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(RecordFormsTest, TransactionAndSendReading) {
  // The bytes of a transaction with nothing set, expected both for {} and for an input of nulls
  // and an unknown key.
  const std::string empty = R"({"transaction_id":"","origin":"","destination":"","origin_server_ts":0,"pdus":[]})";
  // A PDU is written back without its extra spaces but with its keys as they came: {"b":1, "a":2}
  // becomes {"b":1,"a":2}, not sorted. Entries that are null or a string are refused, and an empty
  // edus list is read and then left out of the bytes.
  ExpectReads("transaction", ReadBack<Transaction>,
              {
                  {"[]", "error:a transaction must be a JSON object"},
                  {"{}", empty},
                  {R"({"transaction_id":null,"previous_ids":null,"pdus":null,"edus":null,"x":1})", empty},
                  {R"({"origin_server_ts":5.0,"pdus":[{"b":1, "a":2}],"edus":[]})",
                   R"({"transaction_id":"","origin":"","destination":"","origin_server_ts":5,"pdus":[{"b":1,"a":2}]})"},
                  {R"({"transaction_id":1})", R"(error:"transaction_id" must be a string)"},
                  {R"({"origin_server_ts":"5"})", R"(error:"origin_server_ts" must be an integer)"},
                  {R"({"previous_ids":[1]})", R"(error:"previous_ids" must be a list of strings)"},
                  {R"({"pdus":{}})", R"(error:"pdus" must be a list)"},
                  {R"({"pdus":[null]})", "error:"},
                  {R"({"pdus":["x"]})", "error:"},
                  {R"({"edus":{}})", R"(error:"edus" must be a list)"},
                  {R"({"edus":[null]})", "error:"},
                  {R"({"edus":[{"edu_type":1}]})", R"(error:"edu_type" must be a string)"},
              });
  // The tolerance stops at the result itself: once it is an object, its error must be a string, so
  // {"error":5} is refused while a bare 5 is not.
  ExpectReads("send answer", ReadBack<RespSend>,
              {
                  {"[]", "error:a send answer must be a JSON object"},
                  {R"({"pdus":null})", R"({"pdus":{}})"},
                  // Another server's result that is not an object is an event without an error.
                  {R"({"pdus":{"$a":null,"$b":{"error":"bad","x":1},"$c":5}})",
                   R"({"pdus":{"$a":{},"$b":{"error":"bad"},"$c":{}}})"},
                  {R"({"pdus":[]})", R"(error:"pdus" must be an object)"},
                  {R"({"pdus":{"$a":{"error":5}}})", R"(error:"error" must be a string)"},
              });
}

// The text of an event as written in an answer.
std::string EventText(const Event& ev) { return boost::json::serialize(boost::json::parse(ev.JSON())); }

// Real events for the answers below. The order of the members matters, since they are initialized
// as declared: the room needs the key, and the two texts need the room.
struct EventsWorld {
  // The key pair is generated anew for each world, so expected texts are taken from the room's
  // events instead of being written as literals.
  testing::TestServerKey key{"forms.example"};
  testing::TestRoom room = testing::BuildTestRoom(key, 0);
  // The text has been parsed and serialized again, which gives it the same spacing as the bytes it
  // is compared with.
  std::string create = EventText(room.Create);
  std::string power = EventText(room.PowerLevels);
};

// Checks the wrapping around events: key names, order and what stands for a missing event. The
// text of the events and of the builder comes from their own output, so their form is not what is
// tested here.
TEST(RecordFormsTest, EventAnswerBytes) {
  EventsWorld w;
  // References into w, which has to live to the end of the test.
  const Event& c = w.room.Create;
  const Event& p = w.room.PowerLevels;
  EventBuilder builder;
  builder.Sender = "@a:x";
  builder.RoomID = "!r:x";
  builder.Type = "m.room.member";
  builder.StateKey = "@a:x";
  builder.Depth = 3;
  // Taken from the same builder that the make_join and make_leave answers hold, so those rows
  // depend just on the keys around it.
  const std::string builderText = boost::json::serialize(builder.ToJSON());
  // Only the type is set; the expected text shows the rest as empty strings and the content as {},
  // not null.
  InviteV2StrippedState stripped;
  stripped.Type = "m.room.name";
  MSC2836EventRelationshipsResponse rel;
  rel.Events = {c, p};
  rel.NextBatch = "n";
  rel.Limited = true;
  rel.AuthChain = {c};

  // An empty Event is written as null, in a list as well as under a key. The room version is
  // handled in three ways: RespSendJoin does not write the "6" it holds, the make_join and
  // make_leave answers write it unless it is empty, and RespPeek and InviteV2Request write it even
  // when empty.
  const std::pair<std::string, std::string> cases[] = {
      {Bytes(RespState{{c, Event()}, {p}}), R"({"pdus":[)" + w.create + R"(,null],"auth_chain":[)" + w.power + "]}"},
      {Bytes(RespState{}), R"({"pdus":[],"auth_chain":[]})"},
      {Bytes(RespSendJoin{{c}, {p}, "x.example", "6"}),
       R"({"state":[)" + w.create + R"(],"auth_chain":[)" + w.power + R"(],"origin":"x.example"})"},
      {Bytes(RespSendJoin{}), R"({"state":[],"auth_chain":[],"origin":""})"},
      {Bytes(RespEventAuth{{c, p}}), R"({"auth_chain":[)" + w.create + "," + w.power + "]}"},
      {Bytes(RespEventAuth{}), R"({"auth_chain":[]})"},
      {Bytes(RespMissingEvents{{p}}), R"({"events":[)" + w.power + "]}"},
      {Bytes(RespMissingEvents{}), R"({"events":[]})"},
      {Bytes(RespMakeJoin{builder, "6"}), R"({"event":)" + builderText + R"(,"room_version":"6"})"},
      {Bytes(RespMakeJoin{builder, ""}), R"({"event":)" + builderText + "}"},
      {Bytes(RespMakeLeave{builder, "5"}), R"({"event":)" + builderText + R"(,"room_version":"5"})"},
      {Bytes(RespInvite{c}), R"([200,{"event":)" + w.create + "}]"},
      {Bytes(RespInvite{}), R"([200,{"event":null}])"},
      {Bytes(RespInviteV2{c}), R"({"event":)" + w.create + "}"},
      {Bytes(RespInviteV2{}), R"({"event":null})"},
      {Bytes(InviteV2Request{"6", {stripped}, c}),
       R"({"room_version":"6","invite_room_state":[{"content":{},"state_key":"","type":"m.room.name","sender":""}],)"
       R"("event":)" +
           w.create + "}"},
      {Bytes(InviteV2Request{}), R"({"room_version":"","invite_room_state":[],"event":null})"},
      {Bytes(RespPeek{30000, {c}, {p}, "6", p}), R"({"renewal_interval":30000,"state":[)" + w.create +
                                                     R"(],"auth_chain":[)" + w.power +
                                                     R"(],"room_version":"6","latest_event":)" + w.power + "}"},
      {Bytes(RespPeek{}), R"({"renewal_interval":0,"state":[],"auth_chain":[],"room_version":"","latest_event":null})"},
      {Bytes(rel), R"({"events":[)" + w.create + "," + w.power + R"(],"next_batch":"n","limited":true,"auth_chain":[)" +
                       w.create + "]}"},
      {Bytes(MSC2836EventRelationshipsResponse{}), R"({"events":[],"next_batch":"","limited":false,"auth_chain":[]})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Makes a reader for records whose FromJSON has to be told the room version, because their text
// does not carry it. The result has the same signature as ReadBack, so ExpectReads takes either.
template <class T>
std::function<std::string(const std::string&)> ReadForVersion(const RoomVersion& version) {
  // Captures the version by copy, so the returned function does not depend on how long the
  // argument lives.
  return [version](const std::string& text) {
    auto r = T::FromJSON(boost::json::parse(text), version);
    if (!r.ok()) return "error: " + r.error().Message();
    return Bytes(*r);
  };
}

// Covers reading answers that hold events. A bad event must fail the whole answer, with the key it
// was found under in the message, so that a caller does not go on with part of a list.
TEST(RecordFormsTest, EventAnswerReading) {
  EventsWorld w;
  const std::string& c = w.create;
  const std::string& p = w.power;
  // An event of another room version's form does not parse as one of version 6.
  const std::string badEvent = R"({"type":"m.room.create"})";
  // The lists may be missing or null and then read as empty. A null entry is refused, though an
  // empty Event in a list is written as null.
  ExpectReads("state answer", ReadForVersion<RespState>("6"),
              {
                  {"[]", "error:a state answer must be a JSON object"},
                  {"{}", R"({"pdus":[],"auth_chain":[]})"},
                  {R"({"pdus":null,"auth_chain":null,"x":1})", R"({"pdus":[],"auth_chain":[]})"},
                  {R"({"pdus":[)" + c + R"(],"auth_chain":[)" + p + "]}",
                   R"({"pdus":[)" + c + R"(],"auth_chain":[)" + p + "]}"},
                  {R"({"pdus":{}})", R"(error:"pdus" must be a list)"},
                  {R"({"auth_chain":[)" + badEvent + "]}", R"(error:"auth_chain")"},
                  {R"({"pdus":[null]})", R"(error:"pdus")"},
              });
  // Where both origin and state are wrong, origin is the one reported: it is read before the
  // events are parsed.
  ExpectReads("send_join answer", ReadForVersion<RespSendJoin>("6"),
              {
                  {"5", "error:a send_join answer must be a JSON object"},
                  {R"({"origin":null})", R"({"state":[],"auth_chain":[],"origin":""})"},
                  {R"({"state":[)" + c + R"(],"auth_chain":[],"origin":"o"})",
                   R"({"state":[)" + c + R"(],"auth_chain":[],"origin":"o"})"},
                  {R"({"origin":1})", R"(error:"origin" must be a string)"},
                  {R"({"origin":1,"state":5})", R"(error:"origin" must be a string)"},
                  {R"({"state":[)" + badEvent + "]}", R"(error:"state")"},
                  {R"({"auth_chain":"x"})", R"(error:"auth_chain" must be a list)"},
              });
  // The smallest of the event answers, with one list; a missing list gives [] and a bad event is
  // reported under auth_chain.
  ExpectReads("event auth answer", ReadForVersion<RespEventAuth>("6"),
              {
                  {"[]", "error:an event auth answer must be a JSON object"},
                  {"{}", R"({"auth_chain":[]})"},
                  {R"({"auth_chain":[)" + p + "]}", R"({"auth_chain":[)" + p + "]}"},
                  {R"({"auth_chain":[)" + badEvent + "]}", R"(error:"auth_chain")"},
              });
  // In the last case a good event comes before the bad one, and the answer is still refused rather
  // than cut short.
  ExpectReads("missing events answer", ReadForVersion<RespMissingEvents>("6"),
              {
                  {"[]", "error:a missing events answer must be a JSON object"},
                  {R"({"events":null})", R"({"events":[]})"},
                  {R"({"events":[)" + c + "," + p + "]}", R"({"events":[)" + c + "," + p + "]}"},
                  {R"({"events":[)" + c + "," + badEvent + "]}", R"(error:"events")"},
              });
  // The event is required here: a missing key and a null give the same message, although a default
  // RespInviteV2 writes null.
  ExpectReads("invite v2 answer", ReadForVersion<RespInviteV2>("6"),
              {
                  {"[]", "error:a v2 invite answer must be a JSON object"},
                  {"{}", R"(error:"event" is missing)"},
                  {R"({"event":null})", R"(error:"event" is missing)"},
                  {R"({"event":)" + c + "}", R"({"event":)" + c + "}"},
                  {R"({"event":)" + badEvent + "}", R"(error:"event")"},
              });
  // The outer shape is checked first. An object, a one-element array and [200,5] get the message
  // about the shape, while [200,{}] passes that check and fails for want of an event.
  ExpectReads("invite v1 answer", ReadBack<RespInvite>,
              {
                  {"{}", "error:the v1 invite answer must be"},
                  {"[200]", "error:the v1 invite answer must be"},
                  {"[200,5]", "error:the v1 invite answer must be"},
                  {"[200,{}]", R"(error:"event" is missing)"},
                  {R"([200,{"event":)" + badEvent + "}]", R"(error:"event")"},
              });
  // This record carries its own room version, so ReadBack is enough, and the version must be
  // present as a string for the event to be read. A stripped state entry may lack keys: with just
  // type and content given, state_key and sender come back as "", and the four keys are written in
  // a fixed order.
  ExpectReads(
      "invite v2 request", ReadBack<InviteV2Request>,
      {
          {"[]", "error:a v2 invite request must be a JSON object"},
          {R"({"event":)" + c + "}", R"(error:no "room_version")"},
          {R"({"room_version":6,"event":)" + c + "}", R"(error:"room_version" must be a string)"},
          {R"({"room_version":"6"})", R"(error:no "event")"},
          {R"({"room_version":"6","invite_room_state":null,"event":)" + c + "}",
           R"({"room_version":"6","invite_room_state":[],"event":)" + c + "}"},
          {R"({"room_version":"6","invite_room_state":[{"type":"m.room.name","content":{"name":"N"}}],"event":)" + c +
               "}",
           R"({"room_version":"6","invite_room_state":[{"content":{"name":"N"},"state_key":"","type":"m.room.name","sender":""}],"event":)" +
               c + "}"},
          {R"({"room_version":"6","invite_room_state":{},"event":)" + c + "}",
           R"(error:"invite_room_state" must be a list)"},
          {R"({"room_version":"6","event":)" + badEvent + "}", R"(error:"event")"},
      });
  // The version comes from the text here too. latest_event may be missing or null, unlike the
  // event of an invite, and is then written as null. The case with a text interval has no
  // room_version, yet the message is about the interval, so that is read before the lack of a
  // version could matter.
  ExpectReads("peek answer", ReadBack<RespPeek>,
              {
                  {"[]", "error:a peek answer must be a JSON object"},
                  {R"({"room_version":"6"})",
                   R"({"renewal_interval":0,"state":[],"auth_chain":[],"room_version":"6","latest_event":null})"},
                  {R"({"renewal_interval":5,"room_version":"6","state":[)" + c + R"(],"latest_event":)" + p + "}",
                   R"({"renewal_interval":5,"state":[)" + c +
                       R"(],"auth_chain":[],"room_version":"6","latest_event":)" + p + "}"},
                  {R"({"room_version":"6","latest_event":null})",
                   R"({"renewal_interval":0,"state":[],"auth_chain":[],"room_version":"6","latest_event":null})"},
                  {R"({"renewal_interval":"5"})", R"(error:"renewal_interval" must be an integer)"},
                  {R"({"room_version":[]})", R"(error:"room_version" must be a string)"},
                  {R"({"room_version":"6","latest_event":)" + badEvent + "}", R"(error:"latest_event")"},
                  {R"({"room_version":"6","auth_chain":[)" + badEvent + "]}", R"(error:"auth_chain")"},
              });
  // As with send_join, the plain fields come first: with next_batch and events both wrong,
  // next_batch is reported.
  ExpectReads("relationships answer", ReadForVersion<MSC2836EventRelationshipsResponse>("6"),
              {
                  {"[]", "error:an event relationships answer must be a JSON object"},
                  {"{}", R"({"events":[],"next_batch":"","limited":false,"auth_chain":[]})"},
                  {R"({"events":[)" + c + R"(],"next_batch":"n","limited":true,"auth_chain":[)" + p + "]}",
                   R"({"events":[)" + c + R"(],"next_batch":"n","limited":true,"auth_chain":[)" + p + "]}"},
                  {R"({"limited":"yes"})", R"(error:"limited" must be a boolean)"},
                  {R"({"next_batch":1,"events":5})", R"(error:"next_batch" must be a string)"},
                  {R"({"events":[)" + badEvent + "]}", R"(error:"events")"},
              });
  // Even {} is refused for an unknown version, so the version has to be checked when there are no
  // events to parse.
  ExpectReads("relationships answer of an unknown version", ReadForVersion<MSC2836EventRelationshipsResponse>("zz"),
              {{"{}", "error:"}});
}

// Runs one table over the make_join and make_leave answers, which must treat their input alike.
// The expected messages are the parts common to both records.
TEST(RecordFormsTest, EventTemplateReading) {
  EventBuilder builder;
  builder.Sender = "@a:x";
  builder.Type = "m.room.member";
  // The builder's own output serves as the event, so a template that reads correctly must give
  // back the same text.
  const std::string b = boost::json::serialize(builder.ToJSON());
  for (const auto& read : {ReadBack<RespMakeJoin>, ReadBack<RespMakeLeave>}) {
    // The event is required and null does not count as one. The version is optional: null reads as
    // empty and is then left out of the bytes, but the number 6 is refused. An event of 5 gets as
    // far as the builder's reader, whose message comes through.
    ExpectReads("event template", read,
                {
                    {"[]", "error:must be a JSON object"},
                    {"{}", R"(error:has no "event")"},
                    {R"({"event":null,"room_version":"6"})", R"(error:has no "event")"},
                    {R"({"event":)" + b + R"(,"room_version":"6"})", R"({"event":)" + b + R"(,"room_version":"6"})"},
                    {R"({"event":)" + b + R"(,"room_version":null})", R"({"event":)" + b + "}"},
                    {R"({"event":)" + b + R"(,"room_version":6})", R"(error:"room_version" must be a string)"},
                    {R"({"event":5})", "error:event builder JSON is not an object"},
                });
  }
}

}  // namespace
}  // namespace hollowmere
