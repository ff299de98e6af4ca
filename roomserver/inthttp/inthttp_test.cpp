/*
 * Checks that calls on the room server's internal API give the same results in process and over
 * HTTP, and that the HTTP client and server treat routes, failures, cached room versions and
 * malformed requests as expected. A scripted fake stands in for the room server: a test sets an
 * answer or failure under an operation's name, makes the call, and compares what comes back. The
 * table of cases joins those names to the API's member functions, so shared helpers can walk the
 * whole interface. The parameterised tests run once per transport; the rest build their own client
 * or server, because they look at one side of the connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/caching/caching.h"
#include "internal/httputil/internalapi_fixture_test.h"
#include "roomserver/inthttp/client.h"
#include "roomserver/inthttp/server.h"
#include "tests/testutil/events.h"

// Samples of the records that have a JSON form of their own.
namespace hollowmere {
// These overloads sit in the namespace of the types they fill, so that argument-dependent lookup
// finds them when a template calls PopulateSample unqualified. Moved elsewhere, they could be
// missed by such a call.
void PopulateSample(HeaderedEvent& ev) {
  korvalin::testing::EventSpec s;
  s.RoomID = "!r:a";
  s.Type = "m.room.member";
  s.Sender = "@alice:a";
  // In Matrix the state key of a membership event is the user whose membership it sets. A join is
  // sent by the joining user, so this equals Sender.
  s.StateKey = "@alice:a";
  s.Content = boost::json::object{{"membership", "join"}};
  // The builder makes the event from the spec, and Headered then wraps it in the type that the
  // API's records carry.
  ev = korvalin::testing::BuildEvent(s).Headered("6");
}
// The two halves differ, so an encoding that swapped or dropped one would not compare equal.
void PopulateSample(StateKeyTuple& t) { t = {"m.room.name", "sk"}; }
// The parentheses matter: they ask for 32 copies of 'h', whereas braces would pick the
// initializer-list constructor and give a string of two characters.
void PopulateSample(EventReference& r) { r = {"$prev:a", std::string(32, 'h')}; }
// The values are positional: content, state key, type, sender. The state key is empty because a
// room has a single name, which belongs to no user.
void PopulateSample(InviteV2StrippedState& s) { s = {R"({"name":"n"})", "", "m.room.name", "@alice:a"}; }
void PopulateSample(ClientEvent& e) {
  // Content is JSON held as text, as is Unsigned below. Both are whole objects, so they stay valid
  // when embedded in the JSON of the event.
  e.Content = R"({"membership":"join"})";
  e.EventID = "$ce:a";
  e.OriginServerTS = 1234;
  e.RoomID = "!r:a";
  e.Sender = "@alice:a";
  e.StateKey = "@alice:a";
  e.Type = "m.room.member";
  e.Unsigned = R"({"age":1})";
}
}  // namespace hollowmere

namespace korvalin::roomserver::api {
// Filled by position, the number first and the text second, so reordering the fields of the struct
// would break this line or change its meaning.
void PopulateSample(TransactionID& t) { t = {5, "txn"}; }
// Indexing creates the missing room entry and, inside it, the entry for the state tuple. The
// result is one room holding one tuple, which exercises both levels of the nested map.
void PopulateSample(QueryBulkStateContentResponse& r) { r.Rooms["!r:a"][{"m.room.name", ""}] = "The room"; }
void PopulateSample(QueryCurrentStateResponse& r) {
  hollowmere::HeaderedEvent ev;
  hollowmere::PopulateSample(ev);
  // The key repeats the type and state key of the event stored under it, so the entry is
  // consistent with how room state is indexed.
  r.StateEvents[{"m.room.member", "@alice:a"}] = ev;
}
}  // namespace korvalin::roomserver::api

namespace korvalin::roomserver::inthttp {
namespace {

using httputil::testing::Case;
using httputil::testing::OpCase;
using API = api::RoomserverInternalAPI;
using ::testing::HasSubstr;

// Answers every operation from its script.
class FakeRoomserverInternalAPI final : public API {
 public:
  // Public because tests write to it directly. A script is found by operation name, so the literal
  // in an override must match the name used in Cases() and in the Answer and Fail calls.
  httputil::testing::ScriptedOps ops;
  // The interface demands this setter and the next one. The fake calls neither of the components
  // they pass in, so both pointers are ignored.
  void SetFederationSenderAPI(federationsender::api::FederationSenderInternalAPI*) override {}
  void SetAppserviceAPI(appservice::api::AppServiceQueryAPI*) override {}
  // The overrides share one pattern: the context goes unused, and Serve gets the request to look
  // at and the response to fill. The returned Error tests true when the call failed, as the
  // EXPECT_TRUE checks further down rely on.
  Error SetRoomAlias(Context, const api::SetRoomAliasRequest& req, api::SetRoomAliasResponse& res) override {
    return ops.Serve("SetRoomAlias", req, res);
  }
  Error GetRoomIDForAlias(Context, const api::GetRoomIDForAliasRequest& req,
                          api::GetRoomIDForAliasResponse& res) override {
    return ops.Serve("GetRoomIDForAlias", req, res);
  }
  Error GetAliasesForRoomID(Context, const api::GetAliasesForRoomIDRequest& req,
                            api::GetAliasesForRoomIDResponse& res) override {
    return ops.Serve("GetAliasesForRoomID", req, res);
  }
  Error GetCreatorIDForAlias(Context, const api::GetCreatorIDForAliasRequest& req,
                             api::GetCreatorIDForAliasResponse& res) override {
    return ops.Serve("GetCreatorIDForAlias", req, res);
  }
  Error RemoveRoomAlias(Context, const api::RemoveRoomAliasRequest& req, api::RemoveRoomAliasResponse& res) override {
    return ops.Serve("RemoveRoomAlias", req, res);
  }
  // The interface gives this operation no return value, so the Error from Serve is discarded on
  // purpose. A caller can learn of a failure through the response alone, here through ErrMsg.
  void InputRoomEvents(Context, const api::InputRoomEventsRequest& req, api::InputRoomEventsResponse& res) override {
    (void)ops.Serve("InputRoomEvents", req, res);
  }
  Error PerformInvite(Context, const api::PerformInviteRequest& req, api::PerformInviteResponse& res) override {
    return ops.Serve("PerformInvite", req, res);
  }
  // Void as well, but its failures are reported in the response's optional Error rather than in a
  // plain message.
  void PerformJoin(Context, const api::PerformJoinRequest& req, api::PerformJoinResponse& res) override {
    (void)ops.Serve("PerformJoin", req, res);
  }
  void PerformPeek(Context, const api::PerformPeekRequest& req, api::PerformPeekResponse& res) override {
    (void)ops.Serve("PerformPeek", req, res);
  }
  Error PerformInboundPeek(Context, const api::PerformInboundPeekRequest& req,
                           api::PerformInboundPeekResponse& res) override {
    return ops.Serve("PerformInboundPeek", req, res);
  }
  void PerformUnpeek(Context, const api::PerformUnpeekRequest& req, api::PerformUnpeekResponse& res) override {
    (void)ops.Serve("PerformUnpeek", req, res);
  }
  Error PerformLeave(Context, const api::PerformLeaveRequest& req, api::PerformLeaveResponse& res) override {
    return ops.Serve("PerformLeave", req, res);
  }
  void PerformPublish(Context, const api::PerformPublishRequest& req, api::PerformPublishResponse& res) override {
    (void)ops.Serve("PerformPublish", req, res);
  }
  Error QueryLatestEventsAndState(Context, const api::QueryLatestEventsAndStateRequest& req,
                                  api::QueryLatestEventsAndStateResponse& res) override {
    return ops.Serve("QueryLatestEventsAndState", req, res);
  }
  Error QueryStateAfterEvents(Context, const api::QueryStateAfterEventsRequest& req,
                              api::QueryStateAfterEventsResponse& res) override {
    return ops.Serve("QueryStateAfterEvents", req, res);
  }
  Error QueryMissingAuthPrevEvents(Context, const api::QueryMissingAuthPrevEventsRequest& req,
                                   api::QueryMissingAuthPrevEventsResponse& res) override {
    return ops.Serve("QueryMissingAuthPrevEvents", req, res);
  }
  Error QueryEventsByID(Context, const api::QueryEventsByIDRequest& req, api::QueryEventsByIDResponse& res) override {
    return ops.Serve("QueryEventsByID", req, res);
  }
  Error QueryPublishedRooms(Context, const api::QueryPublishedRoomsRequest& req,
                            api::QueryPublishedRoomsResponse& res) override {
    return ops.Serve("QueryPublishedRooms", req, res);
  }
  Error QueryMembershipForUser(Context, const api::QueryMembershipForUserRequest& req,
                               api::QueryMembershipForUserResponse& res) override {
    return ops.Serve("QueryMembershipForUser", req, res);
  }
  Error QueryMembershipsForRoom(Context, const api::QueryMembershipsForRoomRequest& req,
                                api::QueryMembershipsForRoomResponse& res) override {
    return ops.Serve("QueryMembershipsForRoom", req, res);
  }
  Error QueryServerJoinedToRoom(Context, const api::QueryServerJoinedToRoomRequest& req,
                                api::QueryServerJoinedToRoomResponse& res) override {
    return ops.Serve("QueryServerJoinedToRoom", req, res);
  }
  Error QueryServerAllowedToSeeEvent(Context, const api::QueryServerAllowedToSeeEventRequest& req,
                                     api::QueryServerAllowedToSeeEventResponse& res) override {
    return ops.Serve("QueryServerAllowedToSeeEvent", req, res);
  }
  Error QueryMissingEvents(Context, const api::QueryMissingEventsRequest& req,
                           api::QueryMissingEventsResponse& res) override {
    return ops.Serve("QueryMissingEvents", req, res);
  }
  Error QueryStateAndAuthChain(Context, const api::QueryStateAndAuthChainRequest& req,
                               api::QueryStateAndAuthChainResponse& res) override {
    return ops.Serve("QueryStateAndAuthChain", req, res);
  }
  // The prefix does not decide the form: backfill returns an Error, as do invite, inbound peek,
  // leave and forget, while join, peek, unpeek and publish return nothing.
  Error PerformBackfill(Context, const api::PerformBackfillRequest& req, api::PerformBackfillResponse& res) override {
    return ops.Serve("PerformBackfill", req, res);
  }
  Error QueryRoomVersionCapabilities(Context, const api::QueryRoomVersionCapabilitiesRequest& req,
                                     api::QueryRoomVersionCapabilitiesResponse& res) override {
    return ops.Serve("QueryRoomVersionCapabilities", req, res);
  }
  Error QueryRoomVersionForRoom(Context, const api::QueryRoomVersionForRoomRequest& req,
                                api::QueryRoomVersionForRoomResponse& res) override {
    return ops.Serve("QueryRoomVersionForRoom", req, res);
  }
  Error QueryCurrentState(Context, const api::QueryCurrentStateRequest& req,
                          api::QueryCurrentStateResponse& res) override {
    return ops.Serve("QueryCurrentState", req, res);
  }
  Error QueryRoomsForUser(Context, const api::QueryRoomsForUserRequest& req,
                          api::QueryRoomsForUserResponse& res) override {
    return ops.Serve("QueryRoomsForUser", req, res);
  }
  Error QueryBulkStateContent(Context, const api::QueryBulkStateContentRequest& req,
                              api::QueryBulkStateContentResponse& res) override {
    return ops.Serve("QueryBulkStateContent", req, res);
  }
  Error QuerySharedUsers(Context, const api::QuerySharedUsersRequest& req,
                         api::QuerySharedUsersResponse& res) override {
    return ops.Serve("QuerySharedUsers", req, res);
  }
  Error QueryKnownUsers(Context, const api::QueryKnownUsersRequest& req, api::QueryKnownUsersResponse& res) override {
    return ops.Serve("QueryKnownUsers", req, res);
  }
  Error QueryAuthChain(Context, const api::QueryAuthChainRequest& req, api::QueryAuthChainResponse& res) override {
    return ops.Serve("QueryAuthChain", req, res);
  }
  Error QueryServerBannedFromRoom(Context, const api::QueryServerBannedFromRoomRequest& req,
                                  api::QueryServerBannedFromRoomResponse& res) override {
    return ops.Serve("QueryServerBannedFromRoom", req, res);
  }
  Error PerformForget(Context, const api::PerformForgetRequest& req, api::PerformForgetResponse& res) override {
    return ops.Serve("PerformForget", req, res);
  }
};

// Pairs the name of an operation with a pointer to the interface's member function. Calls through
// such a pointer dispatch virtually, so one list serves the fake and the HTTP client alike. Three
// tests walk it, and an operation added to the interface goes unchecked by them until it has an
// entry here. The two setters are left out because they have no request or response to carry.
std::vector<OpCase<API>> Cases() {
  return {
      Case<API>("SetRoomAlias", &API::SetRoomAlias),
      Case<API>("GetRoomIDForAlias", &API::GetRoomIDForAlias),
      Case<API>("GetAliasesForRoomID", &API::GetAliasesForRoomID),
      Case<API>("GetCreatorIDForAlias", &API::GetCreatorIDForAlias),
      Case<API>("RemoveRoomAlias", &API::RemoveRoomAlias),
      Case<API>("InputRoomEvents", &API::InputRoomEvents),
      Case<API>("PerformInvite", &API::PerformInvite),
      Case<API>("PerformJoin", &API::PerformJoin),
      Case<API>("PerformPeek", &API::PerformPeek),
      Case<API>("PerformInboundPeek", &API::PerformInboundPeek),
      Case<API>("PerformUnpeek", &API::PerformUnpeek),
      Case<API>("PerformLeave", &API::PerformLeave),
      Case<API>("PerformPublish", &API::PerformPublish),
      Case<API>("QueryLatestEventsAndState", &API::QueryLatestEventsAndState),
      Case<API>("QueryStateAfterEvents", &API::QueryStateAfterEvents),
      Case<API>("QueryMissingAuthPrevEvents", &API::QueryMissingAuthPrevEvents),
      Case<API>("QueryEventsByID", &API::QueryEventsByID),
      Case<API>("QueryPublishedRooms", &API::QueryPublishedRooms),
      Case<API>("QueryMembershipForUser", &API::QueryMembershipForUser),
      Case<API>("QueryMembershipsForRoom", &API::QueryMembershipsForRoom),
      Case<API>("QueryServerJoinedToRoom", &API::QueryServerJoinedToRoom),
      Case<API>("QueryServerAllowedToSeeEvent", &API::QueryServerAllowedToSeeEvent),
      Case<API>("QueryMissingEvents", &API::QueryMissingEvents),
      Case<API>("QueryStateAndAuthChain", &API::QueryStateAndAuthChain),
      Case<API>("PerformBackfill", &API::PerformBackfill),
      Case<API>("QueryRoomVersionCapabilities", &API::QueryRoomVersionCapabilities),
      Case<API>("QueryRoomVersionForRoom", &API::QueryRoomVersionForRoom),
      Case<API>("QueryCurrentState", &API::QueryCurrentState),
      Case<API>("QueryRoomsForUser", &API::QueryRoomsForUser),
      Case<API>("QueryBulkStateContent", &API::QueryBulkStateContent),
      Case<API>("QuerySharedUsers", &API::QuerySharedUsers),
      Case<API>("QueryKnownUsers", &API::QueryKnownUsers),
      Case<API>("QueryAuthChain", &API::QueryAuthChain),
      Case<API>("QueryServerBannedFromRoom", &API::QueryServerBannedFromRoom),
      Case<API>("PerformForget", &API::PerformForget),
  };
}

// Each call makes a separate cache, so tests do not see one another's room versions. The check is
// an EXPECT because the ASSERT macros return without a value and do not compile in a function that
// has a result.
std::shared_ptr<caching::Caches> NewCaches() {
  auto caches = caching::NewInMemoryLRUCache(false);
  EXPECT_TRUE(caches.ok());
  return *caches;
}

// Supplies what the shared transport fixture cannot know for itself: how to make a room server
// client and how to register the room server's routes. Test bodies then use Target() to make calls
// and impl_ to script the answers, without asking which transport is in use.
class RoomserverInternalAPITest : public httputil::testing::InternalAPITransportTest<API, FakeRoomserverInternalAPI> {
 protected:
  // The unique_ptr from the factory converts to the shared_ptr that the fixture expects, handing
  // over ownership. The cache is passed by reference and must outlive the client, so it is a
  // member and not a local.
  std::shared_ptr<API> NewClient(const std::string& connect, http::Client& httpClient) override {
    return NewRoomserverClient(connect, httpClient, *caches_);
  }
  // The qualification is needed. Inside the class the plain name finds this member first and hides
  // the free function, so an unqualified call would recurse.
  void AddRoutes(http::Router& router, FakeRoomserverInternalAPI& impl) override { inthttp::AddRoutes(router, impl); }
  // GoogleTest constructs a new fixture object for each test, so the cache starts empty each time.
  // A version left from an earlier test could otherwise be answered without reaching the fake.
  std::shared_ptr<caching::Caches> caches_ = NewCaches();
};

// Target() is the side being called and impl_ the side that answers, so the helper can compare
// what was sent with what arrived.
TEST_P(RoomserverInternalAPITest, EveryFieldOfEveryOperationArrives) {
  httputil::testing::ExpectEveryFieldArrives(Target(), impl_, Cases());
}

TEST_P(RoomserverInternalAPITest, FailuresArrive) {
  httputil::testing::ExpectFailuresArrive(Target(), impl_, Cases());
  // Failures carried in the response travel as any other field.
  api::InputRoomEventsResponse in;
  // The answer is written as JSON under the record's own field names. This operation has no Error
  // to return, so a refusal has to come back in these two fields.
  impl_.ops.Answer("InputRoomEvents", boost::json::object{{"ErrMsg", "refused"}, {"NotAllowed", true}});
  // An empty request is enough, since the script is chosen by operation name.
  Target().InputRoomEvents(Context::Background(), {}, in);
  EXPECT_EQ(in.ErrMsg, "refused");
  EXPECT_TRUE(in.NotAllowed);
}

// A TEST_P produces no cases until it is instantiated. Running the same bodies on both transports
// is what shows that HTTP changes nothing a caller can see; TransportName labels the cases in the
// output.
INSTANTIATE_TEST_SUITE_P(Transports, RoomserverInternalAPITest,
                         ::testing::Values(httputil::testing::Transport::kInProcess,
                                           httputil::testing::Transport::kHTTP),
                         httputil::testing::TransportName);

// Fixes the path and the span name of each listed operation as seen from outside the client. The
// paths are written out instead of taken from the constants in routes.h, so an accidental edit
// there makes this test fail. The spelling is deliberately uneven: three alias lookups start with
// a capital, and the joined-to-room path ends in "Path".
TEST(RoomserverClientTest, EachOperationHasItsRouteAndSpan) {
  // Takes the place of the room server, so this test needs no fake.
  httputil::testing::RecordingServer srv;
  http::Client httpClient;
  auto caches = NewCaches();
  auto client = NewRoomserverClient(srv.Connect(), httpClient, *caches);
  // The keys must match the names in Cases(); the first string of a pair is the path without the
  // "/api" prefix, the second the span name.
  httputil::testing::ExpectRoutesAndSpans<API>(
      srv, *client, Cases(),
      {
          {"SetRoomAlias", {"/roomserver/setRoomAlias", "SetRoomAlias"}},
          {"GetRoomIDForAlias", {"/roomserver/GetRoomIDForAlias", "GetRoomIDForAlias"}},
          {"GetAliasesForRoomID", {"/roomserver/GetAliasesForRoomID", "GetAliasesForRoomID"}},
          {"GetCreatorIDForAlias", {"/roomserver/GetCreatorIDForAlias", "GetCreatorIDForAlias"}},
          {"RemoveRoomAlias", {"/roomserver/removeRoomAlias", "RemoveRoomAlias"}},
          {"InputRoomEvents", {"/roomserver/inputRoomEvents", "InputRoomEvents"}},
          {"PerformInvite", {"/roomserver/performInvite", "PerformInvite"}},
          {"PerformJoin", {"/roomserver/performJoin", "PerformJoin"}},
          {"PerformPeek", {"/roomserver/performPeek", "PerformPeek"}},
          {"PerformInboundPeek", {"/roomserver/performInboundPeek", "PerformInboundPeek"}},
          {"PerformUnpeek", {"/roomserver/performUnpeek", "PerformUnpeek"}},
          {"PerformLeave", {"/roomserver/performLeave", "PerformLeave"}},
          {"PerformPublish", {"/roomserver/performPublish", "PerformPublish"}},
          {"QueryLatestEventsAndState", {"/roomserver/queryLatestEventsAndState", "QueryLatestEventsAndState"}},
          {"QueryStateAfterEvents", {"/roomserver/queryStateAfterEvents", "QueryStateAfterEvents"}},
          {"QueryMissingAuthPrevEvents", {"/roomserver/queryMissingAuthPrevEvents", "QueryMissingAuthPrevEvents"}},
          {"QueryEventsByID", {"/roomserver/queryEventsByID", "QueryEventsByID"}},
          {"QueryPublishedRooms", {"/roomserver/queryPublishedRooms", "QueryPublishedRooms"}},
          {"QueryMembershipForUser", {"/roomserver/queryMembershipForUser", "QueryMembershipForUser"}},
          {"QueryMembershipsForRoom", {"/roomserver/queryMembershipsForRoom", "QueryMembershipsForRoom"}},
          {"QueryServerJoinedToRoom", {"/roomserver/queryServerJoinedToRoomPath", "QueryServerJoinedToRoom"}},
          {"QueryServerAllowedToSeeEvent",
           {"/roomserver/queryServerAllowedToSeeEvent", "QueryServerAllowedToSeeEvent"}},
          {"QueryMissingEvents", {"/roomserver/queryMissingEvents", "QueryMissingEvents"}},
          {"QueryStateAndAuthChain", {"/roomserver/queryStateAndAuthChain", "QueryStateAndAuthChain"}},
          {"PerformBackfill", {"/roomserver/performBackfill", "PerformBackfill"}},
          {"QueryRoomVersionCapabilities",
           {"/roomserver/queryRoomVersionCapabilities", "QueryRoomVersionCapabilities"}},
          {"QueryRoomVersionForRoom", {"/roomserver/queryRoomVersionForRoom", "QueryRoomVersionForRoom"}},
          {"QueryCurrentState", {"/roomserver/queryCurrentState", "QueryCurrentState"}},
          {"QueryRoomsForUser", {"/roomserver/queryRoomsForUser", "QueryRoomsForUser"}},
          {"QueryBulkStateContent", {"/roomserver/queryBulkStateContent", "QueryBulkStateContent"}},
          {"QuerySharedUsers", {"/roomserver/querySharedUsers", "QuerySharedUsers"}},
          {"QueryKnownUsers", {"/roomserver/queryKnownUsers", "QueryKnownUsers"}},
          {"QueryAuthChain", {"/roomserver/queryAuthChain", "QueryAuthChain"}},
          {"QueryServerBannedFromRoom", {"/roomserver/queryServerBannedFromRoom", "QueryServerBannedFromRoom"}},
          {"PerformForget", {"/roomserver/performForget", "PerformForget"}},
      });
}

TEST(RoomserverClientTest, ACallThatFailsIsReportedInTheOperationsForm) {
  // A port nothing listens on.
  std::string connect;
  {
    // The server exists just long enough to obtain a real local address. Leaving the block
    // destroys it, and connect, declared outside, keeps the address for the client to fail on.
    http::testing::TestServer gone([](http::Request&) { return http::Response{}; });
    connect = "http://" + gone.address();
  }
  // The client holds on to neither a copy of the HTTP client nor of the cache, so both are
  // declared before it and are destroyed after it.
  http::Client httpClient;
  auto caches = NewCaches();
  auto client = NewRoomserverClient(connect, httpClient, *caches);
  Context ctx = Context::Background();

  // PerformJoin cannot return an Error, so the client has to place the transport failure in the
  // response itself.
  api::PerformJoinResponse join;
  client->PerformJoin(ctx, {}, join);
  // An ASSERT, because the lines below dereference the optional and must not run when it is empty.
  ASSERT_TRUE(join.Error.has_value());
  EXPECT_THAT(join.Error->Msg, ::testing::StartsWith("failed to communicate with roomserver: "));
  // No reply arrived to take a code from, so both codes stay zero and the message alone tells what
  // went wrong.
  EXPECT_EQ(join.Error->Code, api::PerformErrorCode{0});
  EXPECT_EQ(join.Error->RemoteCode, 0);
  // Peek, unpeek and publish report in the same form as join; for them the presence of the error
  // is enough.
  api::PerformPeekResponse peek;
  client->PerformPeek(ctx, {}, peek);
  EXPECT_TRUE(peek.Error.has_value());
  api::PerformUnpeekResponse unpeek;
  client->PerformUnpeek(ctx, {}, unpeek);
  EXPECT_TRUE(unpeek.Error.has_value());
  api::PerformPublishResponse publish;
  client->PerformPublish(ctx, {}, publish);
  EXPECT_TRUE(publish.Error.has_value());
  // Here the failure is a plain string, so a non-empty message is what marks it.
  api::InputRoomEventsResponse input;
  client->InputRoomEvents(ctx, {}, input);
  EXPECT_FALSE(input.ErrMsg.empty());
  api::QueryAuthChainResponse chain;
  // Stands for the operations that do return an Error: the failure comes back as the result, not
  // in the response.
  EXPECT_TRUE(client->QueryAuthChain(ctx, {}, chain));
}

// Follows one room through three queries: a failure that leaves the cache empty, a success that
// fills it, and a repeat answered from it. The cache object stays the same throughout, while the
// server behind the client changes.
TEST(RoomserverClientTest, RoomVersionsComeFromTheCacheOnceKnown) {
  FakeRoomserverInternalAPI impl;
  httputil::testing::InternalAPITestServer server;
  AddRoutes(server.API(), impl);
  server.Start();
  auto caches = NewCaches();
  auto client = NewRoomserverClient(server.Connect(), server.Client(), *caches);
  Context ctx = Context::Background();

  // A failed query stores nothing.
  impl.ops.Fail("QueryRoomVersionForRoom", "down");
  api::QueryRoomVersionForRoomResponse res;
  EXPECT_TRUE(client->QueryRoomVersionForRoom(ctx, {"!r:a"}, res));
  // Looks in the cache directly, by room ID. An entry stored after the failure would be served to
  // later callers as if the room server had given it.
  EXPECT_FALSE(caches->GetRoomVersion("!r:a").has_value());

  // A new fake has no script yet, so the failure set on the first one does not carry over. The
  // cache is what the two clients have in common.
  FakeRoomserverInternalAPI fresh;
  httputil::testing::InternalAPITestServer second;
  AddRoutes(second.API(), fresh);
  second.Start();
  // Assigning destroys the first client; the new one talks to the second server but is given the
  // same cache.
  client = NewRoomserverClient(second.Connect(), second.Client(), *caches);
  fresh.ops.Answer("QueryRoomVersionForRoom", boost::json::object{{"room_version", "5"}});
  // The cache has no entry yet, so this query goes to the server. The scripted "5" should arrive
  // in the response and also be stored under "!r:a".
  ASSERT_FALSE(client->QueryRoomVersionForRoom(ctx, {"!r:a"}, res));
  EXPECT_EQ(res.RoomVersion.str(), "5");
  // With value_or a missing entry fails the comparison instead of dereferencing an empty optional.
  EXPECT_EQ(caches->GetRoomVersion("!r:a").value_or(hollowmere::RoomVersion("")).str(), "5");

  // Now the server is not asked.
  fresh.ops.Fail("QueryRoomVersionForRoom", "must not be asked");
  // A separate response, since res already holds "5" and would pass the check even if nothing were
  // written.
  api::QueryRoomVersionForRoomResponse cached;
  // The server would now answer with a failure, so success together with "5" can come only from
  // the cache.
  ASSERT_FALSE(client->QueryRoomVersionForRoom(ctx, {"!r:a"}, cached));
  EXPECT_EQ(cached.RoomVersion.str(), "5");
}

// Sends raw requests, since the generated client calls always use the right method and a
// well-formed body. One route is enough to show the handling of method, syntax and field types.
TEST(InternalAPIServerTest, RefusesWhatIsNotAPostOfItsRequestRecord) {
  FakeRoomserverInternalAPI impl;
  httputil::testing::InternalAPITestServer server;
  AddRoutes(server.API(), impl);
  server.Start();
  auto post = [&](const std::string& method, const std::string& body) {
    http::Request req;
    req.method = method;
    // Spells out the full target: connect address, the "/api" prefix, then the route's path.
    req.target = server.Connect() + "/api/roomserver/queryEventsByID";
    req.body = body;
    auto res = server.Client().Do(Context::Background(), req);
    EXPECT_TRUE(res.ok());
    // If the exchange itself failed, the EXPECT has recorded it, and a default response avoids
    // reading a result that is not there.
    return res.ok() ? *res : http::Response{};
  };
  // The body is empty too, yet 405 and not 400 is expected: the method is judged before the body.
  EXPECT_EQ(post("GET", "").status, 405);
  // An object that is never closed, so parsing fails before any field is looked at. The reply must
  // still carry a "message" key for the caller to report.
  http::Response notJSON = post("POST", "{");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_THAT(notJSON.body, HasSubstr("\"message\""));
  // Valid JSON this time, but a string where the record has a list, so the refusal comes from the
  // conversion to the request type.
  EXPECT_EQ(post("POST", R"({"event_ids":"not a list"})").status, 400);
  // The same field with a proper list is accepted, which shows that the refusals above were due to
  // the bodies and not to the route.
  EXPECT_EQ(post("POST", R"({"event_ids":["$a"]})").status, 200);
}

}  // namespace
}  // namespace korvalin::roomserver::inthttp
