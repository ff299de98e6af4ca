#pragma once
// The signing-key server's internal API routes, appended to its connect
// address.

namespace korvalin::signingkeyserver::inthttp {

inline constexpr const char* kInputPublicKeysPath = "/signingkeyserver/inputPublicKey";
inline constexpr const char* kQueryPublicKeysPath = "/signingkeyserver/queryPublicKey";

}  // namespace korvalin::signingkeyserver::inthttp
