/*
 * Pairs each operation with a request record and a response record that the operation fills, while
 * failures come back separately as the returned Error. The records list their fields in a static
 * JSONFields, which the eventutil helpers work from; QueryAccessTokenResponse converts itself
 * instead, because it carries an Error. Outcomes that are not failures sit in the response as a
 * flag, a null pointer or an empty string, so a caller checks the Error first and then the
 * response. At the end, AccessTokenAdapter narrows the access-token query to the smaller records
 * that httputil works with.
 */
#pragma once
// The user API: local accounts, passwords, profiles, account data, devices
// with their access tokens, and OpenID tokens. Other components call it
// in-process through UserInternalAPI. On the internal API the records
// travel under their field names, but for Profile and ThreePID, which have
// keys of their own.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/eventutil/recordjson.h"
#include "internal/httputil/interfaces.h"

namespace korvalin::userapi::api {

// Stored with each account (account_accounts.account_type).
enum class AccountType : int { User = 1, Guest = 2 };

// One logged-in device, and the identity of an authenticated request.
struct Device {
  // Only together with UserID does this name one device: two users may both hold a device "A", so
  // a match on the ID alone can hit the wrong one.
  std::string ID;  // unique per user only; "AS_Device" for an application service's own token
  std::string UserID;
  // The credential itself is part of the record and of its JSONFields, so JSON made from a Device
  // contains it.
  std::string AccessToken;
  int64_t SessionID = 0;
  std::string DisplayName;
  int64_t LastSeenTS = 0;
  std::string LastSeenIP;
  std::string UserAgent;
  std::string AppserviceID;  // empty for ordinary devices
  // The account's, as QueryAccessToken answers it.
  api::AccountType AccountType = api::AccountType::User;
  // The list is kept by hand: a member added to the struct but not here stays out of the JSON, and
  // nothing fails to compile. The other records follow the same pattern.
  static auto JSONFields() {
    using R = Device;
    using eventutil::Field;
    // Each key is a string literal of its own, so renaming a member leaves the JSON unchanged,
    // while editing the literal changes what both ends must agree on.
    return std::tuple{Field("ID", &R::ID),
                      Field("UserID", &R::UserID),
                      Field("AccessToken", &R::AccessToken),
                      Field("SessionID", &R::SessionID),
                      Field("DisplayName", &R::DisplayName),
                      Field("LastSeenTS", &R::LastSeenTS),
                      Field("LastSeenIP", &R::LastSeenIP),
                      Field("UserAgent", &R::UserAgent),
                      Field("AppserviceID", &R::AppserviceID),
                      Field("AccountType", &R::AccountType)};
  }
};

// What other components see of an account. It has no password field, so an operation that answers
// with an Account cannot hand one back through it.
struct Account {
  // Repeats what Localpart and ServerName hold: "@alice:server" goes with "alice" and "server".
  // Nothing in this record derives one from the other, so whoever fills it must keep the three in
  // step.
  std::string UserID;  // "@localpart:server"
  std::string Localpart;
  std::string ServerName;
  std::string AppServiceID;  // empty when no application service owns it
  // The api:: qualifier is needed because the member has the same name as its type; inside the
  // struct the bare name means the member.
  api::AccountType AccountType = api::AccountType::User;
  static auto JSONFields() {
    using R = Account;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID), Field("Localpart", &R::Localpart),
                      Field("ServerName", &R::ServerName), Field("AppServiceID", &R::AppServiceID),
                      Field("AccountType", &R::AccountType)};
  }
};

// JSON keys "local_part", "display_name", "avatar_url".
struct Profile {
  std::string Localpart;
  std::string DisplayName;
  std::string AvatarURL;
  static auto JSONFields() {
    using R = Profile;
    using eventutil::Field;
    // These keys are in snake case, unlike those of QueryProfileResponse: the same display name is
    // "display_name" here and "DisplayName" there, so the two JSON forms are not interchangeable.
    return std::tuple{Field("local_part", &R::Localpart), Field("display_name", &R::DisplayName),
                      Field("avatar_url", &R::AvatarURL)};
  }
};

// JSON keys "address", "medium".
struct ThreePID {
  std::string Address;
  std::string Medium;
  static auto JSONFields() {
    using R = ThreePID;
    using eventutil::Field;
    // Lower-case keys here, whereas the requests below that carry an identifier use "ThreePID" and
    // "Medium".
    return std::tuple{Field("address", &R::Address), Field("medium", &R::Medium)};
  }
};

// Pairs the token string with the user it speaks for and its expiry; OpenIDTokenAttributes has the
// same fields without the token.
struct OpenIDToken {
  std::string Token;
  std::string UserID;
  int64_t ExpiresAtMS = 0;
  static auto JSONFields() {
    using R = OpenIDToken;
    using eventutil::Field;
    return std::tuple{Field("Token", &R::Token), Field("UserID", &R::UserID), Field("ExpiresAtMS", &R::ExpiresAtMS)};
  }
};

struct OpenIDTokenAttributes {
  std::string UserID;
  int64_t ExpiresAtMS = 0;
  static auto JSONFields() {
    using R = OpenIDTokenAttributes;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID), Field("ExpiresAtMS", &R::ExpiresAtMS)};
  }
};

// What account creation does when the localpart is taken.
enum class Conflict : int {
  // Numbering begins at 1, so a zeroed value names neither choice; the request record sets its
  // default explicitly.
  Update = 1,  // carry on and describe the existing account
  Abort = 2,   // fail with ErrorConflict
};

// "Forbidden: <message>". The same type the access-token check looks for.
using ErrorForbidden = httputil::ErrorForbidden;

// "Conflict: <message>".
class ErrorConflict final : public ErrorInfo {
 public:
  // Pass the text without the prefix, since Message() adds it: "name taken" reads as "Conflict:
  // name taken", and a prefix passed in would show up twice. In the initializer the outer name is
  // the member and the inner one the parameter, which is moved from.
  explicit ErrorConflict(std::string message) : message(std::move(message)) {}
  std::string Message() const override { return "Conflict: " + message; }
  std::string message;
};

// Raw JSON content, stored and returned unchanged.
using RawJSON = std::string;

// Writes one entry, addressed by user, room and type. An empty RoomID is a meaningful value here,
// not a missing one: it selects the user's global data, so a caller that means a room must make
// sure the ID is filled.
struct InputAccountDataRequest {
  std::string UserID;
  std::string RoomID;  // empty for global data
  std::string DataType;
  // RawJSON is only an alias of std::string, so neither the compiler nor the field helpers can
  // tell it from ordinary text. Whoever fills it must supply text that is already JSON.
  RawJSON AccountData;
  static auto JSONFields() {
    using R = InputAccountDataRequest;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID), Field("RoomID", &R::RoomID), Field("DataType", &R::DataType),
                      Field("AccountData", &R::AccountData)};
  }
};
struct InputAccountDataResponse {
  // An empty tuple still gives the record the JSONFields function that its siblings have, so
  // generic code can treat it alike. With no fields to read, success or failure shows only in the
  // returned Error.
  static auto JSONFields() { return std::tuple{}; }
};

// Two fields decide how the name is settled: Localpart says which one is wanted, if any, and
// OnConflict says what happens when it is taken. For example, "alice" with Conflict::Abort on an
// existing "alice" fails with ErrorConflict, while the default Update describes the account that
// is there.
struct PerformAccountCreationRequest {
  api::AccountType AccountType = api::AccountType::User;
  // Empty: the store draws the next numeric localpart as it creates the
  // account (always so for guests).
  std::string Localpart;
  std::string AppServiceID;
  std::string Password;
  // A registration that must not end up with somebody else's account has to set Abort explicitly,
  // because the default accepts an existing one.
  Conflict OnConflict = Conflict::Update;
  static auto JSONFields() {
    using R = PerformAccountCreationRequest;
    using eventutil::Field;
    return std::tuple{Field("AccountType", &R::AccountType), Field("Localpart", &R::Localpart),
                      Field("AppServiceID", &R::AppServiceID), Field("Password", &R::Password),
                      Field("OnConflict", &R::OnConflict)};
  }
};
struct PerformAccountCreationResponse {
  // Read this even after a call without an error: under Conflict::Update the Account may be one
  // that existed before.
  bool AccountCreated = false;
  // As with AccountType above, api:: is required because the member shares the name of its type.
  std::shared_ptr<api::Account> Account;
  static auto JSONFields() {
    using R = PerformAccountCreationResponse;
    using eventutil::Field;
    return std::tuple{Field("AccountCreated", &R::AccountCreated), Field("Account", &R::Account)};
  }
};

// Takes the bare localpart, not the full user ID. Deactivation is separate from
// PerformAccountDeletion, which removes the account so that its name can be registered again.
struct PerformAccountDeactivationRequest {
  std::string Localpart;
  static auto JSONFields() {
    using R = PerformAccountDeactivationRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart)};
  }
};
struct PerformAccountDeactivationResponse {
  // Starts false, so a response that no operation has filled does not read as a completed
  // deactivation.
  bool AccountDeactivated = false;
  static auto JSONFields() {
    using R = PerformAccountDeactivationResponse;
    using eventutil::Field;
    return std::tuple{Field("AccountDeactivated", &R::AccountDeactivated)};
  }
};

// Removes an account that a registration created and could not finish,
// so that the name can be registered again.
struct PerformAccountDeletionRequest {
  std::string Localpart;
  static auto JSONFields() {
    using R = PerformAccountDeletionRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart)};
  }
};
struct PerformAccountDeletionResponse {
  static auto JSONFields() { return std::tuple{}; }
};

// The user is given as a localpart here, while deleting, updating and listing devices take a full
// user ID: "alice" in this record, "@alice:server" in those. Both are plain strings, so mixing
// them up compiles. The access token comes from the caller.
struct PerformDeviceCreationRequest {
  std::string Localpart;
  std::string AccessToken;
  // Optional rather than a plain string, so that "no ID given" and "an empty ID given" stay
  // distinct on their way to the operation. The display name below works the same way.
  std::optional<std::string> DeviceID;
  std::optional<std::string> DeviceDisplayName;
  std::string IPAddr;
  std::string UserAgent;
  static auto JSONFields() {
    using R = PerformDeviceCreationRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart), Field("AccessToken", &R::AccessToken),
                      Field("DeviceID", &R::DeviceID),   Field("DeviceDisplayName", &R::DeviceDisplayName),
                      Field("IPAddr", &R::IPAddr),       Field("UserAgent", &R::UserAgent)};
  }
};
struct PerformDeviceCreationResponse {
  bool DeviceCreated = false;
  // A pointer, so a response without a device is told from one whose fields are merely empty.
  std::shared_ptr<api::Device> Device;
  static auto JSONFields() {
    using R = PerformDeviceCreationResponse;
    using eventutil::Field;
    return std::tuple{Field("DeviceCreated", &R::DeviceCreated), Field("Device", &R::Device)};
  }
};

// The list chooses between two modes. With DeviceIDs {"B"} the request names device B; with an
// empty list and ExceptDeviceID "A" it covers every device of the user but A.
struct PerformDeviceDeletionRequest {
  std::string UserID;
  // A caller that builds this list by filtering must not send the request when nothing is left,
  // because an empty list widens the deletion instead of making it do nothing.
  std::vector<std::string> DeviceIDs;  // empty: every device but ExceptDeviceID
  std::string ExceptDeviceID;
  static auto JSONFields() {
    using R = PerformDeviceDeletionRequest;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID), Field("DeviceIDs", &R::DeviceIDs),
                      Field("ExceptDeviceID", &R::ExceptDeviceID)};
  }
};
struct PerformDeviceDeletionResponse {
  static auto JSONFields() { return std::tuple{}; }
};

// Carries the ID of the user who asks next to the device ID, and a refusal comes back in the
// response's Forbidden flag.
struct PerformDeviceUpdateRequest {
  std::string RequestingUserID;
  std::string DeviceID;
  // Unset and empty are different values here: unset gives no name at all, while an empty string
  // is a name of length zero.
  std::optional<std::string> DisplayName;
  static auto JSONFields() {
    using R = PerformDeviceUpdateRequest;
    using eventutil::Field;
    return std::tuple{Field("RequestingUserID", &R::RequestingUserID), Field("DeviceID", &R::DeviceID),
                      Field("DisplayName", &R::DisplayName)};
  }
};
struct PerformDeviceUpdateResponse {
  // Both flags start false, so Forbidden being false is not enough to conclude that the change was
  // made; a missing device leaves it false too. Check the returned Error, then this flag, then
  // Forbidden.
  bool DeviceExists = false;
  bool Forbidden = false;
  static auto JSONFields() {
    using R = PerformDeviceUpdateResponse;
    using eventutil::Field;
    return std::tuple{Field("DeviceExists", &R::DeviceExists), Field("Forbidden", &R::Forbidden)};
  }
};

struct PerformLastSeenUpdateRequest {
  // Needed beside DeviceID, since device IDs are unique only within one user.
  std::string UserID;
  std::string DeviceID;
  std::string RemoteAddr;
  static auto JSONFields() {
    using R = PerformLastSeenUpdateRequest;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID), Field("DeviceID", &R::DeviceID),
                      Field("RemoteAddr", &R::RemoteAddr)};
  }
};
struct PerformLastSeenUpdateResponse {
  static auto JSONFields() { return std::tuple{}; }
};

struct PerformOpenIDTokenCreationRequest {
  std::string UserID;
  static auto JSONFields() {
    using R = PerformOpenIDTokenCreationRequest;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID)};
  }
};
struct PerformOpenIDTokenCreationResponse {
  // Held by value, so it is present even when nothing filled it; an empty Token string, not a
  // null, is what an untouched response shows.
  OpenIDToken Token;
  static auto JSONFields() {
    using R = PerformOpenIDTokenCreationResponse;
    using eventutil::Field;
    return std::tuple{Field("Token", &R::Token)};
  }
};

// Has a localpart and the new password but no field for the old one, so a caller that wants the
// current password confirmed does that first, for instance through QueryAccountByPassword.
struct PerformPasswordUpdateRequest {
  std::string Localpart;
  std::string Password;
  static auto JSONFields() {
    using R = PerformPasswordUpdateRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart), Field("Password", &R::Password)};
  }
};
struct PerformPasswordUpdateResponse {
  // Separate from the returned Error, and false until the operation sets it, so a caller that
  // needs the change to have happened reads both.
  bool PasswordUpdated = false;
  std::shared_ptr<api::Account> Account;  // never filled
  static auto JSONFields() {
    using R = PerformPasswordUpdateResponse;
    using eventutil::Field;
    return std::tuple{Field("PasswordUpdated", &R::PasswordUpdated), Field("Account", &R::Account)};
  }
};

struct QueryAccessTokenRequest {
  std::string AccessToken;
  std::string AppServiceUserID;  // the "user_id" an application service acts for
  static auto JSONFields() {
    using R = QueryAccessTokenRequest;
    using eventutil::Field;
    return std::tuple{Field("AccessToken", &R::AccessToken), Field("AppServiceUserID", &R::AppServiceUserID)};
  }
};
// A token can fail to authenticate in two ways that are not failures of the call: Device stays
// null for an unknown token, and Err holds a refusal. A store or transport failure belongs in the
// Error that QueryAccessToken returns.
struct QueryAccessTokenResponse {
  std::shared_ptr<api::Device> Device;  // absent for an unknown token
  Error Err;                            // a refusal (ErrorForbidden, username errors)

  // "Device", and "Err" as the refusal's text (null when none); a text
  // that reads "Forbidden: …" comes back as an ErrorForbidden.
  boost::json::value ToJSON() const {
    // Written by hand because Err is an Error object, not a plain field. Only its message text
    // goes into the JSON; its concrete type is lost and has to be recovered from the text by
    // FromJSON.
    boost::json::object o;
    o["Device"] = eventutil::ToJSON(Device);
    // The null is written explicitly, so the key is there in both cases. FromJSON takes anything
    // but a string as "no refusal".
    o["Err"] = Err ? boost::json::value(Err.Message()) : boost::json::value(nullptr);
    return o;
  }
  // The inverse of ToJSON. A missing "Device" leaves the pointer null and a missing or null "Err"
  // leaves no refusal, so an empty object decodes to the answer for an unknown token. A value that
  // is not an object, or a device that does not decode, is an error.
  static Result<QueryAccessTokenResponse> FromJSON(const boost::json::value& v) {
    if (!v.is_object()) return NewError("json: QueryAccessTokenResponse must be an object");
    QueryAccessTokenResponse out;
    if (const auto* d = v.get_object().if_contains("Device"))
      KV_TRY(eventutil::DecodeJSONInto(*d, out.Device, "Device"));
    // if_contains gives a null pointer when the key is absent, so the test of e has to come before
    // is_string.
    if (const auto* e = v.get_object().if_contains("Err"); e && e->is_string()) {
      std::string text(e->get_string());
      // Must match the prefix that ErrorForbidden puts in its message, because this text is the
      // only trace of the type left. If the two drift apart, a refusal decodes as an ordinary
      // error and checks for ErrorForbidden stop matching.
      constexpr std::string_view kForbidden = "Forbidden: ";
      // The prefix is cut off because ErrorForbidden adds it again: "Forbidden: no access" loses
      // 11 characters and is rebuilt from "no access", so Message() gives the original text. Any
      // other text becomes a plain error, whatever type it had before; a conflict, for example,
      // keeps its words but is no longer an ErrorConflict. The text is moved only in the branch
      // that no longer needs it.
      out.Err = text.starts_with(kForbidden) ? MakeError<ErrorForbidden>(text.substr(kForbidden.size()))
                                             : NewError(std::move(text));
    }
    return out;
  }
};

// The local account of a localpart, whatever its state.
struct QueryAccountByLocalpartRequest {
  std::string Localpart;
  static auto JSONFields() {
    using R = QueryAccountByLocalpartRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart)};
  }
};
struct QueryAccountByLocalpartResponse {
  // Absence is an ordinary answer here, so a call without an error can still leave this null; test
  // it before use.
  std::shared_ptr<api::Account> Account;  // absent when there is none
  static auto JSONFields() {
    using R = QueryAccountByLocalpartResponse;
    using eventutil::Field;
    return std::tuple{Field("Account", &R::Account)};
  }
};

struct QueryAccountDataRequest {
  std::string UserID;
  std::string RoomID;
  std::string DataType;
  static auto JSONFields() {
    using R = QueryAccountDataRequest;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID), Field("RoomID", &R::RoomID), Field("DataType", &R::DataType)};
  }
};
struct QueryAccountDataResponse {
  // Global and per-room entries are kept apart: type "t" is at GlobalAccountData["t"], or for room
  // "r" at RoomAccountData["r"]["t"]. Each value is a string of JSON, still to be parsed by the
  // reader. Use find when reading, since operator[] inserts an empty string for a missing type,
  // and that is not valid JSON.
  std::map<std::string, RawJSON> GlobalAccountData;                       // type -> content
  std::map<std::string, std::map<std::string, RawJSON>> RoomAccountData;  // room -> type -> content
  static auto JSONFields() {
    using R = QueryAccountDataResponse;
    using eventutil::Field;
    return std::tuple{Field("GlobalAccountData", &R::GlobalAccountData), Field("RoomAccountData", &R::RoomAccountData)};
  }
};

// Leaves out the device ID, which is the map key in QueryDeviceInfosResponse.
struct DeviceInfo {
  std::string DisplayName;
  std::string UserID;
  static auto JSONFields() {
    using R = DeviceInfo;
    using eventutil::Field;
    return std::tuple{Field("DisplayName", &R::DisplayName), Field("UserID", &R::UserID)};
  }
};
struct QueryDeviceInfosRequest {
  std::vector<std::string> DeviceIDs;
  static auto JSONFields() {
    using R = QueryDeviceInfosRequest;
    using eventutil::Field;
    return std::tuple{Field("DeviceIDs", &R::DeviceIDs)};
  }
};
struct QueryDeviceInfosResponse {
  std::map<std::string, api::DeviceInfo> DeviceInfo;  // device ID -> info
  static auto JSONFields() {
    using R = QueryDeviceInfosResponse;
    using eventutil::Field;
    return std::tuple{Field("DeviceInfo", &R::DeviceInfo)};
  }
};

struct QueryDevicesRequest {
  std::string UserID;
  static auto JSONFields() {
    using R = QueryDevicesRequest;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID)};
  }
};
struct QueryDevicesResponse {
  bool UserExists = false;  // never filled
  // Full Device records, access tokens included, so copy out only the needed fields when passing a
  // list on to a client.
  std::vector<Device> Devices;
  static auto JSONFields() {
    using R = QueryDevicesResponse;
    using eventutil::Field;
    return std::tuple{Field("UserExists", &R::UserExists), Field("Devices", &R::Devices)};
  }
};

struct QueryOpenIDTokenRequest {
  std::string Token;
  static auto JSONFields() {
    using R = QueryOpenIDTokenRequest;
    using eventutil::Field;
    return std::tuple{Field("Token", &R::Token)};
  }
};
struct QueryOpenIDTokenResponse {
  // Empty until filled, so look at the returned Error before trusting it as an identity.
  std::string Sub;  // the user ID
  int64_t ExpiresAtMS = 0;
  static auto JSONFields() {
    using R = QueryOpenIDTokenResponse;
    using eventutil::Field;
    return std::tuple{Field("Sub", &R::Sub), Field("ExpiresAtMS", &R::ExpiresAtMS)};
  }
};

struct QueryProfileRequest {
  std::string UserID;
  static auto JSONFields() {
    using R = QueryProfileRequest;
    using eventutil::Field;
    return std::tuple{Field("UserID", &R::UserID)};
  }
};
struct QueryProfileResponse {
  // Tells a user who does not exist from one whose display name and avatar URL are both empty; the
  // two strings alone cannot.
  bool UserExists = false;
  std::string DisplayName;
  std::string AvatarURL;
  static auto JSONFields() {
    using R = QueryProfileResponse;
    using eventutil::Field;
    return std::tuple{Field("UserExists", &R::UserExists), Field("DisplayName", &R::DisplayName),
                      Field("AvatarURL", &R::AvatarURL)};
  }
};

struct QuerySearchProfilesRequest {
  std::string SearchString;
  // Starts at 0, so a caller sets the number of results it wants instead of relying on the
  // default.
  int Limit = 0;
  static auto JSONFields() {
    using R = QuerySearchProfilesRequest;
    using eventutil::Field;
    return std::tuple{Field("SearchString", &R::SearchString), Field("Limit", &R::Limit)};
  }
};
struct QuerySearchProfilesResponse {
  // Elements are encoded with Profile's own snake-case keys, although the key of the list itself
  // is "Profiles".
  std::vector<Profile> Profiles;
  static auto JSONFields() {
    using R = QuerySearchProfilesResponse;
    using eventutil::Field;
    return std::tuple{Field("Profiles", &R::Profiles)};
  }
};

// Sets the avatar URL of a local account's profile.
struct PerformAvatarURLUpdateRequest {
  // The avatar URL and the display name have separate requests, so changing one neither needs nor
  // carries the other.
  std::string Localpart;
  std::string AvatarURL;
  static auto JSONFields() {
    using R = PerformAvatarURLUpdateRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart), Field("AvatarURL", &R::AvatarURL)};
  }
};
struct PerformAvatarURLUpdateResponse {
  static auto JSONFields() { return std::tuple{}; }
};

// Sets the display name of a local account's profile.
struct PerformDisplayNameUpdateRequest {
  std::string Localpart;
  std::string DisplayName;
  static auto JSONFields() {
    using R = PerformDisplayNameUpdateRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart), Field("DisplayName", &R::DisplayName)};
  }
};
struct PerformDisplayNameUpdateResponse {
  static auto JSONFields() { return std::tuple{}; }
};

// Unbinds a third-party identifier from whichever account holds it.
struct PerformForgetThreePIDRequest {
  // A plain string here, not the ThreePID record, whose name it shares. No localpart is asked for,
  // so a caller that must unbind only its own user's identifier first finds the holder with
  // QueryLocalpartForThreePID.
  std::string ThreePID;
  std::string Medium;
  static auto JSONFields() {
    using R = PerformForgetThreePIDRequest;
    using eventutil::Field;
    return std::tuple{Field("ThreePID", &R::ThreePID), Field("Medium", &R::Medium)};
  }
};
struct PerformForgetThreePIDResponse {
  static auto JSONFields() { return std::tuple{}; }
};

// Binds a third-party identifier to a local account.
struct PerformSaveThreePIDAssociationRequest {
  // All three fields are strings and Localpart stands between the identifier and its medium, so a
  // positional initializer in another order compiles and binds the wrong values.
  std::string ThreePID;
  std::string Localpart;
  std::string Medium;
  static auto JSONFields() {
    using R = PerformSaveThreePIDAssociationRequest;
    using eventutil::Field;
    return std::tuple{Field("ThreePID", &R::ThreePID), Field("Localpart", &R::Localpart), Field("Medium", &R::Medium)};
  }
};
struct PerformSaveThreePIDAssociationResponse {
  // Saving never takes over an existing binding, so moving an identifier to another account means
  // PerformForgetThreePID first and this request second.
  bool InUse = false;  // true, and nothing saved, when the pair is bound already (to anyone)
  static auto JSONFields() {
    using R = PerformSaveThreePIDAssociationResponse;
    using eventutil::Field;
    return std::tuple{Field("InUse", &R::InUse)};
  }
};

// Whether a localpart is free for a new account.
struct QueryAccountAvailabilityRequest {
  std::string Localpart;
  static auto JSONFields() {
    using R = QueryAccountAvailabilityRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart)};
  }
};
struct QueryAccountAvailabilityResponse {
  // True only for the moment of the query: another registration can take the name before
  // PerformAccountCreation runs. Code that depends on a new account still creates it with
  // Conflict::Abort and handles ErrorConflict.
  bool Available = false;  // no account has the localpart
  static auto JSONFields() {
    using R = QueryAccountAvailabilityResponse;
    using eventutil::Field;
    return std::tuple{Field("Available", &R::Available)};
  }
};

// The account of a localpart when the password matches; fails otherwise
// (no such account, a wrong password, a store failure).
struct QueryAccountByPasswordRequest {
  std::string Localpart;
  std::string PlaintextPassword;
  static auto JSONFields() {
    using R = QueryAccountByPasswordRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart), Field("PlaintextPassword", &R::PlaintextPassword)};
  }
};
struct QueryAccountByPasswordResponse {
  // A wrong password shows as the returned Error, unlike QueryAccountByLocalpart, where a missing
  // account shows as a null pointer.
  std::shared_ptr<api::Account> Account;
  static auto JSONFields() {
    using R = QueryAccountByPasswordResponse;
    using eventutil::Field;
    return std::tuple{Field("Account", &R::Account)};
  }
};

// The local account a third-party identifier is bound to.
struct QueryLocalpartForThreePIDRequest {
  std::string ThreePID;
  std::string Medium;
  static auto JSONFields() {
    using R = QueryLocalpartForThreePIDRequest;
    using eventutil::Field;
    return std::tuple{Field("ThreePID", &R::ThreePID), Field("Medium", &R::Medium)};
  }
};
struct QueryLocalpartForThreePIDResponse {
  // An unbound identifier is not an error, so test for the empty string before building a user ID
  // from it.
  std::string Localpart;  // empty when no account holds the identifier
  static auto JSONFields() {
    using R = QueryLocalpartForThreePIDResponse;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart)};
  }
};

// The third-party identifiers bound to a local account.
struct QueryThreePIDsForLocalpartRequest {
  std::string Localpart;
  static auto JSONFields() {
    using R = QueryThreePIDsForLocalpartRequest;
    using eventutil::Field;
    return std::tuple{Field("Localpart", &R::Localpart)};
  }
};
struct QueryThreePIDsForLocalpartResponse {
  std::vector<ThreePID> ThreePIDs;
  static auto JSONFields() {
    using R = QueryThreePIDsForLocalpartResponse;
    using eventutil::Field;
    return std::tuple{Field("ThreePIDs", &R::ThreePIDs)};
  }
};

// Every operation has the same shape: a context, a read-only request, a response owned by the
// caller, and an Error for failure. Start each call with a fresh response, since nothing in the
// interface promises that old contents are cleared. The functions are pure virtual, so a new one
// has to be added to every concrete implementation, FakeUserAPI included.
class UserInternalAPI {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~UserInternalAPI() = default;
  virtual Error InputAccountData(Context ctx, const InputAccountDataRequest& req, InputAccountDataResponse& res) = 0;
  virtual Error PerformAccountCreation(Context ctx, const PerformAccountCreationRequest& req,
                                       PerformAccountCreationResponse& res) = 0;
  virtual Error PerformAccountDeactivation(Context ctx, const PerformAccountDeactivationRequest& req,
                                           PerformAccountDeactivationResponse& res) = 0;
  virtual Error PerformDeviceCreation(Context ctx, const PerformDeviceCreationRequest& req,
                                      PerformDeviceCreationResponse& res) = 0;
  virtual Error PerformDeviceDeletion(Context ctx, const PerformDeviceDeletionRequest& req,
                                      PerformDeviceDeletionResponse& res) = 0;
  virtual Error PerformDeviceUpdate(Context ctx, const PerformDeviceUpdateRequest& req,
                                    PerformDeviceUpdateResponse& res) = 0;
  virtual Error PerformLastSeenUpdate(Context ctx, const PerformLastSeenUpdateRequest& req,
                                      PerformLastSeenUpdateResponse& res) = 0;
  virtual Error PerformOpenIDTokenCreation(Context ctx, const PerformOpenIDTokenCreationRequest& req,
                                           PerformOpenIDTokenCreationResponse& res) = 0;
  virtual Error PerformPasswordUpdate(Context ctx, const PerformPasswordUpdateRequest& req,
                                      PerformPasswordUpdateResponse& res) = 0;
  // A refused token is reported in res.Err, not in the returned Error, so a caller that checks
  // only the return value would treat a refusal as success.
  virtual Error QueryAccessToken(Context ctx, const QueryAccessTokenRequest& req, QueryAccessTokenResponse& res) = 0;
  virtual Error QueryAccountByLocalpart(Context ctx, const QueryAccountByLocalpartRequest& req,
                                        QueryAccountByLocalpartResponse& res) = 0;
  virtual Error QueryAccountData(Context ctx, const QueryAccountDataRequest& req, QueryAccountDataResponse& res) = 0;
  virtual Error QueryDeviceInfos(Context ctx, const QueryDeviceInfosRequest& req, QueryDeviceInfosResponse& res) = 0;
  virtual Error QueryDevices(Context ctx, const QueryDevicesRequest& req, QueryDevicesResponse& res) = 0;
  virtual Error QueryOpenIDToken(Context ctx, const QueryOpenIDTokenRequest& req, QueryOpenIDTokenResponse& res) = 0;
  virtual Error QueryProfile(Context ctx, const QueryProfileRequest& req, QueryProfileResponse& res) = 0;
  virtual Error QuerySearchProfiles(Context ctx, const QuerySearchProfilesRequest& req,
                                    QuerySearchProfilesResponse& res) = 0;
  // The account operations the client API needs: its password checks,
  // name availability, profile changes and third-party identifiers.
  virtual Error PerformAvatarURLUpdate(Context ctx, const PerformAvatarURLUpdateRequest& req,
                                       PerformAvatarURLUpdateResponse& res) = 0;
  virtual Error PerformDisplayNameUpdate(Context ctx, const PerformDisplayNameUpdateRequest& req,
                                         PerformDisplayNameUpdateResponse& res) = 0;
  virtual Error PerformForgetThreePID(Context ctx, const PerformForgetThreePIDRequest& req,
                                      PerformForgetThreePIDResponse& res) = 0;
  virtual Error PerformSaveThreePIDAssociation(Context ctx, const PerformSaveThreePIDAssociationRequest& req,
                                               PerformSaveThreePIDAssociationResponse& res) = 0;
  virtual Error QueryAccountAvailability(Context ctx, const QueryAccountAvailabilityRequest& req,
                                         QueryAccountAvailabilityResponse& res) = 0;
  virtual Error QueryAccountByPassword(Context ctx, const QueryAccountByPasswordRequest& req,
                                       QueryAccountByPasswordResponse& res) = 0;
  virtual Error QueryLocalpartForThreePID(Context ctx, const QueryLocalpartForThreePIDRequest& req,
                                          QueryLocalpartForThreePIDResponse& res) = 0;
  virtual Error QueryThreePIDsForLocalpart(Context ctx, const QueryThreePIDsForLocalpartRequest& req,
                                           QueryThreePIDsForLocalpartResponse& res) = 0;
  // Undoes a registration that answered an error.
  virtual Error PerformAccountDeletion(Context ctx, const PerformAccountDeletionRequest& req,
                                       PerformAccountDeletionResponse& res) = 0;
};

// Lets the handler wrappers' access-token check (httputil::MakeAuthAPI) call
// the user API: their records carry the device's identity, not its
// last-seen details.
class AccessTokenAdapter final : public httputil::UserInternalAPI {
 public:
  // Keeps the pointer without owning it: the user API must be non-null, as it is used unchecked,
  // and must outlive the adapter.
  explicit AccessTokenAdapter(api::UserInternalAPI* userAPI) : userAPI_(userAPI) {}
  // Asks the wrapped API with this namespace's records, then copies the answer into httputil's. It
  // keeps the two kinds of failure apart: a failed call is returned, a refusal travels in res.Err.
  Error QueryAccessToken(Context ctx, const httputil::QueryAccessTokenRequest& req,
                         httputil::QueryAccessTokenResponse& res) override {
    QueryAccessTokenResponse out;
    // Filled by position from two strings, so the order must follow the request's declaration,
    // token first. On failure this returns before res is touched.
    KV_TRY(userAPI_->QueryAccessToken(ctx, QueryAccessTokenRequest{req.AccessToken, req.AppServiceUserID}, out));
    // Passed on as it is, with its type: ErrorForbidden here is an alias of httputil's class, so
    // the check there recognizes it without translation.
    res.Err = out.Err;
    // For an unknown token res.Device is left as the caller passed it, and the call still
    // succeeds.
    if (out.Device) {
      const api::Device& d = *out.Device;
      // Also filled by position, so reordering the first fields of httputil::Device would silently
      // swap identity values that are all strings.
      res.Device = httputil::Device{d.ID, d.UserID, d.AccessToken, d.SessionID, d.AppserviceID};
      // The account type shrinks to one flag: Guest gives true, User gives false.
      res.Device->IsGuest = d.AccountType == AccountType::Guest;
    }
    return {};
  }

 private:
  api::UserInternalAPI* userAPI_;
};

}  // namespace korvalin::userapi::api
