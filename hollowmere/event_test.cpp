/*
 * Builds events with one fixed key and time, sends them through parsing, redaction, hashing,
 * signing and header wrapping, and checks the outcome per room version. Many tests start from
 * MessageBuilder, change a field or two and call BuildOK; the parsing tests then edit the
 * resulting JSON and read it back. An Error tests true when it is set, so EXPECT_FALSE around a
 * call that returns one means the call worked. The helpers' values are shared, so a change to them
 * reaches expected strings and numbers far below. Signature requests go to FakeVerifier, which
 * records them for the test to inspect.
 */
#include "hollowmere/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "hollowmere/testvectors.h"
#include "internal/crypto.h"

namespace hollowmere {
namespace {

namespace crypto = korvalin::crypto;
namespace json = boost::json;
using testing::LoadVector;
using testing::Str;

// A fixed key so that events are reproducible.
const crypto::Ed25519KeyPair& Key() {
  // The seed is 32 bytes of value 7, the length Ed25519 asks for. The pair is made on the first
  // call and then reused, so signing and checking use the same key.
  static const crypto::Ed25519KeyPair k = *crypto::Ed25519FromSeed(std::string(32, '\x07'));
  return k;
}

const std::chrono::system_clock::time_point kTime{std::chrono::milliseconds(1'700'000'000'123LL)};

// Leaves the references null, the state key absent and "unsigned" empty, which the tests for
// missing values rely on. Depth 5 and "n":1 are also found and replaced as text in
// UntrustedParseTest; if they change, find returns npos and replace throws.
EventBuilder MessageBuilder() {
  EventBuilder b;
  b.Sender = "@alice:origin.test";
  b.RoomID = "!room:origin.test";
  b.Type = "m.room.message";
  b.Depth = 5;
  EXPECT_FALSE(b.SetContent(json::object{{"body", "hello"}, {"n", 1}}));
  return b;
}

// A failed build marks the test failed but does not stop it, since a function returning a value
// cannot use ASSERT. The caller then goes on with an empty Event.
Event BuildOK(const EventBuilder& b, const RoomVersion& v) {
  auto ev = b.Build(kTime, "origin.test", "ed25519:1", Key().private_key, v);
  EXPECT_TRUE(ev.ok()) << ev.error().Message();
  return ev.ok() ? *ev : Event();
}

// The format-2 ID our own reading of the rules gives: redact, drop
// signatures/unsigned, canonical JSON, SHA-256.
std::string ExpectedHash(const Event& ev) {
  // Redaction comes from RedactEventJSON, so this hash is independent only in the steps after it;
  // the RedactTest cases pin down the redaction itself.
  json::object red = *RedactEventJSON(ev.JSONObject(), ev.Version());
  red.erase("signatures");
  red.erase("unsigned");
  return crypto::SHA256(*EncodeCanonicalJSON(red, false));
}

TEST(EventIDTest, FormatsPerVersion) {
  EventBuilder b = MessageBuilder();
  Event v1 = BuildOK(b, "1");
  // The ID is matched by shape, not value: "$", 16 letters or digits, then the origin passed to
  // Build. In format 1 nothing in the ID can be recomputed from the event.
  EXPECT_TRUE(std::regex_match(v1.EventID(), std::regex(R"(\$[A-Za-z0-9]{16}:origin\.test)"))) << v1.EventID();
  EXPECT_EQ(v1.JSONObject().at("event_id"), json::value(v1.EventID()));
  EXPECT_EQ(v1.EventReference().EventSHA256, ExpectedHash(v1));
  // The ID was in place before the hash and the signature were made.
  auto received = NewEventFromUntrustedJSON(v1.JSON(), "1");
  ASSERT_TRUE(received.ok()) << received.error().Message();
  EXPECT_FALSE(received->Redacted());
  EXPECT_EQ(received->EventID(), v1.EventID());
  // The signature is made over the redacted form, so that is the text to verify. The content stays
  // covered because "hashes" survives redaction.
  EXPECT_FALSE(VerifyJSON("origin.test", "ed25519:1", Key().public_key, v1.Redact().JSON()));

  for (const char* v : {"3", "4", "5", "6", "7"}) {
    Event ev = BuildOK(b, v);
    std::string hash = ExpectedHash(ev);
    EXPECT_FALSE(ev.JSONObject().contains("event_id")) << v;
    // Version 3 writes the hash in the standard base64 alphabet and later ones in the URL one. The
    // two differ in two characters, "+" and "/" against "-" and "_", so a mix-up shows only for
    // hashes that contain them.
    std::string want =
        std::string(v) == "3" ? "$" + crypto::Base64EncodeUnpadded(hash) : "$" + crypto::Base64URLEncodeUnpadded(hash);
    EXPECT_EQ(ev.EventID(), want) << v;
    EXPECT_EQ(ev.EventReference().EventID, want);
    EXPECT_EQ(ev.EventReference().EventSHA256, hash);
  }
}

// In format 2 a reference's hash is the event ID decoded.
TEST(EventIDTest, PrevEventsDecodeHashFromID) {
  auto v = LoadVector("identifiers.json");
  const auto& ex = v.at("event_id_format_examples");
  struct Case {
    std::string version, id;
    // The encoder that matches the version's alphabet, used to turn the decoded hash back into the
    // ID.
    std::string (*encode)(std::string_view);
  };
  const Case cases[] = {{"3", Str(ex.at("v3")), crypto::Base64EncodeUnpadded},
                        {"3", Str(ex.at("v3_other")), crypto::Base64EncodeUnpadded},
                        {"4", Str(ex.at("v4_and_later")), crypto::Base64URLEncodeUnpadded}};
  for (const auto& c : cases) {
    EventBuilder b = MessageBuilder();
    b.PrevEvents = json::array{json::value(c.id)};
    Event ev = BuildOK(b, c.version);
    ASSERT_EQ(ev.PrevEvents().size(), 1u);
    EXPECT_EQ(ev.PrevEvents()[0].EventID, c.id);
    // AuthEvents and PrevEvents give an empty hash for an ID that does not decode, so the size
    // tells a real decode from that fallback. A SHA-256 hash is 32 bytes, or 43 characters of
    // unpadded base64.
    EXPECT_EQ(ev.PrevEvents()[0].EventSHA256.size(), 32u) << c.id;
    EXPECT_EQ("$" + c.encode(ev.PrevEvents()[0].EventSHA256), c.id);
  }
  // Format 1 IDs are opaque: they carry their hash beside them.
  std::string v1 = Str(ex.at("v1_v2"));
  EventBuilder b = MessageBuilder();
  // ToJSON gives the [ID, {"sha256": hash}] pair. A bare ID would make the format 1 build fail.
  b.PrevEvents = json::array{EventReference{v1, std::string(32, 'h')}.ToJSON()};
  Event ev = BuildOK(b, "1");
  EXPECT_EQ(ev.PrevEventIDs(), std::vector<std::string>{v1});
  EXPECT_EQ(ev.PrevEvents()[0].EventSHA256, std::string(32, 'h'));
}

TEST(TrustedParseTest, EventIDRules) {
  Event v1 = BuildOK(MessageBuilder(), "1");
  // Format 1: the JSON's own ID, the given one is not used.
  auto p1 = NewEventFromTrustedJSONWithEventID("$given:x", v1.JSON(), false, "1");
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(p1->EventID(), v1.EventID());
  // Format 1 without "event_id" does not fit the format.
  json::object noID = v1.JSONObject();
  noID.erase("event_id");
  EXPECT_FALSE(NewEventFromTrustedJSON(*EncodeCanonicalJSON(noID), false, "1").ok());

  Event v4 = BuildOK(MessageBuilder(), "4");
  // A format 2 event with a stray "event_id", to show that neither the ID nor the JSON of the
  // parsed event takes it up.
  json::object withID = v4.JSONObject();
  withID["event_id"] = "$stored";
  std::string text = *EncodeCanonicalJSON(withID);
  auto given = NewEventFromTrustedJSONWithEventID("$given", text, false, "4");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->EventID(), "$given");
  EXPECT_EQ(given->JSON(), v4.JSON());  // "event_id" removed
  // With no ID given, it is derived from the reference hash and comes out as v4's own, not
  // "$stored". The true is taken at its word: the text still has its full content, yet the event
  // reports itself as redacted.
  auto derived = NewEventFromTrustedJSONWithEventID("", text, true, "4");
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(derived->EventID(), v4.EventID());
  EXPECT_TRUE(derived->Redacted());
  EXPECT_FALSE(given->Redacted());

  auto bad = NewEventFromTrustedJSONWithEventID("", v4.JSON(), false, "8");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(korvalin::As<UnsupportedRoomVersionError>(bad.error()), nullptr);
  // Three misfits: a type that is not a string, a pair where format 2 wants a bare ID, and a bare
  // ID where format 1 wants a pair.
  EXPECT_FALSE(NewEventFromTrustedJSON(R"({"type":1})", false, "4").ok());
  EXPECT_FALSE(NewEventFromTrustedJSON(R"({"prev_events":[["$a",{}]]})", false, "4").ok());
  EXPECT_FALSE(NewEventFromTrustedJSON(R"({"event_id":"$e:x","prev_events":["$a"]})", false, "1").ok());
  // The hash half of a format-1 reference is not checked on receipt.
  auto odd = NewEventFromTrustedJSON(R"({"event_id":"$e:x","prev_events":[["$a:x",{"sha256":"!"}]]})", false, "2");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->PrevEventIDs(), std::vector<std::string>{"$a:x"});
  EXPECT_EQ(odd->PrevEvents()[0].EventSHA256, "");
  // Valid JSON, but an event has to be an object.
  EXPECT_FALSE(NewEventFromTrustedJSON("[]", false, "4").ok());
}

TEST(EventTest, Accessors) {
  EventBuilder b = MessageBuilder();
  b.Type = "m.room.member";
  b.StateKey = "@bob:other.test";
  ASSERT_FALSE(b.SetContent(json::object{{"membership", "invite"}}));
  // Two bare IDs, the form format 2 uses; the previous event below is given as a pair instead, and
  // both read back as plain IDs.
  b.AuthEvents = json::array{"$a", "$b"};
  // One reference: a list of one list (written so that no compiler takes the
  // outer braces for a copy of the inner list).
  b.PrevEvents = json::array{json::value(json::array{"$p", json::object{{"sha256", "AAAA"}}})};
  Event ev = BuildOK(b, "6");
  EXPECT_EQ(ev.RoomID(), "!room:origin.test");
  EXPECT_EQ(ev.Sender(), "@alice:origin.test");
  EXPECT_EQ(ev.StateKey(), std::optional<std::string>("@bob:other.test"));
  EXPECT_TRUE(ev.StateKeyEquals("@bob:other.test"));
  EXPECT_FALSE(ev.StateKeyEquals(""));
  EXPECT_EQ(ev.AuthEventIDs(), (std::vector<std::string>{"$a", "$b"}));
  EXPECT_EQ(ev.PrevEventIDs(), std::vector<std::string>{"$p"});
  EXPECT_EQ(ev.Depth(), 5);
  // The builder has no origin field; this is the server name handed to Build.
  EXPECT_EQ(ev.Origin(), "origin.test");
  EXPECT_EQ(ev.OriginServerTS(), 1'700'000'000'123ULL);
  EXPECT_EQ(ev.Content(), R"({"membership":"invite"})");
  EXPECT_EQ(ev.Unsigned(), "");
  EXPECT_EQ(*ev.Membership(), "invite");
  EXPECT_EQ(ev.Version(), RoomVersion("6"));
  // The content helpers look at the event's type first, so asking a member event for its history
  // visibility is an error, not an empty string.
  EXPECT_FALSE(ev.HistoryVisibility().ok());

  Event msg = BuildOK(MessageBuilder(), "6");
  EXPECT_FALSE(msg.StateKey().has_value());
  // An absent state key is not the same as an empty one. Treating them alike would turn plain
  // messages into state events.
  EXPECT_FALSE(msg.StateKeyEquals(""));
  EXPECT_FALSE(msg.Membership().ok());

  EventBuilder hv = MessageBuilder();
  hv.Type = "m.room.history_visibility";
  hv.StateKey = "";
  ASSERT_FALSE(hv.SetContent(json::object{{"history_visibility", "joined"}}));
  EXPECT_EQ(*BuildOK(hv, "4").HistoryVisibility(), "joined");
  // The content is still right, but this type counts only under the empty state key, so "x" is
  // enough to make the call fail.
  hv.StateKey = "x";
  EXPECT_FALSE(BuildOK(hv, "4").HistoryVisibility().ok());
}

TEST(RedactTest, PerVersion) {
  EventBuilder b = MessageBuilder();
  b.Type = "m.room.aliases";
  b.StateKey = "origin.test";
  ASSERT_FALSE(b.SetContent(json::object{{"aliases", json::array{"#a:origin.test"}}, {"other", 1}}));
  // "redacts" and "unsigned" are filled in so that their absence after redaction means something.
  b.Redacts = "$x";
  ASSERT_FALSE(b.SetUnsigned(json::object{{"age", 3}}));
  struct Case {
    const char* version;
    const char* content;
  };
  // The "aliases" key outlives redaction up to version 5 and is dropped from version 6 on; "other"
  // goes in all four. The cases sit on both sides of that change.
  const Case cases[] = {
      {"1", R"({"aliases":["#a:origin.test"]})"}, {"5", R"({"aliases":["#a:origin.test"]})"}, {"6", "{}"}, {"7", "{}"}};
  for (const auto& c : cases) {
    Event ev = BuildOK(b, c.version);
    Event red = ev.Redact();
    EXPECT_TRUE(red.Redacted());
    EXPECT_FALSE(ev.Redacted());
    EXPECT_EQ(red.Content(), c.content) << c.version;
    EXPECT_EQ(red.EventID(), ev.EventID());
    EXPECT_EQ(red.Redacts(), "");
    EXPECT_EQ(red.Unsigned(), "");
    EXPECT_FALSE(red.JSONObject().contains("redacts"));
    EXPECT_TRUE(red.JSONObject().contains("hashes"));
    EXPECT_TRUE(red.JSONObject().contains("signatures"));
    EXPECT_EQ(red.JSON(), *EncodeCanonicalJSON(red.JSONObject()));
    // Redacting twice gives back the same object, not an equal copy.
    EXPECT_TRUE(red.Redact().SameAs(red));
  }
}

TEST(RedactTest, ContentKeysKept) {
  struct Case {
    const char* type;
    const char* content;
    const char* kept;
  };
  // In the power levels case "invite" and "notifications" are the two keys that go. The kept
  // strings are compared with canonical JSON, so a new case must list its keys in sorted order
  // without spaces.
  const Case cases[] = {
      {"m.room.member", R"({"membership":"join","displayname":"A","third_party_invite":{}})",
       R"({"membership":"join"})"},
      {"m.room.create", R"({"creator":"@a:b","room_version":"4","m.federate":false})", R"({"creator":"@a:b"})"},
      {"m.room.join_rules", R"({"join_rule":"public","x":1})", R"({"join_rule":"public"})"},
      {"m.room.power_levels",
       R"({"ban":1,"events":{"a":1},"events_default":2,"invite":3,"kick":4,"notifications":{"room":5},"redact":6,"state_default":7,"users":{"@a:b":8},"users_default":9})",
       R"({"ban":1,"events":{"a":1},"events_default":2,"kick":4,"redact":6,"state_default":7,"users":{"@a:b":8},"users_default":9})"},
      {"m.room.history_visibility", R"({"history_visibility":"shared","y":2})", R"({"history_visibility":"shared"})"},
      {"m.room.topic", R"({"topic":"t"})", "{}"},
  };
  for (const auto& c : cases) {
    // The top level is filtered too: "prev_state" and "membership" stay under version 4 whatever
    // the type, while "unsigned" and the unknown "extra" go.
    json::object ev{{"type", c.type},
                    {"content", json::parse(c.content)},
                    {"unsigned", json::object{{"a", 1}}},
                    {"prev_state", json::array{}},
                    {"membership", "join"},
                    {"extra", 1}};
    auto red = RedactEventJSON(ev, "4");
    ASSERT_TRUE(red.ok());
    EXPECT_EQ(*EncodeCanonicalJSON(red->at("content")), c.kept) << c.type;
    EXPECT_FALSE(red->contains("unsigned"));
    EXPECT_FALSE(red->contains("extra"));
    EXPECT_TRUE(red->contains("prev_state"));
    EXPECT_TRUE(red->contains("membership"));
  }
}

TEST(UntrustedParseTest, Checks) {
  Event good = BuildOK(MessageBuilder(), "6");
  auto ok = NewEventFromUntrustedJSON(good.JSON(), "6");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_FALSE(ok->Redacted());
  EXPECT_EQ(ok->EventID(), good.EventID());

  // A content hash that does not match gives the redacted event.
  json::object tampered = good.JSONObject();
  // "hashes" still holds the hash of the old body, which is what makes the check fail.
  tampered["content"].as_object()["body"] = "changed";
  auto red = NewEventFromUntrustedJSON(*EncodeCanonicalJSON(tampered), "6");
  ASSERT_TRUE(red.ok());
  EXPECT_TRUE(red->Redacted());
  EXPECT_EQ(red->Content(), "{}");
  EXPECT_EQ(red->EventID(), good.EventID());  // the ID covers only the redacted form

  // A float where the version enforces canonical JSON.
  std::string withFloat = good.JSON();
  // The number is edited as text because building it through the encoder could fail before the
  // parser sees it. The 9 is the length of "depth":5 with its quotes.
  withFloat.replace(withFloat.find("\"depth\":5"), 9, "\"depth\":5.5");
  for (const char* v : {"6", "7"}) {
    auto bad = NewEventFromUntrustedJSON(withFloat, v);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(korvalin::As<BadJSONError>(bad.error()), nullptr);
    EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("hollowmere: bad JSON: "));
  }
  std::string bigInt = good.JSON();
  // This is 2 to the power 53, one above the largest integer canonical JSON allows,
  // 9007199254740991. It is the smallest value that must be refused.
  bigInt.replace(bigInt.find("\"n\":1"), 5, "\"n\":9007199254740992");
  EXPECT_NE(korvalin::As<BadJSONError>(NewEventFromUntrustedJSON(bigInt, "6").error()), nullptr);
  // Versions before 6 accept such numbers (the hash then fails, so the
  // event is redacted, not refused).
  Event v5 = BuildOK(MessageBuilder(), "5");
  std::string v5big = v5.JSON();
  v5big.replace(v5big.find("\"n\":1"), 5, "\"n\":9007199254740992");
  auto lax = NewEventFromUntrustedJSON(v5big, "5");
  ASSERT_TRUE(lax.ok()) << lax.error().Message();
  EXPECT_TRUE(lax->Redacted());

  // Cut-off JSON and a repeated key are refused even in version 4, which does accept the large
  // numbers above.
  EXPECT_NE(korvalin::As<BadJSONError>(NewEventFromUntrustedJSON("{", "4").error()), nullptr);
  EXPECT_NE(korvalin::As<BadJSONError>(NewEventFromUntrustedJSON(R"({"a":1,"a":1})", "4").error()), nullptr);

  // A negative depth is an invalid event; zero (the create event's) is not.
  for (const auto& [depth, valid] : std::vector<std::pair<int64_t, bool>>{{-1, false}, {0, true}}) {
    json::object o = good.JSONObject();
    o["depth"] = depth;
    auto r = NewEventFromUntrustedJSON(*EncodeCanonicalJSON(o), "6");
    EXPECT_EQ(r.ok(), valid) << depth;
    if (valid) continue;
    const auto* err = korvalin::As<EventValidationError>(r.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Code, EventValidationError::kCodeInvalid);
    EXPECT_EQ(r.error().Message(), "hollowmere: event \"depth\" must not be negative, got -1");
  }

  auto unknown = NewEventFromUntrustedJSON(good.JSON(), "99");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "hollowmere: unsupported room version '99'");
}

TEST(UntrustedParseTest, SizeLimits) {
  Event base = BuildOK(MessageBuilder(), "6");
  // Pad the content so the whole event is exactly 65537 bytes.
  json::object o = base.JSONObject();
  size_t size = EncodeCanonicalJSON(o)->size();
  // The empty pad is added before measuring so that its key, quotes and comma are counted. Each x
  // then adds one byte: with a padBase of 500, 65037 of them give 65537, one over the limit.
  o["content"].as_object()["pad"] = "";
  size_t padBase = EncodeCanonicalJSON(o)->size();
  o["content"].as_object()["pad"] = std::string(65537 - padBase, 'x');
  std::string big = *EncodeCanonicalJSON(o);
  ASSERT_EQ(big.size(), 65537u);
  // Far too long is refused before parsing.
  EXPECT_EQ(NewEventFromUntrustedJSON(std::string(6 * 65536 + 1, ' '), "6").error().Message(),
            "hollowmere: event is too long, length 393217 > maximum 65536");
  ASSERT_GT(padBase, size);
  auto tooBig = NewEventFromUntrustedJSON(big, "6");
  ASSERT_FALSE(tooBig.ok());
  const auto* v = korvalin::As<EventValidationError>(tooBig.error());
  ASSERT_NE(v, nullptr);
  // Written as a plain 1, so that renumbering kCodeTooLarge fails here.
  EXPECT_EQ(v->Code, 1);
  EXPECT_EQ(tooBig.error().Message(), "hollowmere: event is too long, length 65537 > maximum 65536");

  struct Case {
    std::string field;
    std::string message;
  };
  const Case cases[] = {
      {"type", "hollowmere: event type is too long, length 256 > maximum 255"},
      {"state_key", "hollowmere: state key is too long, length 256 > maximum 255"},
      {"sender", "hollowmere: sender is too long, length 256 > maximum 255"},
      {"room_id", "hollowmere: room ID is too long, length 256 > maximum 255"},
  };
  for (const auto& c : cases) {
    json::object e = base.JSONObject();
    // 256 letters are one over the limit. They also lack the form of a user or room ID and break
    // the content hash, yet the length error is the one reported.
    e[c.field] = std::string(256, 'a');
    auto r = NewEventFromUntrustedJSON(*EncodeCanonicalJSON(e), "6");
    ASSERT_FALSE(r.ok()) << c.field;
    const auto* err = korvalin::As<EventValidationError>(r.error());
    ASSERT_NE(err, nullptr) << c.field;
    EXPECT_EQ(err->Code, 1);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(HeaderedEventTest, RoundTrip) {
  Event ev = BuildOK(MessageBuilder(), "5");
  HeaderedEvent h = ev.Headered("5");
  std::string text = h.ToJSON();
  auto obj = json::parse(text).as_object();
  EXPECT_EQ(obj.at("_room_version"), "5");
  obj.erase("_room_version");
  // Compared as parsed values because the order of object keys then does not matter.
  EXPECT_EQ(json::value(obj), json::value(ev.JSONObject()));

  auto back = HeaderedEvent::FromJSON(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->RoomVersion, RoomVersion("5"));
  EXPECT_EQ(back->Unwrap().EventID(), ev.EventID());
  EXPECT_EQ(back->Unwrap().JSON(), ev.JSON());
  // Version 5 is format 2, so the stored ID replaces the derived one without being checked against
  // it.
  auto withID = HeaderedEvent::UnmarshalJSONWithEventID(text, "$stored");
  ASSERT_TRUE(withID.ok());
  EXPECT_EQ(withID->Unwrap().EventID(), "$stored");

  EXPECT_EQ(HeaderedEvent(ev, "").ToJSON(), ev.JSON());
  EXPECT_FALSE(HeaderedEvent::FromJSON(ev.JSON()).ok());  // no version
  std::string unknown = text;
  // Searching with the quotes finds the version string and passes over the depth, which is a bare
  // 5.
  unknown.replace(unknown.find("\"5\""), 3, "\"55\"");
  EXPECT_EQ(HeaderedEvent::FromJSON(unknown).error().Message(), "hollowmere: unsupported room version '55'");

  auto events = UnwrapEventHeaders({h, ev.Headered("5")});
  ASSERT_EQ(events.size(), 2u);
  // Wrapping and unwrapping hand on the same event object, so an in-place change to "unsigned"
  // would be seen on both sides.
  EXPECT_TRUE(events[0].SameAs(ev));
}

TEST(HeaderedEventDeathTest, UnwrapWithoutVersionAborts) {
  Event ev = BuildOK(MessageBuilder(), "5");
  HeaderedEvent h(ev, "");
  // The call runs in a child process, and the text is matched as a regular expression against what
  // that process writes to stderr before it dies.
  EXPECT_DEATH((void)h.Unwrap(), "hollowmere: malformed HeaderedEvent doesn't contain room version");
}

TEST(BuildTest, BuilderUnchangedAndFields) {
  EventBuilder b = MessageBuilder();
  // The builder may mix pairs and bare IDs. Format 2 reduces the pair to "$p1", while "$p2" has no
  // hash and so makes the format 1 build below fail.
  b.PrevEvents = json::array{EventReference{"$p1", std::string(32, 'a')}.ToJSON(), json::value("$p2")};
  b.AuthEvents = json::array{EventReference{"$a1", std::string(32, 'b')}.ToJSON()};
  // Build adds the time, hashes and signature to its own working copy; this snapshot would show if
  // any of it leaked into the builder.
  std::string before = json::serialize(b.ToJSON());
  Event ev = BuildOK(b, "6");
  EXPECT_EQ(json::serialize(b.ToJSON()), before);
  // Format 2 writes references as IDs.
  EXPECT_EQ(ev.JSONObject().at("prev_events"), json::parse(R"(["$p1","$p2"])"));
  EXPECT_EQ(ev.JSONObject().at("auth_events"), json::parse(R"(["$a1"])"));
  EXPECT_EQ(ev.JSONObject().at("origin_server_ts"), json::value(1'700'000'000'123LL));
  // Format 1 needs the hash of each reference.
  EXPECT_FALSE(b.Build(kTime, "origin.test", "ed25519:1", Key().private_key, "1").ok());
  EXPECT_EQ(b.Build(kTime, "origin.test", "ed25519:1", Key().private_key, "0").error().Message(),
            "hollowmere: unsupported room version '0'");

  // The event verifies and its content hash checks out.
  auto parsed = NewEventFromUntrustedJSON(ev.JSON(), "6");
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->Redacted());
  EXPECT_FALSE(VerifyJSON("origin.test", "ed25519:1", Key().public_key, ev.Redact().JSON()));
}

TEST(BuildTest, IntegralNumbersStayIntegral) {
  EventBuilder b = MessageBuilder();
  // Client content decoded as doubles.
  ASSERT_FALSE(b.SetContent(json::object{{"count", 3.0}, {"big", 1e15}}));
  EXPECT_EQ(b.Content, R"({"big":1000000000000000,"count":3})");
  Event ev = BuildOK(b, "7");
  EXPECT_EQ(ev.Content(), R"({"big":1000000000000000,"count":3})");

  // Set as raw text, past SetContent, so it is Build that has to refuse the fraction. The same
  // builder passes under version 4, which does not enforce the rule.
  b.Content = R"({"x":1.5})";
  auto bad = b.Build(kTime, "origin.test", "ed25519:1", Key().private_key, "6");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(korvalin::As<BadJSONError>(bad.error()), nullptr);
  EXPECT_TRUE(b.Build(kTime, "origin.test", "ed25519:1", Key().private_key, "4").ok());

  // The content is made valid again so that the 300-character type is the one thing left to object
  // to.
  b.Content = "{}";
  b.Type = std::string(300, 't');
  auto tooLong = b.Build(kTime, "origin.test", "ed25519:1", Key().private_key, "6");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(korvalin::As<EventValidationError>(tooLong.error()), nullptr);
}

TEST(BuilderJSONTest, TemplateShape) {
  EventBuilder b;
  b.Sender = "@a:b";
  b.RoomID = "!r:b";
  b.Type = "m.room.member";
  b.StateKey = "";
  b.Content = R"({"membership":"join"})";
  // Serialized text keeps insertion order, so this pins the order of the keys too. An empty state
  // key is written, unset references become null, and empty "redacts" and "unsigned" are left out.
  EXPECT_EQ(json::serialize(b.ToJSON()),
            R"({"sender":"@a:b","room_id":"!r:b","type":"m.room.member","state_key":"","prev_events":null,)"
            R"("auth_events":null,"depth":0,"content":{"membership":"join"}})");
  b.StateKey.reset();
  b.Redacts = "$r";
  b.Unsigned = R"({"age":1})";
  b.PrevEvents = json::array{"$p"};
  auto j = b.ToJSON().as_object();
  EXPECT_FALSE(j.contains("state_key"));
  EXPECT_EQ(j.at("redacts"), "$r");
  EXPECT_EQ(j.at("unsigned"), json::parse(R"({"age":1})"));
  auto back = EventBuilder::FromJSON(j);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(json::serialize(back->ToJSON()), json::serialize(j));
}

TEST(UnsignedTest, ChangesTheEventInPlace) {
  Event ev = BuildOK(MessageBuilder(), "6");
  // Copying an Event copies the pointer, so the edits made through ev below are read back through
  // copy.
  Event copy = ev;
  std::string id = ev.EventID();
  ASSERT_FALSE(ev.SetUnsignedField("transaction_id", "txn1"));  // no "unsigned" yet
  EXPECT_EQ(copy.Unsigned(), R"({"transaction_id":"txn1"})");
  EXPECT_EQ(json::parse(copy.JSON()).at("unsigned").at("transaction_id"), "txn1");
  ASSERT_FALSE(ev.SetUnsignedField("redacted_because.sender", "@x:y"));
  // The missing parent object is created on the way. The keys come out sorted, so the later
  // "redacted_because" stands before "transaction_id".
  EXPECT_EQ(copy.Unsigned(), R"({"redacted_because":{"sender":"@x:y"},"transaction_id":"txn1"})");
  EXPECT_EQ(ev.EventID(), id);
  // An edit that breaks canonical JSON is refused and changes nothing.
  std::string before = ev.JSON();
  // Version 6 refuses fractions, so 0.5 fails; the error must come before anything is stored, or
  // the copies would share a half-made change.
  EXPECT_TRUE(ev.SetUnsignedField("age", 0.5));
  EXPECT_EQ(ev.JSON(), before);
  EXPECT_TRUE(ev.SetUnsignedField("transaction_id.x", 1));  // crosses a string

  auto same = ev.SetUnsigned(json::object{{"age", 7}});
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->SameAs(ev));
  // The whole object is replaced: the two keys set earlier are gone.
  EXPECT_EQ(copy.Unsigned(), R"({"age":7})");
  // "unsigned" has to be an object, so a bare number is an error.
  EXPECT_FALSE(ev.SetUnsigned(json::value(3)).ok());
  // Unsigned data is covered by neither hash nor signature.
  auto parsed = NewEventFromUntrustedJSON(ev.JSON(), "6");
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->Redacted());
}

TEST(UnsignedTest, AClonesChangesAreItsOwn) {
  Event ev = BuildOK(MessageBuilder(), "6");
  const std::string before = ev.JSON();
  const std::string hash = ExpectedHash(ev);
  Event clone = ev.Clone();
  EXPECT_FALSE(clone.SameAs(ev));
  ASSERT_FALSE(clone.SetUnsignedField("age", 3));
  EXPECT_EQ(ev.JSON(), before);
  EXPECT_NE(clone.JSON(), before);
  // Each keeps the reference of the same event, parsed with a given ID too.
  EXPECT_EQ(clone.EventReference().EventSHA256, hash);
  EXPECT_EQ(ev.EventReference().EventSHA256, hash);
  // Giving the ID means no hash is needed to derive it, but EventReference must still return the
  // right one. The text also carries the clone's "unsigned", which the hash leaves out.
  auto stored = NewEventFromTrustedJSONWithEventID(ev.EventID(), clone.JSON(), false, "6");
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(stored->EventReference().EventSHA256, hash);
  // Cloning an empty Event gives another empty one.
  EXPECT_FALSE(Event().Clone());
}

TEST(SignTest, AddsSignatureKeepsContent) {
  Event ev = BuildOK(MessageBuilder(), "6");
  // A new random key on each run is fine here, as no signature or key value is compared with a
  // fixed text.
  auto other = crypto::Ed25519Generate();
  Event signedEv = ev.Sign("other.test", "ed25519:o", other.private_key);
  EXPECT_FALSE(signedEv.SameAs(ev));
  EXPECT_EQ(signedEv.EventID(), ev.EventID());
  EXPECT_EQ(signedEv.Content(), ev.Content());
  // Sign works on a copy. Were the JSON shared, the original would gain a signature its holders
  // never asked for.
  EXPECT_FALSE(ev.JSONObject().at("signatures").as_object().contains("other.test"));
  std::string red = signedEv.Redact().JSON();
  // Both signatures verify over the same text, so adding the second did not spoil the first.
  EXPECT_FALSE(VerifyJSON("other.test", "ed25519:o", other.public_key, red));
  EXPECT_FALSE(VerifyJSON("origin.test", "ed25519:1", Key().public_key, red));
}

// Stands in for a verifier that fetches keys. It returns one result per request, in request order,
// which lets VerifyEventSignatures match results to events, and it reports a per-request error for
// bad.test.
class FakeVerifier : public JSONVerifier {
 public:
  Result<std::vector<VerifyJSONResult>> VerifyJSONs(korvalin::Context,
                                                    const std::vector<VerifyJSONRequest>& requests) override {
    calls++;
    seen = requests;
    // Fails the call as a whole, unlike the error inside a single result below. The request is
    // recorded before this, so seen is filled either way.
    if (fail) return korvalin::NewError("key ring down");
    std::vector<VerifyJSONResult> out;
    for (const auto& r : requests) {
      VerifyJSONResult res;
      if (r.ServerName == "bad.test") res.Error = korvalin::NewError("no key");
      out.push_back(res);
    }
    return out;
  }
  int calls = 0;
  bool fail = false;
  std::vector<VerifyJSONRequest> seen;
};

TEST(VerifyEventSignaturesTest, RequestsPerFormat) {
  EventBuilder b = MessageBuilder();
  b.Sender = "@alice:sender.test";
  // The sender's server and the server in the event ID differ, so this one event needs two
  // signatures checked.
  Event v1 = BuildOK(b, "1");  // ID domain origin.test differs
  Event v6 = BuildOK(b, "6");
  b.Sender = "@mallory:bad.test";
  Event bad = BuildOK(b, "4");
  FakeVerifier fake;
  auto slots = VerifyEventSignatures(korvalin::Context::Background(), {v1, v6, bad}, fake);
  ASSERT_TRUE(slots.ok());
  EXPECT_EQ(fake.calls, 1);
  // Three events make four requests: two for v1 (sender, then ID server), one for v6 and one for
  // bad. Results are folded back, so the failure of request 3 lands in slot 2.
  ASSERT_EQ(fake.seen.size(), 4u);
  EXPECT_EQ(fake.seen[0].ServerName, "sender.test");
  EXPECT_EQ(fake.seen[1].ServerName, "origin.test");
  // Strict key validity is off for version 1 and on for version 6.
  EXPECT_FALSE(fake.seen[0].StrictValidityChecking);
  EXPECT_EQ(fake.seen[2].ServerName, "sender.test");
  EXPECT_TRUE(fake.seen[2].StrictValidityChecking);
  // Keys are judged at the time the event was made, not at the time of the check.
  EXPECT_EQ(fake.seen[2].AtTS, v6.OriginServerTS());
  EXPECT_EQ(fake.seen[2].Message, v6.Redact().JSON());
  ASSERT_EQ(slots->size(), 3u);
  EXPECT_FALSE((*slots)[0]);
  EXPECT_FALSE((*slots)[1]);
  EXPECT_TRUE((*slots)[2]);

  // The failing event sits in the middle, so its error has to be found after one that verified.
  Error first = VerifyAllEventSignatures(korvalin::Context::Background(), {v1, bad, v6}, fake);
  EXPECT_THAT(first.Message(), ::testing::HasSubstr("no key"));
  EXPECT_FALSE(VerifyAllEventSignatures(korvalin::Context::Background(), {v1, v6}, fake));
  fake.fail = true;
  // An overall failure is passed on word for word, with nothing put around it.
  EXPECT_EQ(VerifyAllEventSignatures(korvalin::Context::Background(), {v1}, fake).Message(), "key ring down");
}

}  // namespace
}  // namespace hollowmere
