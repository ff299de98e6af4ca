#pragma once
// Records of the room alias operations.

#include <string>
#include <tuple>
#include <vector>

#include "roomserver/api/json.h"

namespace korvalin::roomserver::api {

struct GetAliasesForRoomIDRequest {
  std::string RoomID;
  static auto JSONFields() { return std::tuple{Field("room_id", &GetAliasesForRoomIDRequest::RoomID)}; }
};
struct GetAliasesForRoomIDResponse {
  std::vector<std::string> Aliases;
  static auto JSONFields() { return std::tuple{Field("aliases", &GetAliasesForRoomIDResponse::Aliases)}; }
};

struct GetCreatorIDForAliasRequest {
  std::string Alias;
  static auto JSONFields() { return std::tuple{Field("alias", &GetCreatorIDForAliasRequest::Alias)}; }
};
struct GetCreatorIDForAliasResponse {
  std::string UserID;
  static auto JSONFields() { return std::tuple{Field("user_id", &GetCreatorIDForAliasResponse::UserID)}; }
};

struct GetRoomIDForAliasRequest {
  std::string Alias;
  // Also ask the application services when the alias is not stored.
  bool IncludeAppservices = false;
  static auto JSONFields() {
    return std::tuple{Field("alias", &GetRoomIDForAliasRequest::Alias),
                      Field("include_appservices", &GetRoomIDForAliasRequest::IncludeAppservices)};
  }
};
struct GetRoomIDForAliasResponse {
  // Empty when none.
  std::string RoomID;
  static auto JSONFields() { return std::tuple{Field("room_id", &GetRoomIDForAliasResponse::RoomID)}; }
};

struct RemoveRoomAliasRequest {
  std::string UserID;
  std::string Alias;
  static auto JSONFields() {
    return std::tuple{Field("user_id", &RemoveRoomAliasRequest::UserID),
                      Field("alias", &RemoveRoomAliasRequest::Alias)};
  }
};
struct RemoveRoomAliasResponse {
  static auto JSONFields() { return std::tuple{}; }
};

struct SetRoomAliasRequest {
  std::string UserID;
  std::string Alias;
  std::string RoomID;
  static auto JSONFields() {
    return std::tuple{Field("user_id", &SetRoomAliasRequest::UserID), Field("alias", &SetRoomAliasRequest::Alias),
                      Field("room_id", &SetRoomAliasRequest::RoomID)};
  }
};
struct SetRoomAliasResponse {
  // Set instead of storing when the alias is already taken.
  bool AliasExists = false;
  static auto JSONFields() { return std::tuple{Field("alias_exists", &SetRoomAliasResponse::AliasExists)}; }
};

}  // namespace korvalin::roomserver::api
