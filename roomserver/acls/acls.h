#pragma once
// The server ACL cache: the m.room.server_acl rules of every room that has
// them, so that "is this server banned from this room?" is answered
// without touching the database.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hollowmere/event.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/json.h"

namespace korvalin::roomserver::acls {

// The content of an m.room.server_acl event. Missing keys read as empty
// or false.
struct ServerACL {
  std::vector<std::string> Allowed;
  std::vector<std::string> Denied;
  bool AllowIPLiterals = false;

  static auto JSONFields() {
    return std::tuple{api::Field("allow", &ServerACL::Allowed), api::Field("deny", &ServerACL::Denied),
                      api::Field("allow_ip_literals", &ServerACL::AllowIPLiterals)};
  }
};

// A server name glob: "?" is exactly one character, "*" any run of
// characters (also none), everything else matches itself; the whole name
// must match, case-sensitively. Matching needs no recursion and no regular
// expression engine, so a hostile glob or name costs at most
// glob length × name length steps.
class Glob {
 public:
  bool Match(std::string_view name) const;

 private:
  friend Result<Glob> compileACLRegex(std::string_view glob);

  // Code points, with kAny and kStar for the wildcards.
  std::vector<int32_t> pattern_;
};

// The compiled form of a glob; fails for one that is not valid UTF-8.
Result<Glob> compileACLRegex(std::string_view glob);

// The storage reads the cache needs (the room server database has both).
class ServerACLDatabase {
 public:
  virtual ~ServerACLDatabase() = default;
  virtual Result<std::vector<std::string>> GetKnownRooms(Context ctx) = 0;
  // The room's current state event of that type and key; absent when none.
  virtual Result<std::optional<hollowmere::HeaderedEvent>> GetStateEvent(Context ctx, const std::string& roomID,
                                                                         const std::string& eventType,
                                                                         const std::string& stateKey) = 0;
};

class ServerACLs {
 public:
  // Replaces the entry of the event's room from an m.room.server_acl
  // event. Unreadable content keeps the room's previous entry; a glob
  // that does not compile is dropped from its list.
  void OnServerACLUpdate(const hollowmere::Event& ev);
  // True when the server is banned from the room. A room without an ACL
  // bans nobody.
  bool IsServerBannedFromRoom(std::string_view serverName, const std::string& roomID) const;

 private:
  // Never changed once stored, so matching runs outside the lock.
  struct serverACL {
    ServerACL acl;
    std::vector<Glob> allowedRegexes;
    std::vector<Glob> deniedRegexes;
  };

  mutable std::shared_mutex aclsMutex;
  std::map<std::string, std::shared_ptr<const serverACL>> acls;
};

// The cache filled from the current state of every known room. Failing to
// list the rooms ends the process; a room whose ACL cannot be read starts
// without an entry.
std::unique_ptr<ServerACLs> NewServerACLs(ServerACLDatabase& db);

}  // namespace korvalin::roomserver::acls
