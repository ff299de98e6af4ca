#pragma once
// Invites: a local user inviting someone (checked against the room's rules,
// sent to a remote invitee's server first, then input like any new event),
// and another server inviting a local user (recorded as an invite
// membership without touching the room's event graph).

#include <vector>

#include "federationsender/api/api.h"
#include "hollowmere/clientevent.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/output.h"
#include "roomserver/api/perform.h"
#include "roomserver/internal/input/input.h"
#include "roomserver/internal/perform.h"
#include "roomserver/storage/storage.h"
#include "roomserver/types/types.h"
#include "setup/config/config.h"

namespace korvalin::roomserver::perform {

// Keeps no state between calls. Every field is borrowed from the
// constructor's arguments, so none is null.
class Inviter final : public internal::Inviter {
 public:
  Inviter(storage::Database& db, const config::RoomServer& cfg,
          federationsender::api::FederationSenderInternalAPI& fsAPI, input::Inputer& inputer)
      : DB(&db), Cfg(&cfg), FSAPI(&fsAPI), Inputer(&inputer) {}

  storage::Database* DB = nullptr;
  // Only this server's name is read, from the global section.
  const config::RoomServer* Cfg = nullptr;
  federationsender::api::FederationSenderInternalAPI* FSAPI = nullptr;
  input::Inputer* Inputer = nullptr;

  // The outputs (a "new_invite_event" for an invite from another server)
  // are for the caller to write. A refusal is in res.Error.
  Result<std::vector<api::OutputEvent>> PerformInvite(Context ctx, const api::PerformInviteRequest& req,
                                                      api::PerformInviteResponse& res) override;
};

// What the invitee sees of the room before joining: the invite itself,
// then the room's name, aliases, join rules, avatar, encryption and create
// events as far as it has them.
Result<std::vector<hollowmere::InviteV2StrippedState>> buildInviteStrippedState(Context ctx, storage::Database& db,
                                                                                const types::RoomInfo& info,
                                                                                const api::PerformInviteRequest& req);

}  // namespace korvalin::roomserver::perform
