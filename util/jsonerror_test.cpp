/*
 * Pins the error answers down to their exact bytes, including the key order, and checks that an
 * internal failure is logged but not shown to the client. Body encodes an answer the way the
 * response layer does, so the comparisons cover what is sent.
 */
#include "util/jsonerror.h"

#include <gtest/gtest.h>

namespace korvalin::jsonerror {
namespace {

std::string Body(const util::JSONResponse& res) {
  auto text = util::EncodeBody(res.JSON);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value; on failure the
  // empty string lets the test go on.
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Every component's error answers come from here, so these are the bytes
// clients and peers read.
TEST(JSONErrorTest, AnswersCarryTheMatrixErrorBody) {
  struct Case {
    util::JSONResponse res;
    int code;
    std::string body;
  } cases[] = {
      {Respond(403, "M_FORBIDDEN", "no"), 403, R"({"errcode":"M_FORBIDDEN","error":"no"})"},
      {Respond(202, "M_UNKNOWN", ""), 202, R"({"errcode":"M_UNKNOWN","error":""})"},
      {InternalServerError(), 500, R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.Code, c.code);
    EXPECT_EQ(Body(c.res), c.body);
    EXPECT_TRUE(c.res.Headers.empty());
  }
}

TEST(JSONErrorTest, RecordsKeepTheirKeyOrder) {
  // Compares serialized text because object equality ignores key order, while serializing follows
  // the order of insertion.
  EXPECT_EQ(boost::json::serialize(LimitExceeded("slow", 500).ToJSON()),
            R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow","retry_after_ms":500})");
  EXPECT_EQ(boost::json::serialize(LimitExceeded("slow", 0).ToJSON()),
            R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow"})");
  EXPECT_EQ(boost::json::serialize(IncompatibleRoomVersionError{"9", "old", "M_INCOMPATIBLE_ROOM_VERSION"}.ToJSON()),
            R"({"room_version":"9","error":"old","errcode":"M_INCOMPATIBLE_ROOM_VERSION"})");
}

TEST(JSONErrorTest, TextAndRetryAfter) {
  EXPECT_EQ(MatrixError({"M_UNKNOWN", "Internal Server Error"}).Error(), "M_UNKNOWN: Internal Server Error");
  EXPECT_FALSE(LimitExceeded("x", 0).ToJSON().as_object().contains("retry_after_ms"));
  EXPECT_EQ(LimitExceeded("x", 7).ToJSON().as_object().at("retry_after_ms").as_int64(), 7);
}

TEST(JSONErrorTest, InternalServerErrorLogsTheFailureAndHidesIt) {
  LogCapture cap;
  auto res = InternalServerError(Context::Background(), "db.Thing", NewError("disk on fire"));
  // Comparing the whole body proves that neither "db.Thing" nor "disk on fire" is in it.
  EXPECT_EQ(Body(res), R"({"errcode":"M_UNKNOWN","error":"Internal Server Error"})");
  EXPECT_TRUE(cap.Contains(Level::Error, "db.Thing failed"));
}

}  // namespace
}  // namespace korvalin::jsonerror
