/*
 * Holds the path of each user API operation as a constant, so that the code which mounts a route
 * need not repeat the string. The paths are a contract between processes: changing one breaks
 * calls between a caller and a server built with different values. They leave out the "/api/"
 * prefix of the router they are added to.
 */
#pragma once
// The user API's internal API routes, appended to its connect address.

namespace korvalin::userapi::inthttp {

// The pattern for all of them is "/userapi/" and the operation's name with a small first letter,
// so InputAccountData becomes "/userapi/inputAccountData". Being inline, each constant may sit in
// a header included by many source files.
inline constexpr const char* kInputAccountDataPath = "/userapi/inputAccountData";
inline constexpr const char* kPerformAccountCreationPath = "/userapi/performAccountCreation";
inline constexpr const char* kPerformPasswordUpdatePath = "/userapi/performPasswordUpdate";
inline constexpr const char* kPerformDeviceCreationPath = "/userapi/performDeviceCreation";
inline constexpr const char* kPerformDeviceDeletionPath = "/userapi/performDeviceDeletion";
inline constexpr const char* kPerformLastSeenUpdatePath = "/userapi/performLastSeenUpdate";
inline constexpr const char* kPerformDeviceUpdatePath = "/userapi/performDeviceUpdate";
// Deactivation and deletion (the last constant) are separate operations with separate paths.
inline constexpr const char* kPerformAccountDeactivationPath = "/userapi/performAccountDeactivation";
// Only the first letter is lowered; "OpenID", and "ThreePID" further down, keep their capitals.
inline constexpr const char* kPerformOpenIDTokenCreationPath = "/userapi/performOpenIDTokenCreation";
inline constexpr const char* kQueryProfilePath = "/userapi/queryProfile";
inline constexpr const char* kQueryDeviceInfosPath = "/userapi/queryDeviceInfos";
inline constexpr const char* kQueryAccessTokenPath = "/userapi/queryAccessToken";
inline constexpr const char* kQueryDevicesPath = "/userapi/queryDevices";
inline constexpr const char* kQueryAccountDataPath = "/userapi/queryAccountData";
inline constexpr const char* kQuerySearchProfilesPath = "/userapi/querySearchProfiles";
inline constexpr const char* kQueryOpenIDTokenPath = "/userapi/queryOpenIDToken";
inline constexpr const char* kQueryAccountByLocalpartPath = "/userapi/queryAccountByLocalpart";
inline constexpr const char* kPerformAvatarURLUpdatePath = "/userapi/performAvatarURLUpdate";
inline constexpr const char* kPerformDisplayNameUpdatePath = "/userapi/performDisplayNameUpdate";
inline constexpr const char* kPerformForgetThreePIDPath = "/userapi/performForgetThreePID";
inline constexpr const char* kPerformSaveThreePIDAssociationPath = "/userapi/performSaveThreePIDAssociation";
inline constexpr const char* kQueryAccountAvailabilityPath = "/userapi/queryAccountAvailability";
inline constexpr const char* kQueryAccountByPasswordPath = "/userapi/queryAccountByPassword";
inline constexpr const char* kQueryLocalpartForThreePIDPath = "/userapi/queryLocalpartForThreePID";
inline constexpr const char* kQueryThreePIDsForLocalpartPath = "/userapi/queryThreePIDsForLocalpart";
inline constexpr const char* kPerformAccountDeletionPath = "/userapi/performAccountDeletion";

}  // namespace korvalin::userapi::inthttp
