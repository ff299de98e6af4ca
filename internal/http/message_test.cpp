/*
 * Pins the exact text and lookup results of the message helpers, with no network involved.
 * Escaping is checked in both directions against one table, malformed input separately, and
 * headers, queries and dumps on small hand-built values. The expected strings are compared byte
 * for byte, so a change in hex case, field order or line endings fails here.
 */
#include "internal/http/message.h"

#include <gtest/gtest.h>

namespace korvalin::http {
namespace {

TEST(EscapeTest, Table) {
  struct Case {
    std::string raw, path, query;
  };
  // The "a+b" row shows why a plus is escaped even in a path: left bare, it would come back from
  // QueryUnescape as a space. The two bytes of the accented letter are escaped one by one.
  const Case cases[] = {
      {"abc-._~XYZ09", "abc-._~XYZ09", "abc-._~XYZ09"},
      {"a b", "a%20b", "a+b"},
      {"!room:example.org", "%21room%3Aexample.org", "%21room%3Aexample.org"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a+b", "a%2Bb", "a%2Bb"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.raw), c.path) << c.raw;
    EXPECT_EQ(QueryEscape(c.raw), c.query) << c.raw;
    EXPECT_EQ(PathUnescape(c.path), c.raw) << c.path;
    EXPECT_EQ(QueryUnescape(c.query), c.raw) << c.query;
  }
}

TEST(UnescapeTest, PlusAndMalformed) {
  EXPECT_EQ(PathUnescape("a+b"), "a+b");
  EXPECT_EQ(QueryUnescape("a+b"), "a b");
  EXPECT_EQ(PathUnescape("%2f%2F"), "//");
  // Covers no digits, one digit, two bad digits, a bad first digit before a good one, and a second
  // percent sign in a digit's place.
  for (std::string_view bad : {"%", "%2", "%zz", "a%g1", "%%"}) {
    EXPECT_FALSE(PathUnescape(bad).has_value()) << bad;
    EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
  }
  auto r = PathUnescapeOrError("ab%zzcd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid URL escape \"%zz\"");
  // The input ends after one digit, so the error quotes two characters rather than three.
  auto r2 = PathUnescapeOrError("ab%2");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().Message(), "invalid URL escape \"%2\"");
}

TEST(HeadersTest, CaseInsensitiveAndOrdered) {
  Headers h;
  h.Add("Content-Type", "application/json");
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  EXPECT_EQ(h.Get("content-type"), "application/json");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(h.Find("missing").has_value());
  EXPECT_EQ(h.Get("missing"), "");
  // Replaces both earlier fields, although they were added under different spellings.
  h.Set("X-A", "3");
  EXPECT_EQ(h.Values("x-a"), (std::vector<std::string>{"3"}));
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_TRUE(EqualFold("Host", "hOST"));
  EXPECT_FALSE(EqualFold("Host", "Hosts"));
}

TEST(RequestTest, QueryParams) {
  Request r;
  // Here c has no '=', d has a bad escape, and "f;g=1" is one refused pair, so looking up f finds
  // nothing.
  r.raw_query = "a=1&b=x+y&a=2&c&d=%zz&e=%21x%3Ay&f;g=1";
  EXPECT_EQ(r.QueryParam("a"), "1");
  EXPECT_EQ(r.QueryParams("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.QueryParam("b"), "x y");
  EXPECT_EQ(r.QueryParam("c"), "");
  EXPECT_FALSE(r.QueryParam("d").has_value());  // bad escape: dropped
  EXPECT_EQ(r.QueryParam("e"), "!x:y");
  EXPECT_FALSE(r.QueryParam("f").has_value());
  EXPECT_FALSE(r.QueryParam("missing").has_value());
}

TEST(DumpTest, WireForm) {
  Request req;
  req.method = "PUT";
  req.target = "/_matrix/client/r0/rooms/%21a%3Ab/send/m.room.message/1?x=1";
  req.host = "localhost:8008";
  // Host is set both as a member and as a header, yet the dump must show it once, ahead of the
  // other fields.
  req.headers.Add("Host", "localhost:8008");
  req.headers.Add("Content-Type", "application/json");
  req.body = "{}";
  EXPECT_EQ(DumpRequest(req),
            "PUT /_matrix/client/r0/rooms/%21a%3Ab/send/m.room.message/1?x=1 HTTP/1.1\r\n"
            "Host: localhost:8008\r\nContent-Type: application/json\r\n\r\n{}");
  EXPECT_EQ(DumpRequest(req, false).find("{}"), std::string::npos);

  Response res;
  res.status = 404;
  res.headers.Add("Content-Type", "application/json");
  res.body = R"({"errcode":"M_NOT_FOUND"})";
  // The 25 is counted from the body, as no Content-Length was set on the response.
  EXPECT_EQ(DumpResponse(res),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 25\r\n\r\n"
            R"({"errcode":"M_NOT_FOUND"})");
}

TEST(StatusTextTest, Known) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(429), "Too Many Requests");
  // A code with no entry gives an empty phrase, not an error.
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace korvalin::http
