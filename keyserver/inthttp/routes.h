/*
 * Holds the paths that the client calls and AddRoutes registers, so that both sides change
 * together; inthttp_test.cpp spells the same paths out and has to be changed with them.
 */
#pragma once
// The key server's internal API routes, appended to its connect address.

namespace korvalin::keyserver::inthttp {

inline constexpr const char* kInputDeviceListUpdatePath = "/keyserver/inputDeviceListUpdate";
inline constexpr const char* kPerformClaimKeysPath = "/keyserver/performClaimKeys";
inline constexpr const char* kPerformUploadKeysPath = "/keyserver/performUploadKeys";
inline constexpr const char* kQueryKeysPath = "/keyserver/queryKeys";
inline constexpr const char* kQueryOneTimeKeysPath = "/keyserver/queryOneTimeKeys";
inline constexpr const char* kQueryDeviceMessagesPath = "/keyserver/queryDeviceMessages";
inline constexpr const char* kQueryKeyChangesPath = "/keyserver/queryKeyChanges";

}  // namespace korvalin::keyserver::inthttp
