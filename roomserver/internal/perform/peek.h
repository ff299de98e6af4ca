#pragma once
// Peeking: a local user's device following a room without joining it
// (Peeker, Unpeeker), and another server following a local room for its
// users (InboundPeeker). The peeks themselves live with the consumers of the
// output stream; these only check and announce them.

#include <string>

#include "federationsender/api/api.h"
#include "hollowmere/identifiers.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/acls/acls.h"
#include "roomserver/api/perform.h"
#include "roomserver/internal/input/input.h"
#include "roomserver/internal/perform.h"
#include "roomserver/storage/storage.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::perform {

// What local devices' peeks and unpeeks work over. Every field is
// borrowed and set before the first call.
// Built from references, so no pointer is null.
struct LocalPeekFields {
  LocalPeekFields(hollowmere::ServerName serverName, const config::RoomServer& cfg,
                  federationsender::api::FederationSenderInternalAPI& fsAPI, storage::Database& db,
                  input::Inputer& inputer)
      : ServerName(std::move(serverName)), Cfg(&cfg), FSAPI(&fsAPI), DB(&db), Inputer(&inputer) {}

  hollowmere::ServerName ServerName;
  // Its global section's server name is the one the checks compare with.
  const config::RoomServer* Cfg = nullptr;
  federationsender::api::FederationSenderInternalAPI* FSAPI = nullptr;
  storage::Database* DB = nullptr;
  input::Inputer* Inputer = nullptr;
};

// A room a local device may peek into must be world-readable and
// unencrypted; a peek into another server's room is first made there.
class Peeker final : public internal::Peeker, public LocalPeekFields {
 public:
  explicit Peeker(LocalPeekFields fields) : LocalPeekFields(std::move(fields)) {}

  // Announces "new_peek". res.RoomID is the room as far as it was
  // settled; a failure is in res.Error.
  void PerformPeek(Context ctx, const api::PerformPeekRequest& req, api::PerformPeekResponse& res) override;

 private:
  Error performPeek(Context ctx, api::PerformPeekRequest& req, std::string& roomID);
  Error performPeekRoomByAlias(Context ctx, api::PerformPeekRequest& req, std::string& roomID);
  Error performPeekRoomByID(Context ctx, api::PerformPeekRequest& req, std::string& roomID);

  const hollowmere::ServerName& localServer() const { return Cfg->Matrix->ServerName; }
};

// Announces "retire_peek"; nothing is sent to other servers.
class Unpeeker final : public internal::Unpeeker, public LocalPeekFields {
 public:
  explicit Unpeeker(LocalPeekFields fields) : LocalPeekFields(std::move(fields)) {}

  void PerformUnpeek(Context ctx, const api::PerformUnpeekRequest& req, api::PerformUnpeekResponse& res) override;

 private:
  Error performUnpeek(const api::PerformUnpeekRequest& req);
};

// Answers another server's peek with the room's state, auth chain and
// latest event, and announces "new_inbound_peek". Only a world-readable
// room, and only to a server its ACL does not ban: the peeking server is
// sent every later event of the room.
class InboundPeeker final : public internal::InboundPeeker {
 public:
  InboundPeeker(storage::Database& db, input::Inputer& inputer, acls::ServerACLs& acls)
      : DB(&db), Inputer(&inputer), ACLs(&acls) {}

  storage::Database* DB = nullptr;
  input::Inputer* Inputer = nullptr;
  acls::ServerACLs* ACLs = nullptr;

  // An unknown room answers RoomExists false; a refusal is a not-allowed
  // PerformError (FindPerformError finds it).
  Error PerformInboundPeek(Context ctx, const api::PerformInboundPeekRequest& req,
                           api::PerformInboundPeekResponse& res) override;
};

}  // namespace korvalin::roomserver::perform
