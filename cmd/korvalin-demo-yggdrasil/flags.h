#pragma once
// The command line of korvalin-demo-yggdrasil, read the way Go programs read
// theirs: "-name x", "--name x", "-name=x"; a switch alone or "-version=true";
// parsing stops at the first argument that is not a flag, or after "--".

#include <string>
#include <vector>

namespace korvalin::demo {

struct Flags {
  std::string name = "korvalin-p2p-ygg";  // instance name: node configuration and database files
  int port = 8008;                        // local client HTTP port
  std::string peer;                       // static overlay peer, "tcp://host:port"
  bool version = false;                   // print the version and exit
  std::vector<std::string> rest;          // arguments after the flags
};

struct FlagsOutcome {
  enum Kind { kOK, kHelp, kError } kind = kOK;
  Flags flags;
  // For kError the one-line reason ("flag provided but not defined: -x").
  std::string error;
};

// args excludes the program name.
FlagsOutcome ParseFlags(const std::vector<std::string>& args);
// "Usage of <program>:" and one entry per flag.
std::string FlagsUsage(const std::string& program);

}  // namespace korvalin::demo
