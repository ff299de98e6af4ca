/*
 * Checks the X-Matrix parser, formatter and signed object against a shared vector file, then the
 * parser alone against a table of hand-written headers. Each header from the file is parsed,
 * compared with its listed parameters, formatted and parsed again.
 */
#include "hollowmere/xmatrix.h"

#include <gtest/gtest.h>

#include "hollowmere/testdata/vectors.h"

namespace hollowmere {
namespace {

using testing::LoadVector;
using testing::Str;

TEST(XMatrixTest, Vectors) {
  auto vec = LoadVector("x-matrix-header.json");
  for (const auto& c : vec.at("cases").as_array()) {
    std::string header = Str(c.at("header_value"));
    auto parsed = ParseXMatrixAuthorization(header);
    // ASSERT leaves the test here, because the lines below dereference the result.
    ASSERT_TRUE(parsed.ok()) << header << ": " << parsed.error().Message();
    const auto& p = c.at("params").as_object();
    EXPECT_EQ(parsed->Origin, Str(p.at("origin")));
    EXPECT_EQ(parsed->Key, Str(p.at("key")));
    EXPECT_EQ(parsed->Sig, Str(p.at("sig")));
    // A vector without a destination expects the empty string, which the formatter in turn omits.
    EXPECT_EQ(parsed->Destination, p.contains("destination") ? Str(p.at("destination")) : "");
    // What we send parses back to the same parameters.
    auto again = ParseXMatrixAuthorization(FormatXMatrixAuthorization(*parsed));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Origin, parsed->Origin);
    EXPECT_EQ(again->Destination, parsed->Destination);
  }
  // The signed object has the shape of the vector, less the signatures.
  const auto& shape = vec.at("signed_json_shape").as_object();
  auto obj = XMatrixSignedObject(Str(shape.at("method")), Str(shape.at("uri")), Str(shape.at("origin")),
                                 Str(shape.at("destination")), std::nullopt);
  EXPECT_EQ(obj.size(), 4u);  // no "content" without a body
  EXPECT_EQ(Str(obj.at("uri")), "/target");
  // An empty object still counts as a body: the optional holds a value, so content is present.
  auto with_body = XMatrixSignedObject("PUT", "/t", "o", "d", boost::json::value(boost::json::object{}));
  EXPECT_TRUE(with_body.contains("content"));
}

// The accepted headers cover mixed case, spaces around '=', an unknown parameter, an escaped quote
// and a colon in an unquoted value.
TEST(XMatrixTest, ParsingRules) {
  struct Case {
    const char* header;
    bool ok;
    const char* origin;
  } cases[] = {
      {"X-Matrix origin=a,key=\"ed25519:1\",sig=\"s\"", true, "a"},
      {"x-matrix  ORIGIN = \"a\" , Key=k ,SIG=s, extra=\"ignored\"", true, "a"},
      {"X-Matrix origin=\"a\\\"b\",key=k,sig=s", true, "a\"b"},
      {"X-Matrix origin=host:8448,key=k,sig=s", true, "host:8448"},
      {"X-Matrix origin=a,key=k", false, ""},          // no sig
      {"Bearer origin=a,key=k,sig=s", false, ""},      // other scheme
      {"X-Matrix origin=\"a,key=k,sig=s", false, ""},  // unterminated quote
      {"X-Matrix origin=a b,key=k,sig=s", false, ""},  // junk after value
      {"X-Matrix", false, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseXMatrixAuthorization(c.header);
    EXPECT_EQ(r.ok(), c.ok) << c.header;
    // EXPECT_EQ above does not stop the test, so r.ok() is tested again before the result is read.
    if (c.ok && r.ok()) EXPECT_EQ(r->Origin, c.origin) << c.header;
  }
}

}  // namespace
}  // namespace hollowmere
