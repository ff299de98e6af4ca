#pragma once
// The configuration this entry point runs with: the built-in defaults plus
// what the overlay node and the instance name decide. No file is read.

#include <string>

#include "internal/errors.h"
#include "setup/config/config.h"

namespace korvalin::demo {

// The signing key ID every node of this build uses.
inline constexpr const char* kKeyID = "ed25519:korvalin-demo-yggdrasil";

// What the overlay node decides in any configuration: the server name
// (the node's derived name), its ed25519 key (64-byte form) and the key ID
// kKeyID. A different signing key already in cfg (global.private_key) is
// replaced with a warning.
void ApplyNodeIdentity(config::Korvalin& cfg, const std::string& serverName, const std::string& privateKey);

// Defaults, then: server name and signing key from the node, the
// in-process message log, one SQLite file per store named after instance,
// MSC "msc2836"; Derive run. privateKey is the 64-byte ed25519 key.
Result<config::Korvalin> BuildConfig(const std::string& instance, const std::string& serverName,
                                     const std::string& privateKey);

}  // namespace korvalin::demo
