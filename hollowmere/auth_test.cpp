/*
 * Exercises the authorisation rules against a small made-up room, largely through tables whose
 * rows give an event, the state around it and the expected verdict. The records become events
 * through MakeEvent, the state events are filed in an AuthEvents, and Allowed judges one further
 * event against them. Separate tests cover third-party invites signed with freshly generated keys,
 * the state container by itself, and the working out of which state an event needs. The tests
 * share BaseState, and its order counts: some pick entries by index, and rows override an entry by
 * filing a later one under the same key.
 */
#include "hollowmere/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>

#include "hollowmere/auth_fixture_test.h"
#include "hollowmere/signing.h"
#include "internal/crypto.h"

namespace hollowmere {
namespace {

namespace json = boost::json;
using testing::EventFields;
using testing::MakeEvent;

// Builds the record of a state event in the default room "!room:a", with no auth or prev events.
// The content must already be valid JSON text, because MakeEvent parses it as it stands.
EventFields State(std::string id, std::string type, std::string sender, std::string key, std::string content) {
  EventFields s;
  s.id = std::move(id);
  s.type = std::move(type);
  s.sender = std::move(sender);
  // Assigning even an empty key engages the optional, so MakeEvent writes "state_key":"" and the
  // event counts as state. Left unset, the event would be an ordinary one and AddEvent would
  // refuse it.
  s.state_key = std::move(key);
  s.content = std::move(content);
  return s;
}

// Sender comes before target, and the pair decides what the membership means. With "leave", @bob:a
// and @bob:a is bob leaving, while @alice:a and @bob:a is alice kicking bob, or unbanning him if
// he was banned. The membership is spliced into the JSON unescaped, so it must hold no quotes or
// backslashes.
EventFields Member(std::string id, std::string sender, std::string target, std::string membership) {
  return State(std::move(id), "m.room.member", std::move(sender), std::move(target),
               R"({"membership":")" + membership + R"("})");
}

// Serves both as an event under test and as replacement state. The content stands alone and is not
// merged with kBaseLevels, so a level left out falls back to the rules' default and a user left
// out of "users" loses the entry. The ID differs from the base room's "$pl:a" but the key is the
// same, so as state it replaces the base event.
EventFields PowerLevels(std::string content, std::string sender = "@alice:a") {
  return State("$pl2:a", "m.room.power_levels", std::move(sender), "", std::move(content));
}

// Used as extra state, it takes the place of the base room's public join rule, since both are
// filed under m.room.join_rules with an empty key. The rule goes into the JSON unescaped.
EventFields JoinRules(std::string rule) {
  return State("$jr2:a", "m.room.join_rules", "@alice:a", "", R"({"join_rule":")" + rule + R"("})");
}

// Leaves state_key unset, which makes this a non-state event: it is measured against
// events_default rather than state_default, and it cannot be filed in an AuthEvents. The redaction
// cases start from it and change the type.
EventFields Message(std::string sender) {
  EventFields s;
  s.id = "$msg:a";
  s.type = "m.room.message";
  s.sender = std::move(sender);
  s.content = R"({"body":"hi","msgtype":"m.text"})";
  return s;
}

// The room every case starts from: alice created it and has 100; bob and
// erin are joined with 50; frank is invited; dave is banned; carol has no
// membership. Join rule public.
const char* kBaseLevels = R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"users_default":0,"events_default":0,)"
                          R"("state_default":50,"ban":50,"kick":50,"redact":50,"invite":0})";

// Keep the order when adding entries: other tests take index 0 as the create event, 2 as the join
// rules and 4 as bob's membership. Frank and carol have no entry in kBaseLevels, so both stand at
// users_default, 0. Bob's 50 exactly meets the ban, kick, redact and state levels, so many cases
// turn on raising one of them to 60 or on comparing him with erin, his equal.
std::vector<EventFields> BaseState() {
  return {
      State("$create:a", "m.room.create", "@alice:a", "", R"({"creator":"@alice:a"})"),
      State("$pl:a", "m.room.power_levels", "@alice:a", "", kBaseLevels),
      State("$jr:a", "m.room.join_rules", "@alice:a", "", R"({"join_rule":"public"})"),
      Member("$m-alice:a", "@alice:a", "@alice:a", "join"),
      Member("$m-bob:a", "@bob:a", "@bob:a", "join"),
      Member("$m-erin:a", "@erin:a", "@erin:a", "join"),
      Member("$m-frank:a", "@bob:a", "@frank:a", "invite"),
      Member("$m-dave:a", "@alice:a", "@dave:a", "ban"),
  };
}

// One row of the rules table. The rows are written as positional initialisers, so the order of the
// fields matters; the last two may be left off, but a row that only removes state still needs an
// empty {} in the place of state.
struct Case {
  std::string name;
  // Read one character at a time, so each version must be a single digit. A rule that changed
  // between versions gets two rows with opposite verdicts, such as "12345" and "67" for protected
  // notification levels.
  std::string versions;  // the room versions the case runs in, e.g. "1234567"
  EventFields event;
  // False expects a NotAllowed refusal in particular; some other error does not satisfy the row.
  bool allowed;
  std::vector<EventFields> state = {};     // added to or replacing the base state
  std::vector<StateKeyTuple> remove = {};  // taken out of the base state
};

// Assembles the state a case runs against, built in the same room version as the event to be
// checked. The fields are gathered first and then filtered by key, so a key in remove also drops
// an entry the case itself added.
AuthEvents StateFor(const RoomVersion& v, const Case& c) {
  std::vector<EventFields> fields = BaseState();
  // Extra entries must follow the base ones, because AuthEvents keeps the last event filed under a
  // key. A JoinRules("invite") added here therefore beats the base room's public rule.
  for (const EventFields& s : c.state) fields.push_back(s);
  AuthEvents a;
  for (const EventFields& s : fields) {
    // The dereference needs a state key, so the state list of a case may hold state events only; a
    // Message does not belong there.
    StateKeyTuple key{s.type, *s.state_key};
    if (std::find(c.remove.begin(), c.remove.end(), key) != c.remove.end()) continue;
    // An Error converts to true when it is set, so EXPECT_FALSE means the event was filed.
    EXPECT_FALSE(a.AddEvent(MakeEvent(v, s)));
  }
  return a;
}

// Takes the record by value and hands back the changed copy, so one template can feed several
// rows: the create rows all start from the same record without disturbing one another.
EventFields With(EventFields s, std::function<void(EventFields&)> f) {
  f(s);
  return s;
}

// Keys for the remove list. Taking out the power levels makes the rules use their built-in
// defaults, which is not the same as a power levels event with empty content.
const StateKeyTuple kPL{"m.room.power_levels", ""};
const StateKeyTuple kJR{"m.room.join_rules", ""};

// When adding a row, make sure only the rule under test can refuse it. For example, bob at 50 may
// send a power levels event because state_default is 50, so his attempt to set ban to 60 is
// refused for the new value and not for sending the event at all. Likewise "kick an equal user"
// has bob at the kick level of 50, and fails only because erin's 50 is not below his.
std::vector<Case> Cases() {
  EventFields create = State("$new-create:a", "m.room.create", "@alice:a", "", R"({"creator":"@alice:a"})");
  // The room's server has to match the sender's: "!new:a" suits @alice:a, while the row that
  // changes it to "!new:b" is refused.
  create.room = "!new:a";
  // PowerLevels plays two parts in these rows: in the third-to-last required place, before the
  // verdict, it is the proposed event, and inside the braces after the verdict it is the state in
  // force. "Change a level above one's own" uses both: the state has ban at 60, bob at 50 proposes
  // 10, and the old value alone is enough to refuse him.
  return {
      // Create.
      {"create allowed", "1234567", create, true},
      {"create with prev events", "1234567", With(create, [](EventFields& s) { s.prev = {"$x:a"}; }), false},
      {"create room from another server", "1234567", With(create, [](EventFields& s) { s.room = "!new:b"; }), false},
      {"create with unknown room version", "1234567",
       With(create, [](EventFields& s) { s.content = R"({"creator":"@alice:a","room_version":"99"})"; }), false},
      {"create with known room version", "1234567",
       With(create, [](EventFields& s) { s.content = R"({"creator":"@alice:a","room_version":"7"})"; }), true},
      {"create without creator", "1234567", With(create, [](EventFields& s) { s.content = "{}"; }), false},

      // Every other event needs the create event, from the same room.
      {"message without create event", "1234567", Message("@bob:a"), false, {}, {{"m.room.create", ""}}},
      {"message with create event of another room",
       "1234567",
       Message("@bob:a"),
       false,
       {With(State("$create:a", "m.room.create", "@alice:a", "", R"({"creator":"@alice:a"})"),
             [](EventFields& s) { s.room = "!other:a"; })}},

      // m.federate.
      {"unfederated room refuses other servers",
       "1234567",
       Message("@bob:b"),
       false,
       {State("$create:a", "m.room.create", "@alice:a", "", R"({"creator":"@alice:a","m.federate":false})"),
        Member("$m-bobb:a", "@bob:b", "@bob:b", "join")}},
      {"unfederated room allows its own server",
       "1234567",
       Message("@bob:a"),
       true,
       {State("$create:a", "m.room.create", "@alice:a", "", R"({"creator":"@alice:a","m.federate":false})")}},

      // The aliases rule of versions 1 to 5; from 6 aliases are ordinary state.
      {"aliases from a non-member of the sender's server", "12345",
       State("$al:b", "m.room.aliases", "@zed:b", "b", R"({"aliases":["#x:b"]})"), true},
      {"aliases for another server", "12345", State("$al:b", "m.room.aliases", "@zed:b", "c", "{}"), false},
      {"aliases from a non-member (ordinary state)", "67", State("$al:b", "m.room.aliases", "@zed:b", "b", "{}"),
       false},
      {"aliases from a member with the state level", "67", State("$al:a", "m.room.aliases", "@bob:a", "a", "{}"), true},

      // Join.
      {"creator joins right after the create event",
       "1234567",
       With(Member("$j:a", "@alice:a", "@alice:a", "join"), [](EventFields& s) { s.prev = {"$create:a"}; }),
       true,
       {},
       {kPL, kJR, {"m.room.member", "@alice:a"}}},
      {"non-creator joins right after the create event",
       "1234567",
       With(Member("$j:a", "@carol:a", "@carol:a", "join"), [](EventFields& s) { s.prev = {"$create:a"}; }),
       false,
       {},
       {kPL, kJR}},
      {"join a public room", "1234567", Member("$j:a", "@carol:a", "@carol:a", "join"), true},
      {"join for someone else", "1234567", Member("$j:a", "@bob:a", "@carol:a", "join"), false},
      {"banned user joins", "1234567", Member("$j:a", "@dave:a", "@dave:a", "join"), false},
      {"join an invite-only room uninvited",
       "1234567",
       Member("$j:a", "@carol:a", "@carol:a", "join"),
       false,
       {JoinRules("invite")}},
      {"join an invite-only room invited",
       "1234567",
       Member("$j:a", "@frank:a", "@frank:a", "join"),
       true,
       {JoinRules("invite")}},
      {"join a room without join rules uninvited",
       "1234567",
       Member("$j:a", "@carol:a", "@carol:a", "join"),
       false,
       {},
       {kJR}},
      {"join a room without join rules invited",
       "1234567",
       Member("$j:a", "@frank:a", "@frank:a", "join"),
       true,
       {},
       {kJR}},
      {"invited user joins a knock room",
       "7",
       Member("$j:a", "@frank:a", "@frank:a", "join"),
       true,
       {JoinRules("knock")}},
      {"invited user joins a room with join rule knock before knocking existed",
       "123456",
       Member("$j:a", "@frank:a", "@frank:a", "join"),
       false,
       {JoinRules("knock")}},
      {"join a private room", "1234567", Member("$j:a", "@carol:a", "@carol:a", "join"), false, {JoinRules("private")}},

      // Invite.
      {"member invites", "1234567", Member("$i:a", "@bob:a", "@carol:a", "invite"), true},
      {"non-member invites", "1234567", Member("$i:a", "@carol:a", "@zed:a", "invite"), false},
      {"invite a joined user", "1234567", Member("$i:a", "@alice:a", "@bob:a", "invite"), false},
      {"invite a banned user", "1234567", Member("$i:a", "@alice:a", "@dave:a", "invite"), false},
      {"invite below the invite level",
       "1234567",
       Member("$i:a", "@bob:a", "@carol:a", "invite"),
       false,
       {PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50},"invite":60})")}},
      {"invite with no power levels: invite level 0",
       "1234567",
       Member("$i:a", "@bob:a", "@carol:a", "invite"),
       true,
       {},
       {kPL}},

      // Leave.
      {"joined user leaves", "1234567", Member("$l:a", "@bob:a", "@bob:a", "leave"), true},
      {"invited user rejects", "1234567", Member("$l:a", "@frank:a", "@frank:a", "leave"), true},
      {"non-member leaves", "1234567", Member("$l:a", "@carol:a", "@carol:a", "leave"), false},
      {"banned user leaves", "1234567", Member("$l:a", "@dave:a", "@dave:a", "leave"), false},
      {"knocking user retracts",
       "7",
       Member("$l:a", "@carol:a", "@carol:a", "leave"),
       true,
       {Member("$m-carol:a", "@carol:a", "@carol:a", "knock")}},
      {"knocking user retracts before knocking existed",
       "123456",
       Member("$l:a", "@carol:a", "@carol:a", "leave"),
       false,
       {Member("$m-carol:a", "@carol:a", "@carol:a", "knock")}},
      {"kick a lower user", "1234567", Member("$l:a", "@alice:a", "@bob:a", "leave"), true},
      {"kick a higher user", "1234567", Member("$l:a", "@bob:a", "@alice:a", "leave"), false},
      {"kick an equal user", "1234567", Member("$l:a", "@bob:a", "@erin:a", "leave"), false},
      {"kick by a non-member", "1234567", Member("$l:a", "@carol:a", "@bob:a", "leave"), false},
      {"kick below the kick level",
       "1234567",
       Member("$l:a", "@bob:a", "@frank:a", "leave"),
       false,
       {PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50},"kick":60})")}},
      {"unban at the ban level", "1234567", Member("$l:a", "@bob:a", "@dave:a", "leave"), true},
      {"unban below the ban level",
       "1234567",
       Member("$l:a", "@bob:a", "@dave:a", "leave"),
       false,
       {PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50},"ban":60,"kick":0})")}},

      // Ban.
      {"ban a lower user", "1234567", Member("$b:a", "@alice:a", "@bob:a", "ban"), true},
      {"ban a non-member", "1234567", Member("$b:a", "@bob:a", "@carol:a", "ban"), true},
      {"ban a higher user", "1234567", Member("$b:a", "@bob:a", "@alice:a", "ban"), false},
      {"ban by a non-member", "1234567", Member("$b:a", "@carol:a", "@bob:a", "ban"), false},
      {"ban below the ban level",
       "1234567",
       Member("$b:a", "@bob:a", "@carol:a", "ban"),
       false,
       {PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50},"ban":60})")}},

      // Knock.
      {"knock on a knock room", "7", Member("$k:a", "@carol:a", "@carol:a", "knock"), true, {JoinRules("knock")}},
      {"knock before knocking existed",
       "123456",
       Member("$k:a", "@carol:a", "@carol:a", "knock"),
       false,
       {JoinRules("knock")}},
      {"knock on a public room", "7", Member("$k:a", "@carol:a", "@carol:a", "knock"), false},
      {"knock for someone else", "7", Member("$k:a", "@bob:a", "@carol:a", "knock"), false, {JoinRules("knock")}},
      {"banned user knocks", "7", Member("$k:a", "@dave:a", "@dave:a", "knock"), false, {JoinRules("knock")}},
      {"joined user knocks", "7", Member("$k:a", "@bob:a", "@bob:a", "knock"), false, {JoinRules("knock")}},
      {"unknown membership", "1234567", Member("$x:a", "@bob:a", "@bob:a", "wander"), false},
      {"member event without membership", "1234567", State("$x:a", "m.room.member", "@bob:a", "@bob:a", "{}"), false},

      // Non-members, third-party invite events, required levels, user state keys.
      {"message from a member", "1234567", Message("@bob:a"), true},
      {"message from a non-member", "1234567", Message("@carol:a"), false},
      {"message from an invited user", "1234567", Message("@frank:a"), false},
      {"message below events_default",
       "1234567",
       Message("@bob:a"),
       false,
       {PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50},"events_default":60})")}},
      {"third-party invite at the invite level", "1234567",
       State("$t:a", "m.room.third_party_invite", "@bob:a", "tok", "{}"), true},
      {"third-party invite below the invite level",
       "1234567",
       State("$t:a", "m.room.third_party_invite", "@bob:a", "tok", "{}"),
       false,
       {PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50},"invite":60})")}},
      {"state at state_default", "1234567", State("$s:a", "m.room.topic", "@bob:a", "", R"({"topic":"t"})"), true},
      {"state below its events level",
       "1234567",
       State("$s:a", "m.room.topic", "@bob:a", "", "{}"),
       false,
       {PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50},"events":{"m.room.topic":60}})")}},
      {"state with no power levels: state_default 50",
       "1234567",
       State("$s:a", "m.room.topic", "@bob:a", "", "{}"),
       false,
       {},
       {kPL}},
      {"creator sends state with no power levels",
       "1234567",
       State("$s:a", "m.room.topic", "@alice:a", "", "{}"),
       true,
       {},
       {kPL}},
      {"state key of another user", "1234567", State("$s:a", "m.custom", "@alice:a", "@bob:a", "{}"), false},
      {"state key of the sender", "1234567", State("$s:a", "m.custom", "@alice:a", "@alice:a", "{}"), true},

      // Power levels.
      {"first power levels", "1234567", PowerLevels(R"({"users":{"@alice:a":100}})"), true, {}, {kPL}},
      {"lower another user", "1234567",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":0,"@erin:a":50},"state_default":50})"), true},
      {"raise oneself above one's level", "1234567",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":60,"@erin:a":50}})", "@bob:a"), false},
      {"lower oneself", "1234567", PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":10,"@erin:a":50}})", "@bob:a"),
       true},
      {"change a higher user", "1234567",
       PowerLevels(R"({"users":{"@alice:a":40,"@bob:a":50,"@erin:a":50}})", "@bob:a"), false},
      {"remove an equal user", "1234567", PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50}})", "@bob:a"), false},
      {"add a user at one's level", "1234567",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50,"@carol:a":50}})", "@bob:a"), true},
      {"raise a level above one's own", "1234567",
       PowerLevels(
           R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"events_default":0,"state_default":50,"ban":60})",
           "@bob:a"),
       false},
      {"change a level above one's own",
       "1234567",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"ban":10})", "@bob:a"),
       false,
       {PowerLevels(
           R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"ban":60,"events":{"m.room.power_levels":0}})")}},
      {"add an event level at one's own", "1234567",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"ban":50,"kick":50,"redact":50,)"
                   R"("invite":0,"users_default":0,"events_default":0,"state_default":50,"events":{"m.room.name":50}})",
                   "@bob:a"),
       true},
      {"add an event level above one's own", "1234567",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"ban":50,"kick":50,"redact":50,)"
                   R"("invite":0,"users_default":0,"events_default":0,"state_default":50,"events":{"m.room.name":60}})",
                   "@bob:a"),
       false},
      {"users not an object", "1234567", PowerLevels(R"({"users":[]})"), false},
      {"users with an invalid user ID", "1234567", PowerLevels(R"({"users":{"@alice:a":100,"alice":50}})"), false},
      {"users with a non-integer level", "1234567", PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":"fifty"}})"),
       false},
      {"levels as strings", "1234567", PowerLevels(R"({"users":{"@alice:a":" 100 ","@bob:a":"+50","@erin:a":"50"}})"),
       true},
      {"a float level", "12345", PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50.7,"@erin:a":50}})"), true},
      {"a float level where levels are integers", "67",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50.7,"@erin:a":50}})"), false},
      {"a non-integer ban level", "1234567", PowerLevels(R"({"users":{"@alice:a":100},"ban":"x"})"), false},
      {"notifications above one's level", "12345",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"ban":50,"kick":50,"redact":50,)"
                   R"("invite":0,"users_default":0,"events_default":0,"state_default":50,"notifications":{"room":60}})",
                   "@bob:a"),
       true},
      {"notifications above one's level where they are protected", "67",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"ban":50,"kick":50,"redact":50,)"
                   R"("invite":0,"users_default":0,"events_default":0,"state_default":50,"notifications":{"room":60}})",
                   "@bob:a"),
       false},
      {"notifications at one's level where they are protected", "67",
       PowerLevels(R"({"users":{"@alice:a":100,"@bob:a":50,"@erin:a":50},"ban":50,"kick":50,"redact":50,)"
                   R"("invite":0,"users_default":0,"events_default":0,"state_default":50,"notifications":{"room":50}})",
                   "@bob:a"),
       true},

      // Redactions: checked by the rules only in versions 1 and 2.
      {"redaction at the redact level", "12",
       With(Message("@bob:a"),
            [](EventFields& s) {
              // Bob's 50 meets the redact level of 50, so it does not matter that the target's ID
              // names server b while he is on server a.
              s.type = "m.room.redaction";
              s.redacts = "$x:b";
            }),
       true},
      {"redaction below the redact level of another server's event",
       "12",
       With(Message("@frank:a"),
            [](EventFields& s) {
              // Frank is at 0, under the redact level of 50, and "$x:b" names another server than
              // his own, so neither ground for redacting holds. The row also makes him joined; as
              // a mere invitee he would be refused for not being in the room, and the case would
              // prove nothing about redactions.
              s.type = "m.room.redaction";
              s.redacts = "$x:b";
            }),
       false,
       {Member("$m-frank:a", "@frank:a", "@frank:a", "join")}},
      {"redaction below the redact level of an event of the same server",
       "12",
       With(Message("@frank:a"),
            [](EventFields& s) {
              // The same sender and level as the row before, but the target's ID now ends in
              // frank's own server, a. That match alone permits the redaction despite his level of
              // 0.
              s.type = "m.room.redaction";
              s.redacts = "$x:a";
            }),
       true,
       {Member("$m-frank:a", "@frank:a", "@frank:a", "join")}},
      {"redaction below the redact level is an ordinary event",
       "34567",
       With(Message("@frank:a"),
            [](EventFields& s) {
              // The same event that versions 1 and 2 refuse. Here it only has to meet
              // events_default, and frank's 0 meets 0.
              s.type = "m.room.redaction";
              s.redacts = "$x:b";
            }),
       true,
       {Member("$m-frank:a", "@frank:a", "@frank:a", "join")}},
  };
}

// Runs each row once for every version it lists, rebuilding both state and event each time, since
// the event format and the rules depend on the version. The trace names the row and version,
// without which a failure would point only at this loop.
TEST(AllowedTest, RulesByVersion) {
  for (const Case& c : Cases()) {
    for (char vc : c.versions) {
      RoomVersion v(std::string(1, vc));
      SCOPED_TRACE(c.name + " in version " + v.str());
      AuthEvents state = StateFor(v, c);
      // The version is not passed to Allowed separately; it travels inside the event, so the event
      // must be built with the same v as the state.
      Error err = Allowed(MakeEvent(v, c.event), state);
      if (c.allowed) {
        EXPECT_FALSE(err) << err.Message();
      } else {
        // Fatal on purpose of the lines below it: they look inside the error, so there has to be
        // one. A failure here ends the whole test and the remaining rows do not run.
        ASSERT_TRUE(err);
        EXPECT_TRUE(IsNotAllowed(err)) << err.Message();
        EXPECT_TRUE(err.Message().starts_with("eventauth: ")) << err.Message();
      }
    }
  }
}

// Pins the exact wording and the two ways of recognising a refusal. As finds a NotAllowed for the
// caller to read, while IsNotAllowed answers only for the error itself, so wrapping a refusal
// turns its answer to false.
TEST(AllowedTest, RefusalIsNotAllowedWithItsText) {
  RoomVersion v("6");
  // The state holds the create event alone. That gets the message past the create check, and the
  // lack of any membership for carol is then what refuses it.
  AuthEvents state = NewAuthEvents({MakeEvent(v, BaseState()[0])});
  Error err = Allowed(MakeEvent(v, Message("@carol:a")), state);
  ASSERT_TRUE(err);
  const NotAllowed* na = korvalin::As<NotAllowed>(err);
  ASSERT_NE(na, nullptr);
  EXPECT_EQ(err.Message(), "eventauth: " + na->Reason);
  // The user ID is quoted inside the reason, and Reason leaves out the prefix, so the full message
  // reads eventauth: sender "@carol:a" is not in the room.
  EXPECT_EQ(na->Reason, "sender \"@carol:a\" is not in the room");
  // A wrapper is not itself a refusal.
  EXPECT_FALSE(IsNotAllowed(korvalin::Wrap(err, "caller")));
}

// A provider that fails: its error comes back as it is, not as a refusal.
class FailingProvider final : public AuthEventProvider {
 public:
  // The only lookup that fails. A test relying on this provider must therefore need the create
  // event, or it will see no error.
  Result<Event> Create() const override { return korvalin::NewError("db down"); }
  // An empty Event in a successful Result means the state has no such event, which the rules treat
  // as an ordinary answer and not as a failure.
  Result<Event> JoinRules() const override { return Event(); }
  Result<Event> PowerLevels() const override { return Event(); }
  Result<Event> Member(std::string_view) const override { return Event(); }
  Result<Event> ThirdPartyInvite(std::string_view) const override { return Event(); }
};

// Callers must be able to tell "the rules say no" from "the state could not be read". The lookup
// error has to come through with its text unchanged, with no "eventauth: " prefix, and must not
// pass for a refusal.
TEST(AllowedTest, ProviderFailureIsReturned) {
  Error err = Allowed(MakeEvent("6", Message("@bob:a")), FailingProvider());
  ASSERT_TRUE(err);
  EXPECT_FALSE(IsNotAllowed(err));
  EXPECT_EQ(err.Message(), "db down");
}

// Third-party invites: the signed block must carry a signature by one of
// the public keys of the room's m.room.third_party_invite event.
class ThirdPartyInviteTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the keys are new each time and no expected
  // value may depend on their bytes.
  void SetUp() override {
    key_ = korvalin::crypto::Ed25519Generate();
    other_ = korvalin::crypto::Ed25519Generate();
  }

  // The invite's content with a signed block for mxid, signed by key.
  std::string InviteContent(const std::string& mxid, const std::string& token,
                            const korvalin::crypto::Ed25519KeyPair& key) {
    // The signature covers both fields. The mxid is later compared with the target of the
    // membership event, and the token picks out the m.room.third_party_invite event whose keys are
    // tried.
    json::object signedBlock{{"mxid", mxid}, {"token", token}};
    // The signing works on JSON text, so the block is serialised first and the signed result is
    // parsed again below to be nested as an object. Nesting the text itself would make "signed" a
    // string.
    auto text = SignJSON("id.example", "ed25519:0", key.private_key, json::serialize(signedBlock));
    EXPECT_TRUE(text.ok());
    json::object content{
        {"membership", "invite"},
        {"third_party_invite", json::object{{"display_name", "c..."}, {"signed", json::parse(*text)}}}};
    return json::serialize(content);
  }

  // The argument is a piece of JSON and not a bare key: one or more "name":value pairs joined by
  // commas, without outer braces. It is spliced in just before the closing brace. The state key
  // "tok" is what a signed block's token must equal for this event to be found.
  EventFields InviteEvent(const std::string& publicKeyField) {
    return State("$3pid:a", "m.room.third_party_invite", "@bob:a", "tok",
                 R"({"display_name":"c...","key_validity_url":"https://id.example/check",)" + publicKeyField + "}");
  }

  // Judges a membership event with hand-made content against the base room plus the extra state.
  // It takes whole content because Member can write only the membership field.
  Error Check(const RoomVersion& v, const std::string& sender, const std::string& target, const std::string& content,
              const std::vector<EventFields>& extra) {
    AuthEvents state;
    std::vector<EventFields> fields = BaseState();
    // Appended last so that an extra entry replaces a base entry of the same key.
    fields.insert(fields.end(), extra.begin(), extra.end());
    for (const EventFields& s : fields) EXPECT_FALSE(state.AddEvent(MakeEvent(v, s)));
    return Allowed(MakeEvent(v, State("$inv:a", "m.room.member", sender, target, content)), state);
  }

  // key_ is the key the room's invite event is meant to vouch for; other_ is a valid key pair that
  // serves as the wrong signer, or as a listed key that does not match.
  korvalin::crypto::Ed25519KeyPair key_, other_;
};

// Runs rows that vary who signs, who sends, whom the block names and which token it carries,
// against an invite event that bob sent unless the row changes its sender.
TEST_F(ThirdPartyInviteTest, Cases) {
  using korvalin::crypto::Base64EncodeUnpadded;
  using korvalin::crypto::Base64URLEncodeUnpadded;
  std::string pk = R"("public_key":")" + Base64EncodeUnpadded(key_.public_key) + R"(")";
  // Puts a key that did not sign in public_key and the real signer only in the public_keys list,
  // in the URL-safe alphabet. A check that stopped at the first key, or read only standard base64,
  // could not accept the row reliably.
  std::string pkList = R"("public_key":")" + Base64EncodeUnpadded(other_.public_key) +
                       R"(","public_keys":[{"public_key":")" + Base64URLEncodeUnpadded(key_.public_key) + R"("}])";
  struct Row {
    std::string name;
    std::string sender, target, content;
    std::vector<EventFields> extra;
    bool allowed;
  };
  // Erin's row shows that a third-party invite is not judged as an ordinary one: she is joined and
  // the invite level is 0, so she could invite carol directly, yet she is refused because bob sent
  // the invite event. Carol's row is the reverse: she is no member, but is allowed because she
  // sent it. The token row signs "other" while the room only holds "tok", so no key is found to
  // check against.
  std::vector<Row> rows = {
      {"signed by the public key",
       "@bob:a",
       "@carol:a",
       InviteContent("@carol:a", "tok", key_),
       {InviteEvent(pk)},
       true},
      {"signed by a key of public_keys (URL-safe)",
       "@bob:a",
       "@carol:a",
       InviteContent("@carol:a", "tok", key_),
       {InviteEvent(pkList)},
       true},
      {"by a non-member who sent the invite event",
       "@carol:a",
       "@carol:a",
       InviteContent("@carol:a", "tok", key_),
       {With(InviteEvent(pk), [](EventFields& s) { s.sender = "@carol:a"; })},
       true},
      {"signed by another key",
       "@bob:a",
       "@carol:a",
       InviteContent("@carol:a", "tok", other_),
       {InviteEvent(pk)},
       false},
      {"mxid is not the target", "@bob:a", "@carol:a", InviteContent("@zed:a", "tok", key_), {InviteEvent(pk)}, false},
      {"no invite event for the token",
       "@bob:a",
       "@carol:a",
       InviteContent("@carol:a", "other", key_),
       {InviteEvent(pk)},
       false},
      {"invite event sent by someone else",
       "@erin:a",
       "@carol:a",
       InviteContent("@carol:a", "tok", key_),
       {InviteEvent(pk)},
       false},
      {"target banned", "@bob:a", "@dave:a", InviteContent("@dave:a", "tok", key_), {InviteEvent(pk)}, false},
      {"no signed block",
       "@bob:a",
       "@carol:a",
       R"({"membership":"invite","third_party_invite":{}})",
       {InviteEvent(pk)},
       false},
      {"signed block without token",
       "@bob:a",
       "@carol:a",
       R"({"membership":"invite","third_party_invite":{"signed":{"mxid":"@carol:a"}}})",
       {InviteEvent(pk)},
       false},
  };
  // A sample of versions and not the full range: a version with event IDs in the JSON, and two
  // later ones that take them from outside it.
  for (const char* v : {"1", "6", "7"}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name + " in version " + v);
      Error err = Check(v, r.sender, r.target, r.content, r.extra);
      if (r.allowed) {
        EXPECT_FALSE(err) << err.Message();
      } else {
        EXPECT_TRUE(IsNotAllowed(err)) << err.Message();
      }
    }
  }
}

// Covers the container without the rules: refusal of non-state events, replacement under an equal
// key, and lookups that find nothing.
TEST(AuthEventsTest, AddEventAndLookups) {
  RoomVersion v("6");
  AuthEvents a;
  Error err = a.AddEvent(MakeEvent(v, Message("@bob:a")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "AddEvent: event \"$msg:a\" does not have a state key");

  // Both memberships have bob as state key and so share one slot; the order of these two calls
  // decides which survives.
  EXPECT_FALSE(a.AddEvent(MakeEvent(v, Member("$m1:a", "@bob:a", "@bob:a", "invite"))));
  EXPECT_FALSE(a.AddEvent(MakeEvent(v, Member("$m2:a", "@bob:a", "@bob:a", "join"))));
  EXPECT_EQ(a.Member("@bob:a")->EventID(), "$m2:a");  // the later event replaces the earlier
  // The star unwraps the Result, and the empty Event inside it tests as false. The lookup itself
  // succeeded, so a missing member is not an error.
  EXPECT_FALSE(*a.Member("@carol:a"));
  EXPECT_FALSE(*a.Create());

  // NewAuthEvents skips non-state events instead of failing.
  AuthEvents b = NewAuthEvents({MakeEvent(v, Message("@bob:a")), MakeEvent(v, BaseState()[0])});
  // Two events went in and the message was dropped, leaving the create event.
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b.Create()->EventID(), "$create:a");
}

// Flattens the keys to one string so that a single comparison checks content, order and repeats
// together. An empty state key leaves nothing after the comma, as in "(m.room.create,)".
std::string TupleText(const std::vector<StateKeyTuple>& tuples) {
  std::string out;
  for (const auto& t : tuples) out += "(" + t.EventType + "," + t.StateKey + ")";
  return out;
}

// Each row feeds its events to one call and compares the combined needs. In the last row bob
// occurs twice, as inviter and as message sender, but is listed once, and the members come out as
// alice, bob, erin although erin's event was first. No join or knock is among them, so the join
// rules are absent.
TEST(StateNeededTest, ForAuth) {
  EventFields joinWithToken = Member("$j:a", "@carol:a", "@carol:a", "join");
  // Replaces the content Member wrote in order to add a token. The need is read from the token
  // alone; the block carries no signature, and none is required at this stage.
  joinWithToken.content = R"({"membership":"join","third_party_invite":{"signed":{"token":"tok","mxid":"@carol:a"}}})";
  struct Row {
    std::string name;
    std::string version;
    std::vector<EventFields> events;
    std::string tuples;
  };
  std::vector<Row> rows = {
      {"create", "1", {BaseState()[0]}, ""},
      {"aliases where it has its own rule",
       "1",
       {State("$al:b", "m.room.aliases", "@zed:b", "b", "{}")},
       "(m.room.create,)"},
      {"aliases as ordinary state",
       "6",
       {State("$al:b", "m.room.aliases", "@zed:b", "b", "{}")},
       "(m.room.create,)(m.room.power_levels,)(m.room.member,@zed:b)"},
      {"join with a third-party token",
       "6",
       {joinWithToken},
       "(m.room.create,)(m.room.join_rules,)(m.room.power_levels,)(m.room.member,@carol:a)"
       "(m.room.third_party_invite,tok)"},
      {"invite",
       "6",
       {Member("$i:a", "@bob:a", "@carol:a", "invite")},
       "(m.room.create,)(m.room.power_levels,)(m.room.member,@bob:a)(m.room.member,@carol:a)"},
      {"knock",
       "7",
       {Member("$k:a", "@carol:a", "@carol:a", "knock")},
       "(m.room.create,)(m.room.join_rules,)(m.room.power_levels,)(m.room.member,@carol:a)"},
      {"message", "6", {Message("@bob:a")}, "(m.room.create,)(m.room.power_levels,)(m.room.member,@bob:a)"},
      {"several events together, sorted without repeats",
       "6",
       {Message("@erin:a"), Member("$i:a", "@bob:a", "@alice:a", "invite"), Message("@bob:a")},
       "(m.room.create,)(m.room.power_levels,)(m.room.member,@alice:a)(m.room.member,@bob:a)(m.room.member,@erin:a)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Event> events;
    // The version goes into the event, which is how the same aliases record needs only the create
    // event in version 1 but three events in version 6.
    for (const EventFields& s : r.events) events.push_back(MakeEvent(r.version, s));
    EXPECT_EQ(TupleText(StateNeededForAuth(events).Tuples()), r.tuples);
  }
}

// Steps one builder through three shapes, changing only some fields between them, so the order of
// the assignments matters: the sender and room set at the start serve all three.
TEST(StateNeededTest, ForEventBuilder) {
  EventBuilder b;
  b.Sender = "@bob:a";
  b.RoomID = "!room:a";
  b.Type = "m.room.member";
  b.StateKey = "@carol:a";
  b.Content =
      R"({"membership":"invite","third_party_invite":{"display_name":"c","signed":{"mxid":"@carol:a","token":"t","signatures":{}}}})";
  auto n = StateNeededForEventBuilder(b);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(TupleText(n->Tuples()),
            "(m.room.create,)(m.room.power_levels,)(m.room.member,@bob:a)(m.room.member,@carol:a)"
            "(m.room.third_party_invite,t)");

  // The type is still m.room.member, so the content has to be read to learn the membership, and a
  // number where a string belongs makes that fail. The result is a NotAllowed error and not a
  // partial set.
  b.Content = R"({"membership":7})";
  auto bad = StateNeededForEventBuilder(b);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsNotAllowed(bad.error())) << bad.error().Message();

  // Unlike the version 1 row in ForAuth, which needs the create event only, the builder yields the
  // ordinary set with power levels and bob's membership.
  b.Type = "m.room.aliases";
  b.StateKey = "a";
  b.Content = "{}";
  auto aliases = StateNeededForEventBuilder(b);
  ASSERT_TRUE(aliases.ok());
  EXPECT_EQ(TupleText(aliases->Tuples()), "(m.room.create,)(m.room.power_levels,)(m.room.member,@bob:a)");
}

// Checks that references follow the order of Tuples and not that of filing, that gaps are passed
// over, and that a failing provider still causes an error.
TEST(StateNeededTest, AuthEventReferences) {
  RoomVersion v("6");
  // Filed as create, bob's membership, join rules, which deliberately differs from the order
  // expected of the result.
  AuthEvents a =
      NewAuthEvents({MakeEvent(v, BaseState()[0]), MakeEvent(v, BaseState()[4]), MakeEvent(v, BaseState()[2])});
  StateNeeded n;
  n.Create = n.JoinRules = n.PowerLevels = true;
  // Set by hand, so the list has to respect the field's own rule: ascending and without repeats.
  n.Member = {"@bob:a", "@carol:a"};
  auto r = n.AuthEventReferences(a);
  ASSERT_TRUE(r.ok());
  std::vector<std::string> ids;
  for (const auto& ref : *r) ids.push_back(ref.EventID);
  // Power levels and carol's membership are missing and skipped.
  EXPECT_EQ(ids, (std::vector<std::string>{"$create:a", "$jr:a", "$m-bob:a"}));

  // Fails because n asks for the create event, the one lookup of this provider that returns an
  // error. Its empty answers to the others would merely be skipped.
  auto failed = n.AuthEventReferences(FailingProvider());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "db down");
}

}  // namespace
}  // namespace hollowmere
