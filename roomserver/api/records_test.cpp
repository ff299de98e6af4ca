/*
 * These tests pin the room server API records at two places: how failures become client replies
 * and error values, and what the records look like as JSON. Small helpers build events and list
 * the keys of a default record; the tests then compare exact keys, bodies and round trips. Some
 * round trips pass through JSON text and others through the value in memory, the former also
 * covering escaping and parsing. A change to a JSONFields list, to the flat key format or to an
 * error text is meant to show up here first.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "hollowmere/auth.h"
#include "hollowmere/auth_fixture_test.h"
#include "roomserver/api/internal_api.h"

namespace korvalin::roomserver::api {
namespace {

namespace json = boost::json;

// Builds an event from the fixture and attaches the room version. A stateKey of nullopt makes an
// ordinary event, while an empty string makes a state event whose key is empty; the two are not
// the same.
hollowmere::HeaderedEvent MakeHeadered(const std::string& id, const std::string& type,
                                       std::optional<std::string> stateKey, const std::string& content = "{}") {
  hollowmere::testing::EventFields f;
  f.id = id;
  f.type = type;
  f.sender = "@alice:a";
  f.state_key = std::move(stateKey);
  f.content = content;
  // The version is given twice, once for building the event and once for its header, and the two
  // should agree, since the header's version decides how the event is parsed back.
  return hollowmere::testing::MakeEvent("1", f).Headered("1");
}

// A Boost.JSON object is walked in insertion order, so the result shows the order of writing as
// well as the names. as_object throws on anything else, which fails the test.
std::vector<std::string> Keys(const json::value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// Writes a default-built record, so T must be default constructible. Members without a value have
// to be written too, or their keys would be missing here: an empty optional appears as null, not
// as an absent key.
template <class T>
std::vector<std::string> KeysOf() {
  return Keys(ToJSON(T{}));
}

// Goes through the codes one by one, checking the HTTP status as well as the exact body text that
// a client would get.
TEST(PerformErrorTest, JSONResponseByCode) {
  struct Case {
    PerformErrorCode code;
    int64_t remote;
    std::string msg;
    int wantCode;
    std::string wantBody;
  };
  // Stands for the JSON body of a remote server. It is expected back unchanged in one row, and
  // must not leak in the row where the remote status is 0.
  const std::string remoteBody = R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow down"})";
  // The remote code appears with and without a status, and the last two rows use numbers that are
  // no enumerator. In the row with code 9 the remote status is 7, which shows that RemoteCode
  // counts for PerformErrRemote alone.
  std::vector<Case> cases = {
      {PerformErrorNotAllowed, 0, "no", 403, R"({"errcode":"M_FORBIDDEN","error":"no"})"},
      {PerformErrorBadRequest, 0, "bad", 400, R"({"errcode":"M_UNKNOWN","error":"bad"})"},
      {PerformErrorNoRoom, 0, "gone", 404, R"({"errcode":"M_NOT_FOUND","error":"gone"})"},
      {PerformErrorNoOperation, 0, "noop", 403, R"({"errcode":"M_FORBIDDEN","error":"noop"})"},
      {PerformErrRemote, 429, remoteBody, 429, remoteBody},
      // A failure's own text never reaches the client.
      {PerformErrRemote, 0, remoteBody, 500, R"({"message":"Internal Server Error"})"},
      {PerformErrorCode{0}, 0, "odd", 500, R"({"message":"Internal Server Error"})"},
      {PerformErrorCode{9}, 7, "odd", 500, R"({"message":"Internal Server Error"})"},
  };
  for (const auto& c : cases) {
    // Names the code in failure output. The two remote rows share the number 5, so tell them apart
    // by the compared values.
    SCOPED_TRACE(static_cast<int64_t>(c.code));
    // Braces fill the members in declaration order, Msg, RemoteCode, Code, so reordering them in
    // the struct would break this line.
    PerformError e{c.msg, c.remote, c.code};
    util::JSONResponse res = e.JSONResponse();
    EXPECT_EQ(res.Code, c.wantCode);
    // Compares the encoded text and not the JSON value, so key order counts as well, and the raw
    // remote body is checked in the form in which it is sent.
    auto body = util::EncodeBody(res.JSON);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, c.wantBody);
  }
}

// Follows a record into an error value, through a wrapper and back out again.
TEST(PerformErrorTest, IsAnErrorValue) {
  PerformError e{"room is gone", 0, PerformErrorNoRoom};
  EXPECT_EQ(e.Error(), "3 : room is gone");
  // Wrapping adds text in front but keeps the inner error in the chain, which is what lets
  // FindPerformError look past "join: ".
  Error err = Errorf("join: {}", e.ToError());
  EXPECT_EQ(err.Message(), "join: 3 : room is gone");
  const PerformError* found = FindPerformError(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, PerformErrorNoRoom);
  // An error without a PerformError in its chain gives null, so callers have to check before
  // reading a code.
  EXPECT_EQ(FindPerformError(NewError("other")), nullptr);
}

// Covers the three outcomes of Err: no error, a plain error and a refusal. The braces fill ErrMsg
// and then NotAllowed.
TEST(InputRoomEventsResponseTest, Err) {
  // A default response has an empty ErrMsg and so converts to an error value that tests as false.
  EXPECT_FALSE(InputRoomEventsResponse{}.Err());

  Error plain = InputRoomEventsResponse{"state went wrong", false}.Err();
  EXPECT_EQ(plain.Message(), "InputRoomEventsResponse: state went wrong");
  // Text alone must not turn into a refusal; the NotAllowed flag decides.
  EXPECT_FALSE(hollowmere::IsNotAllowed(plain));

  // A reason without the rules' prefix, which has to arrive in Reason unchanged.
  Error refused = InputRoomEventsResponse{"sender not in room", true}.Err();
  ASSERT_TRUE(hollowmere::IsNotAllowed(refused));
  EXPECT_EQ(As<hollowmere::NotAllowed>(refused)->Reason, "sender not in room");

  // The room server's own refusal, as its text travels: the rules' prefix
  // is not doubled.
  Error input = InputRoomEventsResponse{hollowmere::MakeNotAllowed("sender not in room").Message(), true}.Err();
  EXPECT_EQ(input.Message(), "eventauth: sender not in room");
  // The reason is compared as well as the message, since a doubled prefix would show in one and a
  // leftover prefix in the other.
  EXPECT_EQ(As<hollowmere::NotAllowed>(input)->Reason, "sender not in room");
}

TEST(PerformBackfillRequestTest, PrevEventIDsSortedWithoutRepeats) {
  PerformBackfillRequest req;
  // Two extremities share $x, and the first list is out of order, so this input needs both the
  // sorting and the removal of repeats.
  req.BackwardsExtremities = {{"$a", {"$y", "$x"}}, {"$b", {"$x"}}};
  EXPECT_EQ(req.PrevEventIDs(), (std::vector<std::string>{"$x", "$y"}));
  // With no extremities the result is an empty list and not a failure.
  EXPECT_TRUE(PerformBackfillRequest{}.PrevEventIDs().empty());
}

// Checks the exact spelling of one flat key and then that reading restores the nested map.
TEST(BulkStateContentJSONTest, FlatKeysRoundTrip) {
  QueryBulkStateContentResponse res;
  // The empty state key is the interesting case: its flat key ends in the separator, and reading
  // must still find three parts.
  res.Rooms["!r"][{"m.room.name", ""}] = "Hello";
  res.Rooms["!r"][{"m.room.member", "@a:b"}] = "join";
  res.Rooms["!s"][{"m.room.topic", ""}] = "t";
  json::value v = ToJSON(res);
  const std::string key = std::string("!r") + '\x1f' + "m.room.name" + '\x1f';
  ASSERT_TRUE(v.as_object().contains(key));
  EXPECT_EQ(v.as_object().at(key), "Hello");
  // Two tuples of one room and one of another give three members at the top level; nothing is
  // nested by room.
  EXPECT_EQ(v.as_object().size(), 3u);

  // Going through text also covers the separator's escaping, since a control character has to be
  // escaped inside a JSON string.
  auto back = FromJSONText<QueryBulkStateContentResponse>(json::serialize(v));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Rooms, res.Rooms);
}

// Pins the known limit of the flat format, so that nobody relies on such keys coming back.
TEST(BulkStateContentJSONTest, SeparatorInsidePartIsNotPreserved) {
  QueryBulkStateContentResponse res;
  // The separator is added as a separate character because a hex escape in a string literal takes
  // in all hex digits after it, so "\x1fb" would not be the separator followed by b. The flat key
  // has four parts here, and the state key comes back as "@a".
  res.Rooms["!r"][{"m.room.member", std::string("@a") + '\x1f' + "b"}] = "join";
  auto back = FromJSON<QueryBulkStateContentResponse>(ToJSON(res));
  // Reading succeeds all the same: extra parts are not an error, and the loss shows only in the
  // comparison below.
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_NE(back->Rooms, res.Rooms);
}

TEST(BulkStateContentJSONTest, MalformedBodiesAreErrors) {
  // In order: a body that is no object, a key with one part, a key with two parts, and a
  // well-formed key whose value is a number instead of text. The doubled backslash leaves the
  // escape for the JSON parser to resolve.
  for (const std::string& body :
       {std::string(R"([1,2])"), std::string(R"({"!r":"x"})"), std::string("{\"!r\\u001fm.room.name\":\"x\"}"),
        std::string("{\"!r\\u001fm.room.name\\u001f\":5}")}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(FromJSONText<QueryBulkStateContentResponse>(body).ok());
  }
}

// The same flat format with two parts per key and whole events as values.
TEST(CurrentStateJSONTest, RoundTripAndMalformedKeys) {
  QueryCurrentStateResponse res;
  // A state event with an empty key beside one with a user as its key, so that both key forms go
  // through the round trip.
  res.StateEvents[{"m.room.create", ""}] = MakeHeadered("$c:a", "m.room.create", "");
  res.StateEvents[{"m.room.member", "@alice:a"}] =
      MakeHeadered("$m:a", "m.room.member", "@alice:a", R"({"membership":"join"})");
  json::value v = ToJSON(res);
  const std::string key = std::string("m.room.member") + '\x1f' + "@alice:a";
  ASSERT_TRUE(v.as_object().contains(key));
  // The room version has to be inside the event's JSON, as the reader has no other place to get it
  // from.
  EXPECT_EQ(v.as_object().at(key).as_object().at("_room_version"), "1");

  auto back = FromJSON<QueryCurrentStateResponse>(v);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->StateEvents.size(), 2u);
  // Looks the event up by its tuple and checks its ID, which shows that the events were not
  // swapped between keys.
  EXPECT_EQ(back->StateEvents.at({"m.room.member", "@alice:a"}).EventRef().EventID(), "$m:a");

  // A key without a separator, a value that is not an event, a non-object.
  json::object noSep;
  // Takes a valid event and puts it under a key without the separator, so the key is the sole
  // reason for the failure. The next check does the reverse, with a good key and a bad value.
  noSep["m.room.create"] = v.as_object().at(std::string("m.room.create") + '\x1f');
  EXPECT_FALSE(FromJSON<QueryCurrentStateResponse>(noSep).ok());
  EXPECT_FALSE(FromJSONText<QueryCurrentStateResponse>("{\"m.room.create\\u001f\":\"x\"}").ok());
  EXPECT_FALSE(FromJSONText<QueryCurrentStateResponse>("\"x\"").ok());
}

// Pins the wire keys of the records in one table, order included. Renaming or moving a Field
// breaks its row, and a new record should get a row here.
TEST(RecordJSONTest, KeysOfEveryRecord) {
  using K = std::vector<std::string>;
  // The name is there for the failure message, since the key lists alone would not always tell
  // which record differs.
  struct Case {
    const char* name;
    K got;
    K want;
  };
  // A row with an empty list belongs to a record that is written without keys.
  // QueryBulkStateContentResponse and QueryCurrentStateResponse have no row: their keys come from
  // their data, so a default one has none, and the tests above check them.
  std::vector<Case> cases = {
      {"TransactionID", KeysOf<TransactionID>(), {"session_id", "id"}},
      {"InputRoomEvent",
       KeysOf<InputRoomEvent>(),
       {"kind", "event", "auth_event_ids", "has_state", "state_event_ids", "send_as_server", "transaction_id"}},
      {"InputRoomEventsRequest", KeysOf<InputRoomEventsRequest>(), {"input_room_events"}},
      {"InputRoomEventsResponse", KeysOf<InputRoomEventsResponse>(), {"ErrMsg", "NotAllowed"}},
      {"PerformError", KeysOf<PerformError>(), {"Msg", "RemoteCode", "Code"}},
      {"GetAliasesForRoomIDRequest", KeysOf<GetAliasesForRoomIDRequest>(), {"room_id"}},
      {"GetAliasesForRoomIDResponse", KeysOf<GetAliasesForRoomIDResponse>(), {"aliases"}},
      {"GetCreatorIDForAliasRequest", KeysOf<GetCreatorIDForAliasRequest>(), {"alias"}},
      {"GetCreatorIDForAliasResponse", KeysOf<GetCreatorIDForAliasResponse>(), {"user_id"}},
      {"GetRoomIDForAliasRequest", KeysOf<GetRoomIDForAliasRequest>(), {"alias", "include_appservices"}},
      {"GetRoomIDForAliasResponse", KeysOf<GetRoomIDForAliasResponse>(), {"room_id"}},
      {"RemoveRoomAliasRequest", KeysOf<RemoveRoomAliasRequest>(), {"user_id", "alias"}},
      {"RemoveRoomAliasResponse", KeysOf<RemoveRoomAliasResponse>(), {}},
      {"SetRoomAliasRequest", KeysOf<SetRoomAliasRequest>(), {"user_id", "alias", "room_id"}},
      {"SetRoomAliasResponse", KeysOf<SetRoomAliasResponse>(), {"alias_exists"}},
      {"PerformBackfillRequest",
       KeysOf<PerformBackfillRequest>(),
       {"room_id", "backwards_extremities", "limit", "server_name"}},
      {"PerformBackfillResponse", KeysOf<PerformBackfillResponse>(), {"events"}},
      {"PerformForgetRequest", KeysOf<PerformForgetRequest>(), {"room_id", "user_id"}},
      {"PerformForgetResponse", KeysOf<PerformForgetResponse>(), {}},
      {"PerformInboundPeekRequest",
       KeysOf<PerformInboundPeekRequest>(),
       {"user_id", "room_id", "peek_id", "server_name", "renewal_interval"}},
      {"PerformInboundPeekResponse",
       KeysOf<PerformInboundPeekResponse>(),
       {"room_exists", "room_version", "state_events", "auth_chain_events", "latest_event"}},
      {"PerformInviteRequest",
       KeysOf<PerformInviteRequest>(),
       {"room_version", "event", "invite_room_state", "send_as_server", "transaction_id"}},
      {"PerformInviteResponse", KeysOf<PerformInviteResponse>(), {"Error"}},
      {"PerformJoinRequest", KeysOf<PerformJoinRequest>(), {"room_id_or_alias", "user_id", "content", "server_names"}},
      {"PerformJoinResponse", KeysOf<PerformJoinResponse>(), {"room_id", "JoinedVia", "Error"}},
      {"PerformLeaveRequest", KeysOf<PerformLeaveRequest>(), {"room_id", "user_id"}},
      {"PerformLeaveResponse", KeysOf<PerformLeaveResponse>(), {}},
      {"PerformPeekRequest",
       KeysOf<PerformPeekRequest>(),
       {"room_id_or_alias", "user_id", "device_id", "server_names"}},
      {"PerformPeekResponse", KeysOf<PerformPeekResponse>(), {"room_id", "Error"}},
      {"PerformPublishRequest", KeysOf<PerformPublishRequest>(), {"RoomID", "Visibility"}},
      {"PerformPublishResponse", KeysOf<PerformPublishResponse>(), {"Error"}},
      {"PerformUnpeekRequest", KeysOf<PerformUnpeekRequest>(), {"room_id", "user_id", "device_id"}},
      {"PerformUnpeekResponse", KeysOf<PerformUnpeekResponse>(), {"Error"}},
      {"QueryAuthChainRequest", KeysOf<QueryAuthChainRequest>(), {"EventIDs"}},
      {"QueryAuthChainResponse", KeysOf<QueryAuthChainResponse>(), {"AuthChain"}},
      {"QueryBulkStateContentRequest",
       KeysOf<QueryBulkStateContentRequest>(),
       {"RoomIDs", "AllowWildcards", "StateTuples"}},
      {"QueryCurrentStateRequest", KeysOf<QueryCurrentStateRequest>(), {"RoomID", "StateTuples"}},
      {"QueryEventsByIDRequest", KeysOf<QueryEventsByIDRequest>(), {"event_ids", "exclude_rejected"}},
      {"QueryEventsByIDResponse", KeysOf<QueryEventsByIDResponse>(), {"events"}},
      {"QueryKnownUsersRequest", KeysOf<QueryKnownUsersRequest>(), {"user_id", "search_string", "limit"}},
      {"QueryKnownUsersResponse", KeysOf<QueryKnownUsersResponse>(), {"profiles"}},
      {"FullyQualifiedProfile", KeysOf<FullyQualifiedProfile>(), {"user_id", "display_name", "avatar_url"}},
      {"QueryLatestEventsAndStateRequest", KeysOf<QueryLatestEventsAndStateRequest>(), {"room_id", "state_to_fetch"}},
      {"QueryLatestEventsAndStateResponse",
       KeysOf<QueryLatestEventsAndStateResponse>(),
       {"room_exists", "room_version", "latest_events", "state_events", "depth"}},
      {"QueryMembershipForUserRequest", KeysOf<QueryMembershipForUserRequest>(), {"room_id", "user_id"}},
      {"QueryMembershipForUserResponse",
       KeysOf<QueryMembershipForUserResponse>(),
       {"event_id", "has_been_in_room", "is_in_room", "membership", "is_room_forgotten"}},
      {"QueryMembershipsForRoomRequest",
       KeysOf<QueryMembershipsForRoomRequest>(),
       {"joined_only", "room_id", "sender"}},
      {"QueryMembershipsForRoomResponse",
       KeysOf<QueryMembershipsForRoomResponse>(),
       {"join_events", "has_been_in_room", "is_room_forgotten"}},
      {"QueryMissingAuthPrevEventsRequest",
       KeysOf<QueryMissingAuthPrevEventsRequest>(),
       {"room_id", "auth_event_ids", "prev_event_ids"}},
      {"QueryMissingAuthPrevEventsResponse",
       KeysOf<QueryMissingAuthPrevEventsResponse>(),
       {"room_exists", "room_version", "missing_auth_event_ids", "missing_prev_event_ids"}},
      {"QueryMissingEventsRequest",
       KeysOf<QueryMissingEventsRequest>(),
       {"earliest_events", "latest_events", "limit", "server_name"}},
      {"QueryMissingEventsResponse", KeysOf<QueryMissingEventsResponse>(), {"events"}},
      {"QueryPublishedRoomsRequest", KeysOf<QueryPublishedRoomsRequest>(), {"RoomID"}},
      {"QueryPublishedRoomsResponse", KeysOf<QueryPublishedRoomsResponse>(), {"RoomIDs"}},
      {"QueryRoomVersionCapabilitiesRequest", KeysOf<QueryRoomVersionCapabilitiesRequest>(), {}},
      {"QueryRoomVersionCapabilitiesResponse",
       KeysOf<QueryRoomVersionCapabilitiesResponse>(),
       {"default", "available"}},
      {"QueryRoomVersionForRoomRequest", KeysOf<QueryRoomVersionForRoomRequest>(), {"room_id"}},
      {"QueryRoomVersionForRoomResponse", KeysOf<QueryRoomVersionForRoomResponse>(), {"room_version"}},
      {"QueryRoomsForUserRequest", KeysOf<QueryRoomsForUserRequest>(), {"UserID", "WantMembership"}},
      {"QueryRoomsForUserResponse", KeysOf<QueryRoomsForUserResponse>(), {"RoomIDs"}},
      {"QueryServerAllowedToSeeEventRequest",
       KeysOf<QueryServerAllowedToSeeEventRequest>(),
       {"event_id", "server_name"}},
      {"QueryServerAllowedToSeeEventResponse", KeysOf<QueryServerAllowedToSeeEventResponse>(), {"can_see_event"}},
      {"QueryServerBannedFromRoomRequest", KeysOf<QueryServerBannedFromRoomRequest>(), {"server_name", "room_id"}},
      {"QueryServerBannedFromRoomResponse", KeysOf<QueryServerBannedFromRoomResponse>(), {"banned"}},
      {"QueryServerJoinedToRoomRequest", KeysOf<QueryServerJoinedToRoomRequest>(), {"server_name", "room_id"}},
      {"QueryServerJoinedToRoomResponse",
       KeysOf<QueryServerJoinedToRoomResponse>(),
       {"room_exists", "is_in_room", "server_names"}},
      {"QuerySharedUsersRequest", KeysOf<QuerySharedUsersRequest>(), {"UserID", "ExcludeRoomIDs", "IncludeRoomIDs"}},
      {"QuerySharedUsersResponse", KeysOf<QuerySharedUsersResponse>(), {"UserIDsToCount"}},
      {"QueryStateAfterEventsRequest",
       KeysOf<QueryStateAfterEventsRequest>(),
       {"room_id", "prev_event_ids", "state_to_fetch"}},
      {"QueryStateAfterEventsResponse",
       KeysOf<QueryStateAfterEventsResponse>(),
       {"room_exists", "room_version", "prev_events_exist", "state_events"}},
      {"QueryStateAndAuthChainRequest",
       KeysOf<QueryStateAndAuthChainRequest>(),
       {"room_id", "prev_event_ids", "auth_event_ids", "resolve_state"}},
      {"QueryStateAndAuthChainResponse",
       KeysOf<QueryStateAndAuthChainResponse>(),
       {"room_exists", "room_version", "prev_events_exist", "state_events", "auth_chain_events"}},
  };
  // EXPECT and not ASSERT, so one run reports all differing records.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Sends a filled event and a default one through the same request, so that both present and absent
// optionals are covered.
TEST(RecordJSONTest, InputEventRoundTrip) {
  InputRoomEventsRequest req;
  InputRoomEvent in;
  in.Kind = KindNew;
  // No state key, so this is an ordinary message event and not a state event.
  in.Event = MakeHeadered("$m:a", "m.room.message", std::nullopt, R"({"body":"hi"})");
  in.AuthEventIDs = {"$c:a", "$p:a"};
  // Set apart from the ID list because an empty StateEventIDs cannot say by itself whether state
  // was supplied.
  in.HasState = true;
  in.StateEventIDs = {"$c:a"};
  in.SendAsServer = "a";
  in.TransactionID = api::TransactionID{7, "txn1"};
  req.InputRoomEvents.push_back(in);
  // All defaults: its event and transaction ID must be written as null and read back as absent,
  // not as empty values.
  req.InputRoomEvents.push_back(InputRoomEvent{});

  json::value v = ToJSON(req);
  const auto& first = v.at("input_room_events").at(0);
  // The kind goes over the wire as a number, so changing the value behind KindNew would break the
  // exchange with other processes.
  EXPECT_EQ(first.at("kind"), 2);
  EXPECT_EQ(first.at("event").at("_room_version"), "1");
  // The transaction ID is a nested record with its own keys, and the session ID stays a number.
  EXPECT_EQ(first.at("transaction_id"), (json::object{{"session_id", 7}, {"id", "txn1"}}));
  const auto& second = v.at("input_room_events").at(1);
  EXPECT_TRUE(second.at("event").is_null());
  EXPECT_TRUE(second.at("transaction_id").is_null());

  // Reads from text, so the numbers and the nested event go through the parser as they would in a
  // real request.
  auto back = FromJSONText<InputRoomEventsRequest>(json::serialize(v));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->InputRoomEvents.size(), 2u);
  const InputRoomEvent& got = back->InputRoomEvents[0];
  EXPECT_EQ(got.Kind, KindNew);
  ASSERT_TRUE(got.Event.has_value());
  EXPECT_EQ(got.Event->EventRef().EventID(), "$m:a");
  // The version is restored from the event's own JSON, not from any other part of the request.
  EXPECT_EQ(got.Event->RoomVersion, hollowmere::RoomVersion("1"));
  EXPECT_EQ(got.AuthEventIDs, in.AuthEventIDs);
  EXPECT_TRUE(got.HasState);
  EXPECT_EQ(got.StateEventIDs, in.StateEventIDs);
  EXPECT_EQ(got.SendAsServer, "a");
  EXPECT_EQ(got.TransactionID, in.TransactionID);
  // Null has to give an empty optional and not a default-built event, or HasValue checks
  // downstream would take it for a real one.
  EXPECT_FALSE(back->InputRoomEvents[1].Event.has_value());
  EXPECT_FALSE(back->InputRoomEvents[1].TransactionID.has_value());
}

// Fixes how lenient reading is: absent, null and unknown keys are accepted, while a value of the
// wrong type fails the whole body.
TEST(RecordJSONTest, ReadingRules) {
  // Missing keys and nulls keep defaults; unknown keys are ignored.
  auto ok = FromJSONText<QueryMembershipForUserResponse>(R"({"is_in_room":true,"membership":null,"extra":[1]})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->IsInRoom);
  // Null and a missing key end the same way, with the member's default, here the empty string.
  EXPECT_EQ(ok->Membership, "");

  // Wrong types fail, nested ones too, instead of reading as something else.
  for (const std::string& body : {
           // These cover text for a number, a number for a bool, a fraction, a number beyond the
           // range of int64_t (18446744073709551615 is 2^64 - 1), text for an array, one bad
           // element in a good array, two bad events, an object for an array, and an array for the
           // record itself. No value is converted or cut to fit.
           std::string(R"({"input_room_events":[{"kind":"2"}]})"),
           std::string(R"({"input_room_events":[{"has_state":1}]})"),
           std::string(R"({"input_room_events":[{"kind":1.5}]})"),
           std::string(R"({"input_room_events":[{"kind":18446744073709551615}]})"),
           std::string(R"({"input_room_events":[{"auth_event_ids":"$a"}]})"),
           std::string(R"({"input_room_events":[{"auth_event_ids":["$a",2]}]})"),
           std::string(R"({"input_room_events":[{"event":"$a"}]})"),
           std::string(R"({"input_room_events":[{"event":{"type":"m.room.message"}}]})"),
           std::string(R"({"input_room_events":{}})"),
           std::string(R"([])"),
       }) {
    // Prints the body under test, as the check below reports just true or false.
    SCOPED_TRACE(body);
    EXPECT_FALSE(FromJSONText<InputRoomEventsRequest>(body).ok());
  }
  // Text that is not complete JSON must come back as a failed result like the others, so callers
  // have one way of handling bad input.
  EXPECT_FALSE(FromJSONText<InputRoomEventsRequest>("{").ok());
}

// Covers records inside records, maps keyed by room version or event ID, and references, which the
// key table cannot show as it uses default values.
TEST(RecordJSONTest, NestedRecordsRoundTrip) {
  PerformJoinResponse join;
  join.RoomID = "!r:a";
  join.JoinedVia = "b";
  // The code is the last member and is read back as the enumerator, so a failure sent between
  // processes keeps its kind as well as its text.
  join.Error = PerformError{"remote said no", 403, PerformErrRemote};
  auto back = FromJSON<PerformJoinResponse>(ToJSON(join));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_TRUE(back->Error.has_value());
  EXPECT_EQ(back->Error->Msg, "remote said no");
  EXPECT_EQ(back->Error->RemoteCode, 403);
  EXPECT_EQ(back->Error->Code, PerformErrRemote);
  // On success the key is present with null; a reader sees no error rather than an error with
  // empty text.
  EXPECT_TRUE(ToJSON(PerformJoinResponse{}).at("Error").is_null());

  QueryLatestEventsAndStateResponse latest;
  latest.RoomExists = true;
  latest.RoomVersion = "6";
  // A reference pairs an event ID with a second string, filled here with 32 characters. It is
  // compared as a whole after the round trip, so both halves must survive.
  latest.LatestEvents = {{"$e:a", std::string(32, 'x')}};
  latest.Depth = 12;
  json::value v = ToJSON(latest);
  // A reference is written as a JSON array, not as an object with named keys, so it does not
  // follow the JSONFields pattern.
  EXPECT_TRUE(v.at("latest_events").at(0).is_array());
  auto latestBack = FromJSON<QueryLatestEventsAndStateResponse>(v);
  ASSERT_TRUE(latestBack.ok()) << latestBack.error().Message();
  EXPECT_EQ(latestBack->LatestEvents, latest.LatestEvents);
  EXPECT_EQ(latestBack->RoomVersion, hollowmere::RoomVersion("6"));
  EXPECT_EQ(latestBack->Depth, 12);

  QueryRoomVersionCapabilitiesResponse caps;
  caps.DefaultRoomVersion = "6";
  caps.AvailableRoomVersions = {{"1", "stable"}, {"7", "unstable"}};
  // Comparing JSON values and not text leaves key order out of this check; the order of the
  // top-level keys is pinned by the key table.
  EXPECT_EQ(ToJSON(caps), json::parse(R"({"default":"6","available":{"1":"stable","7":"unstable"}})"));
  auto capsBack = FromJSON<QueryRoomVersionCapabilitiesResponse>(ToJSON(caps));
  ASSERT_TRUE(capsBack.ok());
  // The versions come back as map keys of the RoomVersion type although they were plain strings in
  // the JSON object.
  EXPECT_EQ(capsBack->AvailableRoomVersions, caps.AvailableRoomVersions);

  PerformBackfillRequest backfill;
  backfill.BackwardsExtremities = {{"$a", {"$x"}}};
  // A negative limit must come through unchanged: the JSON layer neither rejects it nor raises it
  // to zero, and leaves the judgement to the code that uses it.
  backfill.Limit = -3;
  auto backfillBack = FromJSON<PerformBackfillRequest>(ToJSON(backfill));
  ASSERT_TRUE(backfillBack.ok());
  // Compares the whole map, so both the event ID keys and the lists under them have to match.
  EXPECT_EQ(backfillBack->BackwardsExtremities, backfill.BackwardsExtremities);
  EXPECT_EQ(backfillBack->Limit, -3);
}

}  // namespace
}  // namespace korvalin::roomserver::api
