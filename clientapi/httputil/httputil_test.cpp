/*
 * Checks the client API's small helpers without a server: body decoding, timestamp and user name
 * parsing, and the record published for the sync API. Requests are built by hand with just the
 * field under test set, and a recording producer takes the place of the message log.
 */
#include "clientapi/httputil/httputil.h"

#include <gtest/gtest.h>

#include "clientapi/producers/syncapi.h"
#include "clientapi/userutil/userutil.h"

namespace korvalin::clientapi {
namespace {

// Gives nullopt when the body decodes, else the error response. The password is copied inside the
// callback, so it stays untouched if the body is refused before the callback runs.
std::optional<util::JSONResponse> Unmarshal(const std::string& body, std::string* password = nullptr) {
  http::Request req;
  req.body = body;
  return httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
    std::string p;
    Error err = httputil::ObjectReader(v).String("password", &p).Err();
    if (password) *password = p;
    return err;
  });
}

// std::get and at() throw if the response holds no JSON value or lacks the member, which fails the
// test.
std::string ErrCode(const util::JSONResponse& r) {
  return std::string(std::get<boost::json::value>(r.JSON).as_object().at("errcode").as_string());
}
std::string ErrText(const util::JSONResponse& r) {
  return std::string(std::get<boost::json::value>(r.JSON).as_object().at("error").as_string());
}

TEST(UnmarshalJSONRequestTest, Answers) {
  std::string pw;
  EXPECT_FALSE(Unmarshal(R"({"password":"x","unknown":1})", &pw));
  EXPECT_EQ(pw, "x");

  // The byte 0xff can't occur in UTF-8. This case has its own errcode, apart from the M_BAD_JSON
  // of the bodies below.
  auto notUTF8 = Unmarshal("\xff");
  ASSERT_TRUE(notUTF8);
  EXPECT_EQ(notUTF8->Code, 400);
  EXPECT_EQ(ErrCode(*notUTF8), "M_NOT_JSON");
  EXPECT_EQ(ErrText(*notUTF8), "Body contains invalid UTF-8");

  const std::string prefix = "The request body could not be decoded into valid JSON. ";
  // The third body is valid JSON with a member of the wrong type, so it shows that an error from
  // the callback is answered like a syntax error.
  for (const char* bad : {"", "not json", R"({"password":5})"}) {
    auto r = Unmarshal(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->Code, 400);
    EXPECT_EQ(ErrCode(*r), "M_BAD_JSON");
    EXPECT_EQ(ErrText(*r).rfind(prefix, 0), 0u);
    EXPECT_GT(ErrText(*r).size(), prefix.size());
  }

  // One byte over the limit. Blanks alone aren't valid JSON either, so the 413 shows that size is
  // judged ahead of syntax.
  auto big = Unmarshal(std::string(httputil::kMaxJSONBodyBytes + 1, ' '));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Code, 413);
  EXPECT_EQ(ErrCode(*big), "M_TOO_LARGE");
}

TEST(ParseTSParamTest, Values) {
  auto parse = [](const std::string& q) {
    http::Request req;
    req.raw_query = q;
    return httputil::ParseTSParam(req);
  };
  auto s = [](auto tp) { return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count(); };
  EXPECT_EQ(s(*parse("ts=1500")), 1);
  EXPECT_EQ(s(*parse("ts=-1500")), -1);
  auto bad = parse("ts=abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("Param 'ts' is no valid int (", 0), 0u);
  // The two clock readings differ slightly, hence the five seconds of slack.
  auto now = std::chrono::system_clock::now();
  EXPECT_LE(std::abs(s(*parse("")) - s(now)), 5);
}

TEST(ParseUsernameParamTest, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> server;
    std::string want, err;
  };
  // A nullopt server skips the ownership check, and the port's colon in "b.org:8448" must not
  // disturb the local part. An empty name passes through as empty.
  for (const auto& c : std::vector<Case>{
           {"alice", "a.org", "alice", ""},
           {"@alice:a.org", "a.org", "alice", ""},
           {"@alice:b.org", "a.org", "", "User ID does not belong to this server"},
           {"@alice", "a.org", "", "Invalid username"},
           {"@alice:b.org:8448", std::nullopt, "alice", ""},
           {"", "a.org", "", ""},
       }) {
    auto r = userutil::ParseUsernameParam(c.in, c.server);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// Keeps the encoded topic, key and value of the last SendMessage call for the test to compare.
class RecordingProducer final : public consumers::LogProducer {
 public:
  Error Close() override { return {}; }
  Result<consumers::SendResult> SendMessage(consumers::ProducerRecord& msg) override {
    topic = msg.Topic;
    key = *msg.Key->Encode();
    value = *msg.Value->Encode();
    return consumers::SendResult{};
  }
  Error SendMessages(std::span<consumers::ProducerRecord>) override { return {}; }
  std::string topic, key, value;
};

TEST(SyncAPIProducerTest, SendDataPublishesTheNotice) {
  RecordingProducer p;
  producers::SyncAPIProducer sp{"KorvalinOutputClientData", &p};
  // An Error is true when it holds a failure, so false means the notice went out.
  ASSERT_FALSE(sp.SendData("@a:s", "", "m.push_rules"));
  EXPECT_EQ(p.topic, "KorvalinOutputClientData");
  EXPECT_EQ(p.key, "@a:s");
  EXPECT_EQ(p.value, R"({"room_id":"","type":"m.push_rules"})");
}

}  // namespace
}  // namespace korvalin::clientapi
