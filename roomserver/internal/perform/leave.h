#pragma once
// Leaving a room, or rejecting an invite, for a local user: by a "leave"
// membership event put through the input pipeline, or, for an invite from
// another server, through that server by the federation sender.

#include <string>
#include <vector>

#include "federationsender/api/api.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/output.h"
#include "roomserver/api/perform.h"
#include "roomserver/internal/input/input.h"
#include "roomserver/internal/perform.h"
#include "roomserver/storage/storage.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::perform {

// Keeps no state between calls. Every field is borrowed from the
// constructor's arguments, so none is null.
class Leaver final : public internal::Leaver {
 public:
  Leaver(const config::RoomServer& cfg, storage::Database& db,
         federationsender::api::FederationSenderInternalAPI& fsAPI, input::Inputer& inputer)
      : Cfg(&cfg), DB(&db), FSAPI(&fsAPI), Inputer(&inputer) {}

  // Its global section gives this server's name and signing key.
  const config::RoomServer* Cfg = nullptr;
  storage::Database* DB = nullptr;
  federationsender::api::FederationSenderInternalAPI* FSAPI = nullptr;
  input::Inputer* Inputer = nullptr;

  // The outputs (a "retire_invite_event" for a rejected remote invite) are
  // for the caller to write under the room ID.
  Result<std::vector<api::OutputEvent>> PerformLeave(Context ctx, const api::PerformLeaveRequest& req,
                                                     api::PerformLeaveResponse& res) override;

 private:
  Result<std::vector<api::OutputEvent>> performLeaveRoomByID(Context ctx, const api::PerformLeaveRequest& req);
  Result<std::vector<api::OutputEvent>> performFederatedRejectInvite(Context ctx, const api::PerformLeaveRequest& req,
                                                                     const std::string& inviterUserID,
                                                                     const std::string& eventID);

  const std::string& localServer() const { return Cfg->Matrix->ServerName; }
};

}  // namespace korvalin::roomserver::perform
