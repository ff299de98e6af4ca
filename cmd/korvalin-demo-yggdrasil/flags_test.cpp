/*
 * Checks the command-line parser through tables of argument lists, given without the program name.
 * Accepted lists are compared field by field with the flags they should give, refused ones by
 * their exact error text, and the usage text by the fragments it must hold. No case depends on
 * another, since each call parses a fresh list.
 */
#include "cmd/korvalin-demo-yggdrasil/flags.h"

#include <gtest/gtest.h>

namespace korvalin::demo {
namespace {

TEST(FlagsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
    int port;
    std::string peer;
    bool version;
    // What is left from the first non-flag on, flags included: after "extra", "-port" "1" stays
    // here and the port remains 8008.
    std::vector<std::string> rest;
  };
  // A case that omits a flag expects its default. "-name=" does set the name, to empty. "--" ends
  // the flags and is dropped, while a lone "-" ends them and is kept. 0x1f90 is read as
  // hexadecimal, 8080.
  const std::vector<Case> cases = {
      {{}, "korvalin-p2p-ygg", 8008, "", false, {}},
      {{"-name", "alice", "-port", "8010", "-peer", "tcp://[::1]:9000"}, "alice", 8010, "tcp://[::1]:9000", false, {}},
      {{"--name", "bob", "--port=9", "-peer=tcp://h:1"}, "bob", 9, "tcp://h:1", false, {}},
      {{"-version"}, "korvalin-p2p-ygg", 8008, "", true, {}},
      {{"-version=false", "-port", "0x1f90"}, "korvalin-p2p-ygg", 8080, "", false, {}},
      // A switch takes no separate value: "true" is the first non-flag argument.
      {{"-version", "true", "-port", "1"}, "korvalin-p2p-ygg", 8008, "", true, {"true", "-port", "1"}},
      {{"-name", "n", "--", "-port", "1"}, "n", 8008, "", false, {"-port", "1"}},
      {{"-name", "n", "extra", "-port", "1"}, "n", 8008, "", false, {"extra", "-port", "1"}},
      {{"-name="}, "", 8008, "", false, {}},
      {{"-", "-port", "2"}, "korvalin-p2p-ygg", 8008, "", false, {"-", "-port", "2"}},
  };
  for (const auto& c : cases) {
    auto out = ParseFlags(c.args);
    // Stops the whole test at the first refused list, as its flags would mean nothing.
    ASSERT_EQ(out.kind, FlagsOutcome::kOK) << out.error;
    EXPECT_EQ(out.flags.name, c.name);
    EXPECT_EQ(out.flags.port, c.port);
    EXPECT_EQ(out.flags.peer, c.peer);
    EXPECT_EQ(out.flags.version, c.version);
    EXPECT_EQ(out.flags.rest, c.rest);
  }
}

TEST(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // 99999999999 would fit in 64 bits, so the range enforced is narrower than that.
  for (const auto& c : std::vector<Case>{
           {{"-colour", "red"}, "flag provided but not defined: -colour"},
           {{"-port"}, "flag needs an argument: -port"},
           {{"-port", "eighty"}, R"(invalid value "eighty" for flag -port: parse error)"},
           {{"-port=99999999999"}, R"(invalid value "99999999999" for flag -port: value out of range)"},
           {{"-version=maybe"}, R"(invalid boolean value "maybe" for -version: parse error)"},
           {{"---name", "x"}, "bad flag syntax: ---name"},
           {{"-=x"}, "bad flag syntax: -=x"},
       }) {
    auto out = ParseFlags(c.args);
    EXPECT_EQ(out.kind, FlagsOutcome::kError) << c.error;
    EXPECT_EQ(out.error, c.error);
  }
  // Help is an outcome apart from errors: the program then exits with 0, not 2.
  for (const std::string h : {"-h", "-help", "--help"}) {
    EXPECT_EQ(ParseFlags({h}).kind, FlagsOutcome::kHelp) << h;
  }
}

TEST(FlagsTest, Usage) {
  std::string u = FlagsUsage("korvalin-demo-yggdrasil");
  // Searching backwards from position 0 can match only there, so this is a prefix test.
  EXPECT_EQ(u.rfind("Usage of korvalin-demo-yggdrasil:\n", 0), 0u);
  EXPECT_NE(u.find("  -name string\n"), std::string::npos) << u;
  EXPECT_NE(u.find("(default \"korvalin-p2p-ygg\")"), std::string::npos) << u;
  EXPECT_NE(u.find("  -port int\n"), std::string::npos) << u;
  EXPECT_NE(u.find("(default 8008)"), std::string::npos) << u;
  EXPECT_NE(u.find("  -peer string\n"), std::string::npos) << u;
  // The line break right after the name shows that a switch lists no value type.
  EXPECT_NE(u.find("  -version\n"), std::string::npos) << u;
}

}  // namespace
}  // namespace korvalin::demo
