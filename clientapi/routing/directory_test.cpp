// Black-box tests of the profile, alias, room directory, user directory,
// TURN and capabilities routes over the real room server and user API on
// both engines, with other servers and the extra public rooms scripted.

#include <gtest/gtest.h>

#include "clientapi/routing/rooms_fixture_test.h"
#include "internal/crypto.h"

namespace korvalin::clientapi::routing {
namespace {

using namespace routing::testing;

// Runs each test once per Engine parameter, with a fresh homeserver and two registered users every
// time.
class DirectoryRoutesTest : public ::testing::TestWithParam<Engine> {
 protected:
  // Gives every test a server with default settings. A test that needs other settings calls Start
  // again, which replaces this one.
  void SetUp() override { Start(nullptr); }
  // Replaces the server and registers both users again, so rooms and tokens taken from hs before
  // the call must not be used after it.
  void Start(const std::function<void(config::Korvalin&)>& tweak,
             const std::function<void(SetupOptions&)>& tweakSetup = nullptr) {
    hs = std::make_unique<RoomsHomeserver>(GetParam(), tweak, tweakSetup);
    alice = hs->Register("alice");
    bob = hs->Register("bob");
  }
  std::unique_ptr<RoomsHomeserver> hs;
  // These hold access tokens, passed as the last argument of Do, and not user IDs;
  // hs->UserID("alice") gives the ID.
  std::string alice, bob;
};

// ---- Profiles ----

TEST_P(DirectoryRoutesTest, ReadingProfiles) {
  // Scripted answers are keyed by the server asked and the user ID with a space between. The
  // number in the second place is the status with which the remote lookup fails.
  hs->federation.profiles["far.away @zed:far.away"] = {{"Zed", "mxc://far/z"}};
  hs->federation.profiles["far.away @gone:far.away"] = {{}, 404};
  hs->federation.profiles["far.away @broken:far.away"] = {{}, 502};
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const std::string noProfile =
      R"({"errcode":"M_NOT_FOUND","error":"The user does not exist or does not have a profile"})";
  const std::string internal = R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})";
  // A remote 404 is passed on as "no profile", while a remote 502, a server with no scripted
  // answer and a malformed user ID all end as the same internal error.
  for (const auto& c : std::vector<Case>{
           {"/profile/@alice:test.local", 200, R"({"avatar_url":"","displayname":"alice"})"},
           {"/profile/@alice:test.local/displayname", 200, R"({"displayname":"alice"})"},
           {"/profile/@alice:test.local/avatar_url", 200, R"({"avatar_url":""})"},
           {"/profile/@nobody:test.local", 404, noProfile},
           {"/profile/@zed:far.away", 200, R"({"avatar_url":"mxc://far/z","displayname":"Zed"})"},
           {"/profile/@zed:far.away/avatar_url", 200, R"({"avatar_url":"mxc://far/z"})"},
           {"/profile/@gone:far.away/displayname", 404, noProfile},
           {"/profile/@broken:far.away", 500, internal},
           {"/profile/@unreachable:nowhere", 500, internal},
           {"/profile/not-a-user-id", 500, internal},
       }) {
    auto r = hs->Do("GET", c.path);  // no access token needed
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// An application service that claims the users of its namespace and
// registers them when asked.
class ClaimingServices final : public appservice::api::AppServiceQueryAPI {
 public:
  // Takes a reference to the pointer because the server needs this object while it is being built,
  // before there is a server to point to.
  explicit ClaimingServices(RoomsHomeserver*& hs) : hs_(hs) {}
  Error RoomAliasExists(Context, const appservice::api::RoomAliasExistsRequest&,
                        appservice::api::RoomAliasExistsResponse& res) override {
    res.AliasExists = false;
    return {};
  }
  Error UserIDExists(Context ctx, const appservice::api::UserIDExistsRequest& req,
                     appservice::api::UserIDExistsResponse& res) override {
    // Counts every question, claimed or not, so a test can tell a stored profile from one that had
    // to be asked about.
    ++asked;
    res.UserIDExists = req.UserID.starts_with("@bridged_");
    if (!res.UserIDExists) return {};
    // Cuts out what lies between the "@" and the colon: in "@bridged_one:test.local" the colon is
    // at 12, so 11 characters from index 1 give "bridged_one".
    std::string localpart = req.UserID.substr(1, req.UserID.find(':') - 1);
    userapi::api::PerformAccountCreationResponse created;
    // The account is created before the answer goes back, so the profile lookup that asked can
    // then find it. A failed creation is returned as this call's error.
    return hs_->userAPI->PerformAccountCreation(
        ctx, {userapi::api::AccountType::User, localpart, "bridge", "", userapi::api::Conflict::Update}, created);
  }
  int asked = 0;

 private:
  // Read at the time of a call, so the pointer it refers to must be set before a claimed user is
  // asked about.
  RoomsHomeserver*& hs_;
};

// A missing local profile makes the server ask the application services, and an account registered
// during that question is then served as if it had been there all along.
TEST_P(DirectoryRoutesTest, ProfilesOfUsersAnApplicationServiceClaims) {
  RoomsHomeserver* current = nullptr;
  ClaimingServices services(current);
  Start(nullptr, [&](SetupOptions& o) { o.rooms.asAPI = &services; });
  // Has to come after Start and before the first request for a bridged user, since UserIDExists
  // goes through this pointer.
  current = hs.get();
  // The new account has no display name set by anyone; the expected one is its localpart.
  EXPECT_EQ(hs->Do("GET", "/profile/@bridged_one:test.local").body, R"({"avatar_url":"","displayname":"bridged_one"})");
  ExpectError(hs->Do("GET", "/profile/@stranger:test.local"), 404, "M_NOT_FOUND",
              "The user does not exist or does not have a profile");
  // One question for the claimed user and one for the stranger. The total also shows that
  // registering alice and bob in Start asked nothing.
  EXPECT_EQ(services.asked, 2);
  // A stored profile is not asked about.
  EXPECT_EQ(hs->Do("GET", "/profile/@alice:test.local").status, 200);
  EXPECT_EQ(services.asked, 2);
}

// Covers a user's four possible relations to a room at once: joined, left, invited and, at the
// start, no room at all.
TEST_P(DirectoryRoutesTest, ChangingAProfileAnnouncesItInJoinedRoomsOnly) {
  // Alice is in no room yet: the change is stored, and nothing is sent.
  EXPECT_EQ(hs->Do("PUT", "/profile/@alice:test.local/avatar_url", R"({"avatar_url":"mxc://a/1"})", alice).body, "{}");
  // The avatar stored here reappears below in the member events sent for the display name.
  EXPECT_TRUE(hs->NewRoomEvents().empty());

  std::string one = hs->CreateRoom(bob, R"({"preset":"public_chat"})");
  std::string two = hs->CreateRoom(bob, R"({"preset":"public_chat"})");
  std::string left = hs->CreateRoom(bob, R"({"preset":"public_chat"})");
  std::string invited = hs->CreateRoom(bob);
  for (const auto& room : {one, two, left}) hs->Join(alice, room);
  ASSERT_EQ(hs->Do("POST", "/rooms/" + left + "/leave", "", alice).status, 200);
  hs->Invite(bob, invited, hs->UserID("alice"));
  // Creating, joining, leaving and inviting have all sent events by now; only those past this
  // index come from the profile change.
  size_t before = hs->NewRoomEvents().size();

  ASSERT_EQ(hs->Do("PUT", "/profile/@alice:test.local/displayname", R"({"displayname":"Alice A."})", alice).body, "{}");
  auto sent = hs->NewRoomEvents();
  // Four rooms know alice but only two are joined, so exactly two events are due. ASSERT is used
  // because the loop below relies on the length.
  ASSERT_EQ(sent.size(), before + 2);
  std::set<std::string> rooms;
  for (size_t i = before; i < sent.size(); ++i) {
    rooms.insert(sent[i].RoomID());
    EXPECT_EQ(sent[i].Type(), "m.room.member");
    EXPECT_EQ(sent[i].StateKey().value_or(""), hs->UserID("alice"));
    // The event carries the whole profile and not just the changed field, so the avatar set
    // earlier must be there too; leaving it out would clear it for the room.
    EXPECT_EQ(sent[i].ContentObject(),
              json::parse(R"({"membership":"join","displayname":"Alice A.","avatar_url":"mxc://a/1"})"));
  }
  // Together with the count of two, the set proves one event per joined room and not two events in
  // the same room.
  EXPECT_EQ(rooms, (std::set<std::string>{one, two}));
  EXPECT_EQ(hs->Do("GET", "/profile/@alice:test.local").body, R"({"avatar_url":"mxc://a/1","displayname":"Alice A."})");
  // An event with membership "join" in these rooms would have changed alice's state there, so both
  // memberships are checked to be as they were.
  EXPECT_EQ(hs->MembershipOf(left, hs->UserID("alice")), "leave");
  EXPECT_EQ(hs->MembershipOf(invited, hs->UserID("alice")), "invite");
}

// Each request breaks one rule, and the final read proves that none of them altered alice's stored
// profile.
TEST_P(DirectoryRoutesTest, ProfileChangeRefusals) {
  // Another user's profile is refused before the body is read.
  ExpectError(hs->Do("PUT", "/profile/@bob:test.local/displayname", "not json", alice), 403, "M_FORBIDDEN",
              "userID does not match the current user");
  ExpectError(hs->Do("PUT", "/profile/@alice:test.local/displayname", "{}", alice), 400, "M_BAD_JSON",
              "'displayname' must be supplied.");
  // An empty name is refused just like a missing one, so this route cannot be used to clear a
  // display name.
  ExpectError(hs->Do("PUT", "/profile/@alice:test.local/displayname", R"({"displayname":""})", alice), 400,
              "M_BAD_JSON", "'displayname' must be supplied.");
  ExpectError(hs->Do("PUT", "/profile/@alice:test.local/avatar_url", "{}", alice), 400, "M_BAD_JSON",
              "'avatar_url' must be supplied.");
  // The body is valid here; the request fails on the ts query parameter alone, which must be an
  // integer.
  ExpectError(hs->Do("PUT", "/profile/@alice:test.local/avatar_url?ts=soon", R"({"avatar_url":"x"})", alice), 400,
              "M_INVALID_ARGUMENT_VALUE",
              R"(Param 'ts' is no valid int (strconv.ParseInt: parsing "soon": invalid syntax))");
  // Without a token the change is a 401, unlike reading a profile, which needs none.
  EXPECT_EQ(hs->Do("PUT", "/profile/@alice:test.local/displayname", R"({"displayname":"x"})").status, 401);
  EXPECT_EQ(hs->Do("GET", "/profile/@alice:test.local").body, R"({"avatar_url":"","displayname":"alice"})");
}

// ---- Aliases and directory visibility ----

TEST_P(DirectoryRoutesTest, ResolvingAliases) {
  // The alias name is a localpart only; the server adds its own domain, giving "#here:test.local".
  std::string room = hs->CreateRoom(alice, R"({"room_alias_name":"here"})");
  hs->federation.aliases["far.away #there:far.away"] = {{"!remote:far.away", {"far.away", "other.place"}}};
  hs->federation.aliases["far.away #broken:far.away"] = {{}, 500};
  // An alias of another server that this server holds is answered here.
  roomserver::api::SetRoomAliasResponse set;
  // Set through the room server directly, since the client route refuses an alias outside the
  // local domain. ASSERT_FALSE fits because an Error converts to true on failure.
  ASSERT_FALSE(hs->rs->SetRoomAlias(Context::Background(), {hs->UserID("alice"), "#known:far.away", room}, set));

  struct Case {
    std::string alias;
    int status;
    std::string body;
    int federationCalls;
  };
  // The "#" is written as %23, because a bare one would start a URL fragment. The last number in
  // each row tells whether the answer had to come from another server.
  for (const auto& c : std::vector<Case>{
           {"%23here:test.local", 200, R"({"room_id":")" + room + R"(","servers":[]})", 0},
           {"%23known:far.away", 200, R"({"room_id":")" + room + R"(","servers":[]})", 0},
           {"%23missing:test.local", 404,
            R"({"errcode":"M_NOT_FOUND","error":"Room alias #missing:test.local not found"})", 0},
           {"%23there:far.away", 200, R"({"room_id":"!remote:far.away","servers":["far.away","other.place"]})", 1},
           {"%23broken:far.away", 500, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})", 1},
           {"nosigil", 400, R"({"errcode":"M_BAD_JSON","error":"Room alias must be in the form '#localpart:domain'"})",
            0},
       }) {
    // The counter runs on across the whole test, so each case compares against its own starting
    // value.
    int calls = hs->federation.calls;
    auto r = hs->Do("GET", "/directory/room/" + c.alias);
    EXPECT_EQ(r.status, c.status) << c.alias;
    EXPECT_EQ(r.body, c.body) << c.alias;
    EXPECT_EQ(hs->federation.calls - calls, c.federationCalls) << c.alias;
  }
}

// Follows aliases through creation, conflict and deletion, with alice as the room's creator, bob
// as a plain member and carol as an outsider.
TEST_P(DirectoryRoutesTest, CreatingAndDeletingAliases) {
  std::string room = hs->CreateRoom(alice, R"({"preset":"public_chat"})");
  hs->Join(bob, room);
  const std::string body = R"({"room_id":")" + room + R"("})";
  // The domain is checked before the body is read.
  ExpectError(hs->Do("PUT", "/directory/room/%23x:elsewhere", "not json", alice), 403, "M_FORBIDDEN",
              "Alias must be on local homeserver");
  ExpectError(hs->Do("PUT", "/directory/room/x:test.local", body, alice), 400, "M_BAD_JSON",
              "Room alias must be in the form '#localpart:domain'");
  EXPECT_EQ(hs->Do("PUT", "/directory/room/%23mine:test.local", body, alice).body, "{}");
  // Bob is a member and could name the room, so the 409 comes from the alias being taken and not
  // from a lack of rights.
  ExpectError(hs->Do("PUT", "/directory/room/%23mine:test.local", body, bob), 409, "M_UNKNOWN",
              "The alias #mine:test.local already exists.");
  // Only a member of the room may name it.
  std::string carol = hs->Register("carol");
  EXPECT_EQ(hs->Do("PUT", "/directory/room/%23theirs:test.local", body, carol).Str("errcode"), "M_FORBIDDEN");
  // The refused request must leave nothing behind, which the error code alone would not show.
  EXPECT_EQ(hs->Do("GET", "/directory/room/%23theirs:test.local").status, 404);

  ExpectError(hs->Do("DELETE", "/directory/room/%23none:test.local", "", alice), 404, "M_NOT_FOUND",
              "Alias does not exist");
  // Only its creator deletes an alias, whatever their power.
  EXPECT_EQ(hs->Do("PUT", "/directory/room/%23bobs:test.local", body, bob).body, "{}");
  ExpectError(hs->Do("DELETE", "/directory/room/%23bobs:test.local", "", alice), 403, "M_FORBIDDEN",
              "You do not have permission to delete this alias");
  EXPECT_EQ(hs->Do("DELETE", "/directory/room/%23bobs:test.local", "", bob).body, "{}");
  EXPECT_EQ(hs->Do("GET", "/directory/room/%23bobs:test.local").status, 404);
  // Deleting one alias of the room leaves its other alias resolving.
  EXPECT_EQ(hs->Do("GET", "/directory/room/%23mine:test.local").Str("room_id"), room);
}

// An exclusive namespace is reserved for its service: others may not take a matching alias,
// whether through the directory or by creating a room.
TEST_P(DirectoryRoutesTest, ApplicationServiceAliasNamespaces) {
  config::ApplicationService as;
  as.ID = "bridge";
  as.ASToken = "bridge-token";
  as.SenderLocalpart = "bridge";
  config::ApplicationServiceNamespace ns;
  ns.Exclusive = true;
  ns.Regex = "#bridged_.*";
  // Regex is only the text of the pattern. The service is put straight into the derived
  // configuration, so its compiled form is set here as well.
  ns.RegexpObject = *config::Regexp::Compile(ns.Regex);
  as.NamespaceMap["aliases"].push_back(ns);
  // Starts a second server that knows the service; everything after this line uses the new one and
  // its tokens.
  Start([&](config::Korvalin& cfg) { cfg.Derived.ApplicationServices.push_back(as); });
  std::string room = hs->CreateRoom(alice, R"({"preset":"public_chat"})");
  // The service's token acts as its sender user, who has to be in the room, because only a member
  // may give a room an alias.
  hs->Join("bridge-token", room);
  const std::string body = R"({"room_id":")" + room + R"("})";
  // Alice created the room and is a member, so only the namespace can be the reason for the
  // refusal.
  ExpectError(hs->Do("PUT", "/directory/room/%23bridged_irc:test.local", body, alice), 400, "M_EXCLUSIVE",
              "Alias is reserved by an application service");
  // The service's own sender, by its full user ID, may use its namespace.
  EXPECT_EQ(hs->Do("PUT", "/directory/room/%23bridged_irc:test.local", body, "bridge-token").body, "{}");
  // The alias "#plain:test.local" does not match "#bridged_.*", so an ordinary user can still take
  // it.
  EXPECT_EQ(hs->Do("PUT", "/directory/room/%23plain:test.local", body, alice).body, "{}");

  // A new room's alias is held to the same namespaces, and refused before
  // the room exists.
  const size_t before = hs->NewRoomEvents().size();
  // The localpart becomes "#bridged_matrix:test.local" before it is matched, since the pattern
  // begins with "#".
  ExpectError(hs->Do("POST", "/createRoom", R"({"room_alias_name":"bridged_matrix"})", alice), 400, "M_EXCLUSIVE",
              "Alias is reserved by an application service");
  // An unchanged event count proves that no half-made room remains after the refusal.
  EXPECT_EQ(hs->NewRoomEvents().size(), before);
  EXPECT_EQ(hs->Do("GET", "/directory/room/%23bridged_matrix:test.local").status, 404);
}

// Walks bob's power level across the two thresholds that can apply, one step below and then
// exactly at each.
TEST_P(DirectoryRoutesTest, DirectoryVisibility) {
  std::string room = hs->CreateRoom(alice, R"({"preset":"public_chat"})");
  hs->Join(bob, room);
  std::string carol = hs->Register("carol");
  // The level of the room's canonical alias decides, or the state default
  // where the room names none.
  auto levels = [&](int bobLevel, const std::string& events = R"({"m.room.canonical_alias":20})") {
    // The event replaces the power levels whole, so alice is written in at 100 every time; without
    // that she could not send the next change. A failing ASSERT in a lambda leaves only the
    // lambda, and the test goes on.
    ASSERT_EQ(hs->Do("PUT", "/rooms/" + room + "/state/m.room.power_levels",
                     R"({"users":{"@alice:test.local":100,"@bob:test.local":)" + std::to_string(bobLevel) +
                         R"(},"state_default":30,"events":)" + events + "}",
                     alice)
                  .status,
              200);
  };
  const std::string path = "/directory/list/room/" + room;
  // The public_chat preset lets anyone join but does not list the room: listing is a separate
  // setting that starts as private.
  EXPECT_EQ(hs->Do("GET", path).body, R"({"visibility":"private"})");
  // An unknown room reads as private and not as an error.
  EXPECT_EQ(hs->Do("GET", "/directory/list/room/!unknown:test.local").body, R"({"visibility":"private"})");
  ExpectError(hs->Do("PUT", path, R"({"visibility":"public"})", carol), 403, "M_FORBIDDEN",
              "user does not belong to room");
  // A new room lets every member send m.room.aliases, not change the
  // canonical alias: a member at level 0 may not list it.
  ExpectError(hs->Do("PUT", path, R"({"visibility":"public"})", bob), 403, "M_FORBIDDEN",
              "userID doesn't have power level to change visibility");
  // With no level for the canonical alias the state default of 30 applies, so 29 is one short.
  levels(29, "{}");
  ExpectError(hs->Do("PUT", path, R"({"visibility":"public"})", bob), 403, "M_FORBIDDEN",
              "userID doesn't have power level to change visibility");
  // Bob now meets the state default of 30. The 100 set for m.room.aliases must play no part, or
  // this request would be refused.
  levels(30, R"({"m.room.aliases":100})");
  EXPECT_EQ(hs->Do("PUT", path, R"({"visibility":"private"})", bob).body, "{}");
  // The canonical alias now has its own level of 20, so 19 falls just short.
  levels(19);
  ExpectError(hs->Do("PUT", path, R"({"visibility":"public"})", bob), 403, "M_FORBIDDEN",
              "userID doesn't have power level to change visibility");
  // At 20 bob is still below the state default of 30, so his success proves that the event's own
  // level takes precedence.
  levels(20);
  EXPECT_EQ(hs->Do("PUT", path, R"({"visibility":"public"})", bob).body, "{}");
  EXPECT_EQ(hs->Do("GET", path).body, R"({"visibility":"public"})");
  // With another room public too, each room still answers for itself.
  std::string other = hs->CreateRoom(alice, R"({"visibility":"public"})");
  EXPECT_EQ(hs->Do("GET", "/directory/list/room/" + other).body, R"({"visibility":"public"})");
  EXPECT_EQ(hs->Do("PUT", path, R"({"visibility":"private"})", bob).body, "{}");
  EXPECT_EQ(hs->Do("GET", path).body, R"({"visibility":"private"})");
}

// ---- The public room directory ----

hollowmere::PublicRoom Provided(int i, int64_t members) {
  // Only the ID, name and member count vary; Provided(1, 5) is "!p1:peer", named "Provided 1",
  // with 5 members.
  hollowmere::PublicRoom r;
  r.RoomID = "!p" + std::to_string(i) + ":peer";
  r.Name = "Provided " + std::to_string(i);
  r.JoinedMembersCount = members;
  return r;
}

// Keeps the order of the page. A body without a chunk gives an empty list, so callers that expect
// an empty page must check the status first.
std::vector<std::string> RoomIDsOf(const Resp& r) {
  std::vector<std::string> ids;
  if (!r.json.is_object() || !r.json.as_object().contains("chunk")) return ids;
  for (const auto& room : r.json.at("chunk").as_array()) ids.emplace_back(room.at("room_id").as_string());
  return ids;
}

// Distinct member counts fix the order completely. Equal counts would come out in a random order,
// since the list is shuffled before it is sorted.
TEST_P(DirectoryRoutesTest, PublicRoomPages) {
  // 60 rooms with distinct member counts: room i has 100 - i members.
  for (int i = 0; i < 60; ++i) hs->extraRooms.rooms.push_back(Provided(i, 100 - i));
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i) all.push_back("!p" + std::to_string(i) + ":peer");
  // Takes a half-open range: slice(50, 60) is the last ten rooms.
  auto slice = [&](int from, int to) { return std::vector<std::string>(all.begin() + from, all.begin() + to); };

  // Has to come before the requests with a token, because only a request without one builds the
  // list that they page through.
  auto first = hs->Do("GET", "/publicRooms");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(RoomIDsOf(first), slice(0, 50));
  EXPECT_EQ(first.Str("next_batch"), "T50");
  EXPECT_FALSE(first.json.as_object().contains("prev_batch"));
  EXPECT_EQ(first.json.at("total_room_count_estimate").as_int64(), 60);

  struct Case {
    std::string query;
    std::vector<std::string> rooms;
    std::string next, prev;
  };
  // With the default limit of 50, T50 leads back to T0 and has no next page. From T5 with limit 10
  // a previous page would start at -5, so none is offered. T100 lies past the end, giving an empty
  // page that still leads back to T50.
  for (const auto& c : std::vector<Case>{
           {"?since=T50", slice(50, 60), "<none>", "T0"},
           {"?since=50", slice(50, 60), "<none>", "T0"},
           {"?limit=10&since=T5", slice(5, 15), "T15", "<none>"},
           {"?limit=10&since=T20", slice(20, 30), "T30", "T10"},
           {"?since=T100", {}, "<none>", "T50"},
       }) {
    auto r = hs->Do("GET", "/publicRooms" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    EXPECT_EQ(RoomIDsOf(r), c.rooms) << c.query;
    EXPECT_EQ(r.Str("next_batch"), c.next) << c.query;
    EXPECT_EQ(r.Str("prev_batch"), c.prev) << c.query;
  }
  // The "T" is stripped and the remaining "x" is no number, which ends as an internal error,
  // whereas a malformed limit is a 400.
  ExpectError(hs->Do("GET", "/publicRooms?since=Tx"), 500, "M_UNKNOWN", "Internal Server Error");
  ExpectError(hs->Do("GET", "/publicRooms?limit=ten"), 400, "M_BAD_JSON", "limit param is not a number");
  // Limits no page can hold do not break the server.
  for (const std::string q : {"?limit=-5", "?limit=70000", "?limit=99999999999999999999"}) {
    // Twenty nines do not fit in 64 bits, so that limit is refused as not a number; the other two
    // are clamped and answered.
    auto r = hs->Do("GET", "/publicRooms" + q);
    EXPECT_TRUE(r.status == 200 || r.status == 400) << q << r.body;
  }
  // A limit of -5 is raised to 0, which stands for the default of 50.
  EXPECT_EQ(RoomIDsOf(hs->Do("GET", "/publicRooms?limit=-5")).size(), 50u);
  // A limit of 70000 is lowered to 32767, still far more than the 60 rooms there are.
  EXPECT_EQ(RoomIDsOf(hs->Do("GET", "/publicRooms?limit=70000")).size(), 60u);
}

// A room known both locally and to the provider must be listed once, but which of its two entries
// survives is random, so the checks have to hold for either.
TEST_P(DirectoryRoutesTest, PublicRoomsMergeLocalAndProvidedRooms) {
  std::string room = hs->CreateRoom(alice, R"({"visibility":"public","preset":"public_chat","name":"Chat About Cats",
                                               "room_alias_name":"cats","topic":"purring"})");
  hs->Join(bob, room);
  // Created without public visibility, so it must not appear; the counts of three below would give
  // it away.
  hs->CreateRoom(alice, R"({"name":"Not listed"})");
  // The provider also lists the local room, counting fewer members.
  hollowmere::PublicRoom copy;
  // Has the same name, alias and topic as the local room, so a search finds it whichever entry
  // survives. Only the member count, 1 against 2, tells them apart.
  copy.RoomID = room;
  copy.Name = "Chat About Cats";
  copy.CanonicalAlias = "#cats:test.local";
  copy.Topic = "purring";
  copy.JoinedMembersCount = 1;
  hs->extraRooms.rooms = {Provided(1, 5), copy, Provided(2, 1)};

  auto r = hs->Do("POST", "/publicRooms", R"({"limit":10})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto ids = RoomIDsOf(r);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), room), 1) << r.body;
  EXPECT_EQ(ids.size(), 3u) << r.body;
  // Only the first place is certain. If the provider's copy survives, it ties with "!p2:peer" at
  // one member, and their order is random.
  EXPECT_EQ(ids.front(), "!p1:peer");  // 5 members first
  for (const auto& entry : r.json.at("chunk").as_array()) {
    // The full comparison applies to the local entry, known by its two members; the loop passes
    // over the other rooms and the provider's copy.
    if (entry.at("room_id") != json::value(room) || entry.at("num_joined_members") != json::value(2)) continue;
    EXPECT_EQ(entry, json::parse(R"({"canonical_alias":"#cats:test.local","name":"Chat About Cats",
      "num_joined_members":2,"room_id":")" +
                                 room + R"(","topic":"purring","world_readable":false,
      "guest_can_join":false})"));
  }

  // The search looks at names, topics and canonical aliases, in any case;
  // the estimate counts every room.
  for (const std::string term : {"CATS", "Purr", "#cats:test", "provided 2"}) {
    // No search carries a token, so each one rebuilds the list and may pick the other copy of the
    // shared room.
    auto found = hs->Do("POST", "/publicRooms", R"({"filter":{"generic_search_term":")" + term + R"("}})");
    ASSERT_EQ(found.status, 200) << term;
    // The estimate is taken before the filter, so it stays at three while the page holds a single
    // match.
    EXPECT_EQ(found.json.at("total_room_count_estimate").as_int64(), 3) << term;
    EXPECT_EQ(RoomIDsOf(found).size(), 1u) << term;
  }
}

// Checks that the other server's page and tokens pass through unchanged, and then which requests
// must not leave this server.
TEST_P(DirectoryRoutesTest, PublicRoomsOfAnotherServer) {
  hollowmere::RespPublicRooms far;
  far.Chunk = {Provided(9, 3)};
  far.NextBatch = "opaque-token";
  far.TotalRoomCountEstimate = 7;
  hs->federation.publicRooms["far.away"] = {far};
  auto r = hs->Do("GET", "/publicRooms?server=far.away&limit=5&since=T3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(RoomIDsOf(r), std::vector<std::string>{"!p9:peer"});
  EXPECT_EQ(r.Str("next_batch"), "opaque-token");
  EXPECT_EQ(r.json.at("total_room_count_estimate").as_int64(), 7);
  // The token has to arrive with its "T": it belongs to the other server and must not be read as a
  // local offset.
  EXPECT_EQ(hs->federation.lastPublicRoomsQuery, (std::pair<int, std::string>{5, "T3"}));
  // No answer is scripted for this server, so the federation call fails and the client gets an
  // internal error.
  ExpectError(hs->Do("GET", "/publicRooms?server=unknown.place"), 500, "M_UNKNOWN", "Internal Server Error");

  // This server's own name, and a server named only in the body, are local.
  int calls = hs->federation.calls;
  EXPECT_EQ(hs->Do("GET", "/publicRooms?server=test.local").status, 200);
  EXPECT_EQ(hs->Do("POST", "/publicRooms", R"({"server":"far.away"})").status, 200);
  // A status of 200 would not show where the rooms came from; the unchanged call count proves that
  // both requests were answered locally.
  EXPECT_EQ(hs->federation.calls, calls);
}

// ---- User directory, TURN, capabilities ----

TEST_P(DirectoryRoutesTest, UserDirectorySearch) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 10; ++i) tokens.push_back(hs->Register("member" + std::to_string(i)));
  // Every search is made as alice, whose own name does not contain "member", so only the accounts
  // registered here match that term.
  auto search = [&](const std::string& term, int limit) {
    return hs->Do("POST", "/user_directory/search",
                  R"({"search_term":")" + term + R"(","limit":)" + std::to_string(limit) + "}", alice);
  };
  auto ten = search("member", 3);
  ASSERT_EQ(ten.status, 200) << ten.body;
  EXPECT_EQ(ten.json.at("results").as_array().size(), 10u) << "a limit below 10 is raised to 10";
  // Ten matches fill the page of ten exactly, yet the result is not limited: a full page alone
  // does not set the flag.
  EXPECT_EQ(ten.json.at("limited").as_bool(), false);
  // The eleventh match no longer fits a page of ten, which is what turns the flag on.
  hs->Register("member10");
  auto eleven = search("member", 10);
  EXPECT_EQ(eleven.json.at("results").as_array().size(), 10u);
  EXPECT_EQ(eleven.json.at("limited").as_bool(), true);

  // A local user who also shares a room with the caller appears once.
  std::string room = hs->CreateRoom(alice, R"({"preset":"public_chat"})");
  hs->Join(bob, room);
  auto bobs = search("bob", 10);
  // Bob can be found both as a local account and through the shared room, so a missing merge would
  // give two results.
  ASSERT_EQ(bobs.json.at("results").as_array().size(), 1u) << bobs.body;
  EXPECT_EQ(bobs.json.at("results").at(0),
            json::parse(R"({"user_id":"@bob:test.local","display_name":"bob","avatar_url":""})"));
  EXPECT_EQ(search("nobody", 10).body, R"({"results":[],"limited":false})");
}

// The route answers "{}" unless it has a lifetime, at least one URI, and either a shared secret or
// a full username and password.
TEST_P(DirectoryRoutesTest, TurnCredentials) {
  struct Case {
    config::TURN turn;
    std::string want;  // "" for the time-limited credential
  };
  // The first four rows each lack one thing: the lifetime, the URIs, any credential, and the
  // password. The fifth returns its fixed credentials with "90s" as a ttl of 90 seconds, and the
  // last derives them from the shared secret.
  for (const auto& c : std::vector<Case>{
           {{"", {"turn:t.example"}, "s3cret", "", ""}, "{}"},
           {{"1h", {}, "s3cret", "", ""}, "{}"},
           {{"1h", {"turn:t.example"}, "", "", ""}, "{}"},
           {{"1h", {"turn:t.example"}, "", "user", ""}, "{}"},
           {{"90s", {"turn:t.example", "turns:t.example"}, "", "user", "pass"},
            R"({"uris":["turn:t.example","turns:t.example"],"ttl":90,"username":"user","password":"pass"})"},
           {{"1h", {"turn:t.example"}, "s3cret", "", ""}, ""},
       }) {
    // Every row needs its own configuration and so its own server. The tokens from SetUp belong to
    // the replaced one, hence the new registration.
    hs = std::make_unique<RoomsHomeserver>(GetParam(), [&](config::Korvalin& cfg) { cfg.ClientAPI.TURN = c.turn; });
    std::string token = hs->Register("alice");
    auto r = hs->Do("GET", "/voip/turnServer", "", token);
    ASSERT_EQ(r.status, 200) << r.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, c.want);
      continue;
    }
    // The username is the expiry, then the user; the password its
    // HMAC-SHA1 under the shared secret.
    const std::string username = "1700003600:@alice:test.local";
    // The expiry is the server's time plus the ttl: 1700003600 - 3600 puts that time at
    // 1700000000, so this holds only while the fixture's clock is fixed there.
    EXPECT_EQ(r.json,
              json::parse(R"({"uris":["turn:t.example"],"ttl":3600,"username":")" + username + R"(","password":")" +
                          crypto::Base64Encode(crypto::HMACSHA1("s3cret", username)) + R"("})"));
  }
}

// Pins the default room version but takes the number of available ones from the library, so a
// newly supported version needs no change here.
TEST_P(DirectoryRoutesTest, Capabilities) {
  auto r = hs->Do("GET", "/capabilities", "", alice);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("capabilities").at("m.change_password"), json::parse(R"({"enabled":true})"));
  const auto& versions = r.json.at("capabilities").at("m.room_versions");
  EXPECT_EQ(versions.at("default").as_string(), "6");
  EXPECT_EQ(versions.at("available").at("6").as_string(), "stable");
  EXPECT_EQ(versions.at("available").as_object().size(), hollowmere::SupportedRoomVersions().size());
}

// Supplies the Engine values for the suite; a TEST_P without an instantiation has no parameter to
// run with.
KV_ENGINE_SUITE(DirectoryRoutesTest);

}  // namespace
}  // namespace korvalin::clientapi::routing
