/*
 * Pins the JSON form of the key server's API records. Most tests fill a record, call ToJSON and
 * compare the serialized text with a literal, so a renamed, reordered or dropped field fails.
 * Others feed that JSON to FromJSON and check that nothing was lost, or hand it ill-typed JSON and
 * expect a failed result. The two helpers that do more than convert, Split and the response's
 * KeyError method, have table or replacement tests of their own. The tests share no state and can
 * run in any order.
 */
#include "keyserver/api/api.h"

#include <gtest/gtest.h>

#include "internal/crypto.h"

namespace korvalin::keyserver::api {
namespace {

namespace json = boost::json;

// The comparison is on serialized text because Boost.JSON objects compare equal whatever the order
// of their members, so comparing values would let a reordering through. KeyJSON holds JSON but
// must appear as a base64 string, not as a nested object.
TEST(DeviceMessageTest, IsOneFlatObjectInFieldOrder) {
  DeviceMessage m;
  m.UserID = "@alice:a";
  m.DeviceID = "PHONE";
  m.DisplayName = "Phone";
  m.KeyJSON = R"({"user_id":"@alice:a"})";
  m.StreamID = 7;
  EXPECT_EQ(json::serialize(m.ToJSON()),
            R"({"UserID":"@alice:a","DeviceID":"PHONE","DisplayName":"Phone","KeyJSON":")" +
                crypto::Base64Encode(*m.KeyJSON) + R"(","StreamID":7})");
}

// Absent and empty both mean that the device has no keys, yet they must stay distinct on the wire
// and after decoding: nullopt becomes null and returns as nullopt, while an empty string becomes
// "" and returns as an empty string.
TEST(DeviceMessageTest, KeyJSONAbsentEmptyAndPresent) {
  struct Case {
    std::optional<std::string> keyJSON;
    json::value want;
  } cases[] = {
      {std::nullopt, nullptr},
      {std::string(), ""},
      // Padded standard base64: "ab?" is "YWI/", "a" is "YQ==".
      {std::string("ab?"), "YWI/"},
      {std::string("a"), "YQ=="},
  };
  for (const auto& c : cases) {
    DeviceMessage m;
    m.KeyJSON = c.keyJSON;
    json::value v = m.ToJSON();
    // at() throws when the member is missing, so the null case also proves that the key is written
    // rather than left out.
    EXPECT_EQ(v.at("KeyJSON"), c.want);
    auto back = DeviceMessage::FromJSON(v);
    // ASSERT rather than EXPECT: the next line reads through the result, which must not happen
    // after a failed decode.
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->KeyJSON, c.keyJSON);
  }
  // The space and "!" lie outside the base64 alphabet, so the whole record is refused instead of
  // decoding to partial bytes. Below it, an array is refused where an object is needed.
  EXPECT_FALSE(DeviceMessage::FromJSON(json::parse(R"({"KeyJSON":"not base64!"})")).ok());
  EXPECT_FALSE(DeviceMessage::FromJSON(json::parse(R"([1])")).ok());
}

// The first call uses the DeviceKeys method, the second the one DeviceMessage declares, which
// hides the inherited one. Both are const and return a new message, so m still has stream ID 3
// after n is made with 9.
TEST(DeviceMessageTest, WithStreamIDReplacesTheStreamID) {
  DeviceKeys k{"@alice:a", "PHONE", "Phone", std::string("{}")};
  DeviceMessage m = k.WithStreamID(3);
  EXPECT_EQ(m.StreamID, 3);
  DeviceMessage n = m.WithStreamID(9);
  EXPECT_EQ(n.StreamID, 9);
  EXPECT_EQ(n.UserID, "@alice:a");
  EXPECT_EQ(n.DeviceID, "PHONE");
  EXPECT_EQ(n.DisplayName, "Phone");
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // fails if KeyJSON was lost on the way.
  EXPECT_EQ(n.KeyJSON, "{}");
}

// Only the first two pieces count: "alg:id:rest" gives "alg" and "id", and "rest" is dropped. A
// caller can't tell "alg:" from "alg", since both give an empty key ID.
TEST(OneTimeKeysTest, Split) {
  struct Case {
    std::string name, algorithm, keyID;
  } cases[] = {
      {"signed_curve25519:AAAAHQ", "signed_curve25519", "AAAAHQ"},
      {"alg:id:rest", "alg", "id"},
      {"alg:", "alg", ""},
      {":id", "", "id"},
      {"noColon", "noColon", ""},
      {"", "", ""},
  };
  // An empty record will do, as the expected pieces come from the name passed in and not from the
  // record's fields.
  OneTimeKeys keys;
  for (const auto& c : cases) {
    auto [algorithm, keyID] = keys.Split(c.name);
    EXPECT_EQ(algorithm, c.algorithm) << c.name;
    EXPECT_EQ(keyID, c.keyID) << c.name;
  }
}

TEST(PerformUploadKeysResponseTest, ALaterErrorForADeviceReplacesTheEarlier) {
  PerformUploadKeysResponse res;
  res.KeyError("@alice:a", "PHONE", {"first"});
  res.KeyError("@alice:a", "TABLET", {"other"});
  res.KeyError("@alice:a", "PHONE", {"second"});
  // Three calls leave two entries, because the second PHONE error overwrites the first instead of
  // adding to it.
  ASSERT_EQ(res.KeyErrors["@alice:a"].size(), 2u);
  EXPECT_EQ(res.KeyErrors["@alice:a"]["PHONE"].Err, "second");
  // The inner map is sorted by device ID, so PHONE precedes TABLET in the text whatever order the
  // errors were recorded in.
  EXPECT_EQ(json::serialize(res.ToJSON().at("KeyErrors")),
            R"({"@alice:a":{"PHONE":{"Err":"second"},"TABLET":{"Err":"other"}}})");
}

TEST(RecordsTest, WrittenUnderTheirFieldNames) {
  QueryKeysRequest q;
  // The assignment creates the entry with an empty list. It must be written as null and not
  // skipped, because an entry without device IDs asks for all of that user's devices.
  q.UserToDevices["@bob:b"] = {};
  q.UserToDevices["@carol:c"] = {"D1"};
  // Durations travel as whole nanoseconds: 10 s is 10 * 1,000,000,000 = 10000000000, which is too
  // large for a 32-bit integer.
  q.Timeout = std::chrono::seconds(10);
  EXPECT_EQ(json::serialize(q.ToJSON()),
            R"({"UserToDevices":{"@bob:b":null,"@carol:c":["D1"]},"Timeout":10000000000})");

  QueryKeysResponse r;
  r.Failures["b"] = json::object{{"message", "down"}};
  // The space after the colon is deliberate: it is gone from the expected text, which shows that
  // raw JSON is parsed and written anew, not copied byte for byte.
  r.DeviceKeys["@carol:c"]["D1"] = R"({"k": 1})";
  r.Error = KeyError{"boom"};
  EXPECT_EQ(json::serialize(r.ToJSON()),
            R"({"Failures":{"b":{"message":"down"}},"DeviceKeys":{"@carol:c":{"D1":{"k":1}}},"Error":{"Err":"boom"}})");

  // An untouched response still writes each of its fields, with the empty list and the unset error
  // as null.
  QueryKeyChangesResponse c;
  EXPECT_EQ(json::serialize(c.ToJSON()), R"({"UserIDs":null,"Partition":0,"Offset":0,"Error":null})");
}

// The bytes of every record on the internal API and the key change topic.
TEST(RecordsTest, BytesOfEveryRecord) {
  DeviceKeys phone;
  phone.UserID = "@a:a";
  phone.DeviceID = "D";
  phone.DisplayName = "Phone";
  // The second key's text is not valid JSON. It is written as null under its name, and the rest of
  // the record is unaffected.
  OneTimeKeys otk{"@a:a", "D", {{"curve:k1", R"({"key":"x"})"}, {"curve:k2", "not json"}}};
  const std::string otkBytes = R"({"UserID":"@a:a","DeviceID":"D","KeyJSON":{"curve:k1":{"key":"x"},"curve:k2":null}})";
  OneTimeKeysCount count{"@a:a", "D", {{"curve", 3}}};
  const std::string countBytes = R"({"UserID":"@a:a","DeviceID":"D","KeyCount":{"curve":3}})";
  DeviceMessage message = phone.WithStreamID(4);
  // Set to empty here, so that message writes "" for KeyJSON, while phone, left absent, writes
  // null inside uploadFull.
  message.KeyJSON = "";

  InputDeviceListUpdateRequest update;
  update.Event.UserID = "@a:a";
  InputDeviceListUpdateResponse updated;
  PerformUploadKeysRequest upload;
  // Positional initialization: the values follow the declaration order of the struct's members, so
  // reordering those changes what is set here.
  PerformUploadKeysRequest uploadFull{"@a:a", "D", {phone}, {otk}, true};
  PerformUploadKeysResponse uploaded;
  PerformUploadKeysResponse uploadedFull;
  uploadedFull.Error = KeyError{"e"};
  uploadedFull.KeyError("@a:a", "D", KeyError{"bad"});
  uploadedFull.OneTimeKeyCounts = {count};
  PerformClaimKeysRequest claim;
  claim.OneTimeKeys["@b:b"]["D1"] = "signed_curve25519";
  claim.Timeout = std::chrono::milliseconds(1500);
  PerformClaimKeysResponse claimed;
  claimed.OneTimeKeys["@b:b"]["D1"]["signed_curve25519:AA"] = R"({"key":"k"})";
  claimed.Failures["c"] = json::object{{"message", "down"}};
  QueryOneTimeKeysRequest otkQuery{"@a:a", "D"};
  QueryOneTimeKeysResponse otkAnswer;
  otkAnswer.Count = count;
  QueryDeviceMessagesRequest messagesQuery{"@a:a"};
  QueryDeviceMessagesResponse messages;
  // StreamID is written as set and not worked out from Devices: this response has 3 with no
  // devices, and messagesFull keeps 0 although its device is at 4.
  messages.StreamID = 3;
  QueryDeviceMessagesResponse messagesFull;
  messagesFull.Devices = {message};
  QueryKeyChangesRequest changes;
  changes.Partition = 1;
  changes.Offset = 2;
  changes.ToOffset = 3;
  QueryKeyChangesResponse changed;
  changed.UserIDs = {"@a:a"};

  // Empty containers differ by kind: an empty map such as KeyErrors is written as {}, an empty
  // list such as OneTimeKeyCounts as null. The expected text for update takes the event's own
  // JSON, so only the wrapper around the event is pinned here.
  const std::pair<std::string, std::string> cases[] = {
      {json::serialize(KeyError{"boom"}.ToJSON()), R"({"Err":"boom"})"},
      {json::serialize(otk.ToJSON()), otkBytes},
      {json::serialize(OneTimeKeys{}.ToJSON()), R"({"UserID":"","DeviceID":"","KeyJSON":{}})"},
      {json::serialize(count.ToJSON()), countBytes},
      {json::serialize(update.ToJSON()), R"({"Event":)" + json::serialize(update.Event.ToJSON()) + "}"},
      {json::serialize(updated.ToJSON()), R"({"Error":null})"},
      {json::serialize(upload.ToJSON()),
       R"({"UserID":"","DeviceID":"","DeviceKeys":null,"OneTimeKeys":null,"OnlyDisplayNameUpdates":false})"},
      {json::serialize(uploadFull.ToJSON()),
       R"({"UserID":"@a:a","DeviceID":"D","DeviceKeys":[{"UserID":"@a:a","DeviceID":"D","DisplayName":"Phone",)"
       R"("KeyJSON":null}],"OneTimeKeys":[)" +
           otkBytes + R"(],"OnlyDisplayNameUpdates":true})"},
      {json::serialize(uploaded.ToJSON()), R"({"Error":null,"KeyErrors":{},"OneTimeKeyCounts":null})"},
      {json::serialize(uploadedFull.ToJSON()),
       R"({"Error":{"Err":"e"},"KeyErrors":{"@a:a":{"D":{"Err":"bad"}}},"OneTimeKeyCounts":[)" + countBytes + "]}"},
      {json::serialize(claim.ToJSON()), R"({"OneTimeKeys":{"@b:b":{"D1":"signed_curve25519"}},"Timeout":1500000000})"},
      {json::serialize(claimed.ToJSON()),
       R"({"OneTimeKeys":{"@b:b":{"D1":{"signed_curve25519:AA":{"key":"k"}}}},"Failures":{"c":{"message":"down"}},)"
       R"("Error":null})"},
      {json::serialize(otkQuery.ToJSON()), R"({"UserID":"@a:a","DeviceID":"D"})"},
      {json::serialize(otkAnswer.ToJSON()), R"({"Count":)" + countBytes + R"(,"Error":null})"},
      {json::serialize(messagesQuery.ToJSON()), R"({"UserID":"@a:a"})"},
      {json::serialize(messages.ToJSON()), R"({"StreamID":3,"Devices":null,"Error":null})"},
      {json::serialize(messagesFull.ToJSON()),
       R"({"StreamID":0,"Devices":[{"UserID":"@a:a","DeviceID":"D","DisplayName":"Phone","KeyJSON":"","StreamID":4}],)"
       R"("Error":null})"},
      {json::serialize(changes.ToJSON()), R"({"Partition":1,"Offset":2,"ToOffset":3})"},
      {json::serialize(changed.ToJSON()), R"({"UserIDs":["@a:a"],"Partition":0,"Offset":0,"Error":null})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Records that declare no equality operator are compared by serializing them again; plain maps and
// numbers are compared directly.
TEST(RecordsTest, RoundTrip) {
  PerformUploadKeysRequest up;
  up.UserID = "@alice:a";
  up.DeviceID = "PHONE";
  up.DeviceKeys.push_back({"@alice:a", "PHONE", "Phone", std::string("{}")});
  up.DeviceKeys.push_back({"@alice:a", "OLD", "", std::nullopt});
  up.OneTimeKeys.push_back({"@alice:a", "PHONE", {{"curve:k1", R"({"key":"x"})"}}});
  up.OnlyDisplayNameUpdates = true;
  auto upBack = PerformUploadKeysRequest::FromJSON(up.ToJSON());
  ASSERT_TRUE(upBack.ok()) << upBack.error().Message();
  EXPECT_EQ(json::serialize(upBack->ToJSON()), json::serialize(up.ToJSON()));
  // Index 1 is the OLD device, added without keys; its null must come back as absent, not as an
  // empty string.
  EXPECT_FALSE(upBack->DeviceKeys[1].KeyJSON.has_value());

  PerformUploadKeysResponse upRes;
  upRes.KeyError("@alice:a", "PHONE", {"bad"});
  upRes.OneTimeKeyCounts.push_back({"@alice:a", "PHONE", {{"curve", 3}}});
  auto upResBack = PerformUploadKeysResponse::FromJSON(upRes.ToJSON());
  ASSERT_TRUE(upResBack.ok()) << upResBack.error().Message();
  EXPECT_EQ(json::serialize(upResBack->ToJSON()), json::serialize(upRes.ToJSON()));

  PerformClaimKeysRequest claim;
  claim.OneTimeKeys["@bob:b"]["D1"] = "signed_curve25519";
  claim.Timeout = std::chrono::milliseconds(1500);
  auto claimBack = PerformClaimKeysRequest::FromJSON(claim.ToJSON());
  ASSERT_TRUE(claimBack.ok());
  EXPECT_EQ(claimBack->OneTimeKeys, claim.OneTimeKeys);
  EXPECT_EQ(claimBack->Timeout, claim.Timeout);

  PerformClaimKeysResponse claimed;
  // Written without spaces on purpose: decoding yields compact text, so a spaced original would
  // not equal the decoded string below.
  claimed.OneTimeKeys["@bob:b"]["D1"]["signed_curve25519:AA"] = R"({"key":"k"})";
  claimed.Failures["c"] = json::object{{"message", "gone"}};
  auto claimedBack = PerformClaimKeysResponse::FromJSON(claimed.ToJSON());
  ASSERT_TRUE(claimedBack.ok());
  EXPECT_EQ(claimedBack->OneTimeKeys, claimed.OneTimeKeys);
  EXPECT_EQ(claimedBack->Failures, claimed.Failures);

  QueryDeviceMessagesResponse dm;
  dm.StreamID = 4;
  dm.Devices.push_back(DeviceKeys{"@alice:a", "PHONE", "", std::string("{}")}.WithStreamID(4));
  auto dmBack = QueryDeviceMessagesResponse::FromJSON(dm.ToJSON());
  ASSERT_TRUE(dmBack.ok());
  EXPECT_EQ(json::serialize(dmBack->ToJSON()), json::serialize(dm.ToJSON()));

  // Negative values carry meaning in both places, the default partition and no upper bound, so
  // their sign must survive.
  QueryKeyChangesRequest kc{-1, 5, -1};
  auto kcBack = QueryKeyChangesRequest::FromJSON(kc.ToJSON());
  ASSERT_TRUE(kcBack.ok());
  EXPECT_EQ(kcBack->Partition, -1);
  EXPECT_EQ(kcBack->ToOffset, -1);

  InputDeviceListUpdateRequest in;
  in.Event.UserID = "@bob:b";
  in.Event.PrevID = std::vector<int64_t>{1, 2};
  auto inBack = InputDeviceListUpdateRequest::FromJSON(in.ToJSON());
  ASSERT_TRUE(inBack.ok());
  EXPECT_EQ(inBack->Event.PrevID, in.Event.PrevID);

  QueryOneTimeKeysResponse otk;
  otk.Count = {"@alice:a", "PHONE", {{"curve", 2}}};
  otk.Error = KeyError{"x"};
  auto otkBack = QueryOneTimeKeysResponse::FromJSON(otk.ToJSON());
  ASSERT_TRUE(otkBack.ok());
  EXPECT_EQ(otkBack->Count.KeyCount, otk.Count.KeyCount);
  EXPECT_EQ(otkBack->Error->Err, "x");
}

// A value of the wrong type fails the whole decode, even deep inside nested maps, and is neither
// converted nor skipped: "10s" is no duration, and the number 5 is no algorithm name.
TEST(RecordsTest, WrongTypesAreRefused) {
  const char* bodies[] = {
      R"({"UserToDevices":{"@bob:b":"D1"}})",
      R"({"UserToDevices":[]})",
      R"({"Timeout":"10s"})",
  };
  for (const char* body : bodies) EXPECT_FALSE(QueryKeysRequest::FromJSON(json::parse(body)).ok()) << body;
  EXPECT_FALSE(PerformClaimKeysRequest::FromJSON(json::parse(R"({"OneTimeKeys":{"@bob:b":{"D1":5}}})")).ok());
  EXPECT_FALSE(PerformUploadKeysResponse::FromJSON(json::parse(R"({"KeyErrors":{"@a:a":{"D":{"Err":1}}}})")).ok());
}

}  // namespace
}  // namespace korvalin::keyserver::api
