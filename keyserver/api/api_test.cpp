#include "keyserver/api/api.h"

#include <gtest/gtest.h>

#include "internal/crypto.h"

namespace korvalin::keyserver::api {
namespace {

namespace json = boost::json;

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
    EXPECT_EQ(v.at("KeyJSON"), c.want);
    auto back = DeviceMessage::FromJSON(v);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->KeyJSON, c.keyJSON);
  }
  EXPECT_FALSE(DeviceMessage::FromJSON(json::parse(R"({"KeyJSON":"not base64!"})")).ok());
  EXPECT_FALSE(DeviceMessage::FromJSON(json::parse(R"([1])")).ok());
}

TEST(DeviceMessageTest, WithStreamIDReplacesTheStreamID) {
  DeviceKeys k{"@alice:a", "PHONE", "Phone", std::string("{}")};
  DeviceMessage m = k.WithStreamID(3);
  EXPECT_EQ(m.StreamID, 3);
  DeviceMessage n = m.WithStreamID(9);
  EXPECT_EQ(n.StreamID, 9);
  EXPECT_EQ(n.UserID, "@alice:a");
  EXPECT_EQ(n.DeviceID, "PHONE");
  EXPECT_EQ(n.DisplayName, "Phone");
  EXPECT_EQ(n.KeyJSON, "{}");
}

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
  ASSERT_EQ(res.KeyErrors["@alice:a"].size(), 2u);
  EXPECT_EQ(res.KeyErrors["@alice:a"]["PHONE"].Err, "second");
  EXPECT_EQ(json::serialize(res.ToJSON().at("KeyErrors")),
            R"({"@alice:a":{"PHONE":{"Err":"second"},"TABLET":{"Err":"other"}}})");
}

TEST(RecordsTest, WrittenUnderTheirFieldNames) {
  QueryKeysRequest q;
  q.UserToDevices["@bob:b"] = {};
  q.UserToDevices["@carol:c"] = {"D1"};
  q.Timeout = std::chrono::seconds(10);
  EXPECT_EQ(json::serialize(q.ToJSON()),
            R"({"UserToDevices":{"@bob:b":null,"@carol:c":["D1"]},"Timeout":10000000000})");

  QueryKeysResponse r;
  r.Failures["b"] = json::object{{"message", "down"}};
  r.DeviceKeys["@carol:c"]["D1"] = R"({"k": 1})";
  r.Error = KeyError{"boom"};
  EXPECT_EQ(json::serialize(r.ToJSON()),
            R"({"Failures":{"b":{"message":"down"}},"DeviceKeys":{"@carol:c":{"D1":{"k":1}}},"Error":{"Err":"boom"}})");

  QueryKeyChangesResponse c;
  EXPECT_EQ(json::serialize(c.ToJSON()), R"({"UserIDs":null,"Partition":0,"Offset":0,"Error":null})");
}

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
