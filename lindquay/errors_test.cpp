/*
 * Checks the text form of HTTPError and that both kinds of record can be found again in an error
 * chain.
 */
#include "lindquay/errors.h"

#include <gtest/gtest.h>

namespace korvalin::lindquay {
namespace {

TEST(ClientErrorsTest, HTTPErrorText) {
  // 'a' and 'b' are bytes 97 and 98; the body is printed as numbers.
  EXPECT_EQ((HTTPError{"ab", {}, "m", 404}).Error(), "contents=[97 98] msg=m code=404 wrapped=");
  EXPECT_EQ((HTTPError{"", NewError("eof"), "x", 500}).Error(), "contents=[] msg=x code=500 wrapped=eof");
}

TEST(ClientErrorsTest, FoundThroughWrapping) {
  Error cause = NewError("eof");
  Error err = Wrap(HTTPError{"ab", cause, "m", 502}.ToError(), "r.client.SendTransaction");
  const HTTPError* h = FindHTTPError(err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Code, 502);
  // The cause is reached through the outer Wrap and then RecordError::Cause.
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(FindRespError(err), nullptr);

  Error r = RespError{"M_FORBIDDEN", "no"}.ToError();
  EXPECT_EQ(r.Message(), "M_FORBIDDEN: no");
  ASSERT_NE(FindRespError(r), nullptr);
  EXPECT_EQ(FindRespError(r)->ErrCode, "M_FORBIDDEN");
}

}  // namespace
}  // namespace korvalin::lindquay
