#pragma once
// The application-service component's internal API routes, appended to its connect address.

namespace korvalin::appservice::inthttp {

inline constexpr const char* kRoomAliasExistsPath = "/appservice/RoomAliasExists";
inline constexpr const char* kUserIDExistsPath = "/appservice/UserIDExists";

}  // namespace korvalin::appservice::inthttp
