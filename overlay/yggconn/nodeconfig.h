#pragma once
// The node's configuration file: its ed25519 key pair, which is also its
// identity on the overlay and the server's signing key, and the address its
// link listener binds.

#include <cstdint>
#include <optional>
#include <string>

#include "internal/crypto.h"
#include "internal/errors.h"

namespace korvalin::yggconn {

// Listen address written into a new configuration file: every interface,
// any port (multicast beacons carry whatever port the listener gets).
inline constexpr const char* kDefaultListen = "tcp://[::]:0";

struct NodeConfig {
  crypto::Bytes public_key;   // 32 bytes
  crypto::Bytes private_key;  // 64 bytes: seed || public key
  std::string listen;         // "tcp://host:port"
};

// "%s/%s-yggdrasil.conf"
std::string NodeConfigPath(const std::string& dir, const std::string& name);

// Reads the configuration file at path, or creates it with a new key pair
// (mode 0600 from the first byte) when it does not exist. A file that exists
// but cannot be read or parsed is an error: the key in it is the node's
// identity, so it is never replaced silently.
Result<NodeConfig> LoadOrCreateNodeConfig(const std::string& path);

// A peer address "tcp://host:port", optionally naming the key the node
// there must prove: "tcp://host:port?key=<64 hex>".
struct PeerURI {
  std::string host;  // without brackets; an IPv6 zone stays ("fe80::1%eth0")
  uint16_t port = 0;
  std::optional<crypto::Bytes> key;
};
Result<PeerURI> ParsePeerURI(const std::string& uri);

}  // namespace korvalin::yggconn
