#pragma once
// The room server's performers as the assembly sees them: one interface per
// operation that reaches other servers (invites, joins, peeks, leaves,
// backfill), which the performers in perform/ implement, and the two small
// performers that need only the database (forget and publish).

#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "roomserver/api/output.h"
#include "roomserver/api/perform.h"
#include "roomserver/storage/storage.h"

namespace korvalin::roomserver::internal {

// Invites a user; the output events (a "new_invite_event" for a local
// invitee) are for the caller to write. A refusal is in res.Error.
class Inviter {
 public:
  virtual ~Inviter() = default;
  virtual Result<std::vector<api::OutputEvent>> PerformInvite(Context ctx, const api::PerformInviteRequest& req,
                                                              api::PerformInviteResponse& res) = 0;
};

class Joiner {
 public:
  virtual ~Joiner() = default;
  virtual void PerformJoin(Context ctx, const api::PerformJoinRequest& req, api::PerformJoinResponse& res) = 0;
};

class Peeker {
 public:
  virtual ~Peeker() = default;
  virtual void PerformPeek(Context ctx, const api::PerformPeekRequest& req, api::PerformPeekResponse& res) = 0;
};

class InboundPeeker {
 public:
  virtual ~InboundPeeker() = default;
  virtual Error PerformInboundPeek(Context ctx, const api::PerformInboundPeekRequest& req,
                                   api::PerformInboundPeekResponse& res) = 0;
};

class Unpeeker {
 public:
  virtual ~Unpeeker() = default;
  virtual void PerformUnpeek(Context ctx, const api::PerformUnpeekRequest& req, api::PerformUnpeekResponse& res) = 0;
};

// Leaves a room or rejects an invite; the output events (a retired invite)
// are for the caller to write.
class Leaver {
 public:
  virtual ~Leaver() = default;
  virtual Result<std::vector<api::OutputEvent>> PerformLeave(Context ctx, const api::PerformLeaveRequest& req,
                                                             api::PerformLeaveResponse& res) = 0;
};

class Backfiller {
 public:
  virtual ~Backfiller() = default;
  virtual Error PerformBackfill(Context ctx, const api::PerformBackfillRequest& req,
                                api::PerformBackfillResponse& res) = 0;
};

// Marks a room as forgotten for a user.
class Forgetter {
 public:
  // Borrowed; must outlive the forgetter.
  storage::Database* DB = nullptr;

  Error PerformForget(Context ctx, const api::PerformForgetRequest& req, api::PerformForgetResponse& res);
};

// Puts a room into the public room directory or takes it out.
class Publisher {
 public:
  // Borrowed; must outlive the publisher.
  explicit Publisher(storage::Database& db) : DB(&db) {}
  storage::Database* DB = nullptr;

  // Published exactly when the visibility is "public". A database failure
  // is in res.Error.
  void PerformPublish(Context ctx, const api::PerformPublishRequest& req, api::PerformPublishResponse& res);
};

}  // namespace korvalin::roomserver::internal
