/*
 * Exercises error chains, typed lookup, Result and the propagation macros. The tests share one
 * sentinel, which is matched by the address of its payload, so a copy of the Error still matches.
 */
#include "internal/errors.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

const Error kSentinel = NewError("sentinel");

struct CodeError : ErrorInfo {
  explicit CodeError(int c) : code(c) {}
  std::string Message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorsTest, WrapKeepsChainAndMessage) {
  // Each layer formats the inner message into its own text and also keeps the inner error as
  // cause, so Is can walk two layers down.
  Error e = Errorf("d.Writer.Do: {}", Errorf("r.DB.StoreEvent: {}", kSentinel));
  EXPECT_EQ(e.Message(), "d.Writer.Do: r.DB.StoreEvent: sentinel");
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_FALSE(Is(e, NewError("sentinel")));  // identity, not text
  EXPECT_TRUE(Is(Wrap(kSentinel, "x"), kSentinel));
  EXPECT_EQ(Wrap(kSentinel, "x").Message(), "x: sentinel");
  // Wrapping nil stays nil, so success is not turned into a failure.
  EXPECT_FALSE(Wrap(Error(), "x"));
}

TEST(ErrorsTest, AsFindsTypedErrorThroughWraps) {
  Error e = Errorf("outer: {}", MakeError<CodeError>(7));
  const CodeError* c = As<CodeError>(e);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 7);
  EXPECT_EQ(As<CodeError>(kSentinel), nullptr);
}

TEST(ErrorsTest, ResultHoldsValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = kSentinel;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kSentinel));
  EXPECT_EQ(bad.value_or(9), 9);
  // Built from a nil error it is still a failure, and says so.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error());
  EXPECT_EQ(empty.error().Message(), "internal error: failure without an error");
}

Result<int> Twice(Result<int> in) {
  // On failure the macro returns from Twice itself, so the multiplication runs only with a value.
  KV_ASSIGN_OR_RETURN(int v, in);
  return v * 2;
}

TEST(ErrorsTest, Macros) {
  EXPECT_EQ(*Twice(4), 8);
  EXPECT_TRUE(Is(Twice(kSentinel).error(), kSentinel));
  auto f = [](bool fail) -> Error {
    KV_TRY(fail ? kSentinel : Error());
    return Error();
  };
  EXPECT_FALSE(f(false));
  EXPECT_TRUE(f(true));
}

}  // namespace
}  // namespace korvalin
