// Memberships and invites as queries, aliases and the room directory.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <set>
#include <string_view>
#include <utility>

#include "hollowmere/content.h"
#include "internal/json/json.h"
#include "internal/log.h"
#include "internal/task.h"
#include "roomserver/storage/shared/internal.h"

namespace korvalin::roomserver::storage::shared {

// ---------------------------------------------------------------------------
// Memberships and invites

Result<Membership> Database::GetMembership(Context ctx, types::RoomNID roomNID,
                                           const std::string& requestSenderUserID) {
  types::EventStateKeyNID userNID{0};
  // This lookup goes through write() because assignStateKeyNID has to run inside a write. A user
  // without a number is therefore no special case here, but asking for a membership can itself
  // change the database.
  Error err = write(nullptr, [&](Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(userNID, assignStateKeyNID(ctx, txn, requestSenderUserID));
    return {};
  });
  if (err) return Errorf("d.assignStateKeyNID: {}", err);
  auto row = MembershipTable->SelectMembershipFromRoomAndTarget(ctx, roomNID, userNID);
  if (!row.ok()) {
    // No membership row is a normal answer and gives a default Membership; other errors are passed
    // on.
    if (Is(row.error(), ErrNoRows)) return Membership{};
    return row.error();
  }
  // The second value is true for a join only. An invited, departed or banned user still gets the
  // row's event number and forgotten flag, with false between them.
  return Membership{row->EventNID, row->Membership == tables::MembershipStateJoin, row->Forgotten};
}

Result<std::vector<types::EventNID>> Database::GetMembershipEventNIDsForRoom(Context ctx, types::RoomNID roomNID,
                                                                             bool joinOnly, bool localOnly) {
  if (joinOnly) {
    return MembershipTable->SelectMembershipsFromRoomAndMembership(ctx, roomNID, tables::MembershipStateJoin,
                                                                   localOnly);
  }
  return MembershipTable->SelectMembershipsFromRoom(ctx, roomNID, localOnly);
}

// Maps the membership name to a stored state, the user to a number, that number to room numbers
// and those to room IDs. An unknown name fails before any query is made.
Result<std::vector<std::string>> Database::GetRoomsByMembership(Context ctx, const std::string& userID,
                                                                const std::string& membership) {
  tables::MembershipState state;
  if (membership == "join") {
    state = tables::MembershipStateJoin;
  } else if (membership == "invite") {
    state = tables::MembershipStateInvite;
  } else if (membership == "leave" || membership == "ban") {
    // Leaving and being banned share one stored state, so asking for either returns the rooms of
    // both.
    state = tables::MembershipStateLeaveOrBan;
  } else {
    return Errorf("GetRoomsByMembership: invalid membership {}", membership);
  }
  // This selects rather than assigns, so an unknown user gets no number and simply has an empty
  // list. The nullptr names no transaction.
  auto userNID = EventStateKeysTable->SelectEventStateKeyNID(ctx, nullptr, userID);
  if (!userNID.ok()) {
    if (Is(userNID.error(), ErrNoRows)) return std::vector<std::string>();
    return Errorf("GetRoomsByMembership: cannot map user ID to state key NID: {}", userNID.error());
  }
  auto roomNIDs = MembershipTable->SelectRoomsWithMembership(ctx, *userNID, state);
  if (!roomNIDs.ok()) return Errorf("GetRoomsByMembership: failed to SelectRoomsWithMembership: {}", roomNIDs.error());
  auto roomIDs = RoomsTable->BulkSelectRoomIDs(ctx, *roomNIDs);
  if (!roomIDs.ok()) return Errorf("GetRoomsByMembership: failed to lookup room nids: {}", roomIDs.error());
  // A room number without an ID would otherwise shorten the list unnoticed: with 3 numbers and 2
  // IDs the caller gets an error, not two rooms.
  if (roomIDs->size() != roomNIDs->size()) {
    return Errorf("GetRoomsByMembership: missing room IDs, got {} want {}", roomIDs->size(), roomNIDs->size());
  }
  return roomIDs;
}

// Counts come back keyed by user number and are rekeyed by user ID: counts {5: 2, 9: 1} with keys
// {5: "@a", 9: "@b"} give {"@a": 2, "@b": 1}. The number of rooms found is not compared with the
// number asked for.
Result<std::map<std::string, int64_t>> Database::JoinedUsersSetInRooms(Context ctx,
                                                                       const std::vector<std::string>& roomIDs) {
  KV_ASSIGN_OR_RETURN(auto roomNIDs, RoomsTable->BulkSelectRoomNIDs(ctx, roomIDs));
  KV_ASSIGN_OR_RETURN(auto counts, MembershipTable->SelectJoinedUsersSetForRooms(ctx, roomNIDs));
  std::vector<types::EventStateKeyNID> userNIDs;
  for (const auto& [nid, n] : counts) userNIDs.push_back(nid);
  KV_ASSIGN_OR_RETURN(auto userIDs, stateKeysOf(ctx, userNIDs));
  // The loop below relies on this check: indexing userIDs with a number it lacks would insert an
  // empty user ID and file the count under it.
  if (userIDs.size() != userNIDs.size()) {
    return Errorf("found {} users but only have state key nids for {} of them", userNIDs.size(), userIDs.size());
  }
  std::map<std::string, int64_t> out;
  for (const auto& [nid, n] : counts) out[userIDs[nid]] = n;
  return out;
}

Result<bool> Database::GetLocalServerInRoom(Context ctx, types::RoomNID roomNID) {
  return MembershipTable->SelectLocalServerInRoom(ctx, roomNID);
}

Result<std::vector<std::string>> Database::GetKnownUsers(Context ctx, const std::string& userID,
                                                         const std::string& searchString, int64_t limit) {
  // Unlike in GetRoomsByMembership, a user without a number is an error here, not an empty result.
  KV_ASSIGN_OR_RETURN(auto userNID, EventStateKeysTable->SelectEventStateKeyNID(ctx, nullptr, userID));
  return MembershipTable->SelectKnownUsers(ctx, userNID, searchString, limit);
}

Error Database::ForgetRoom(Context ctx, const std::string& userID, const std::string& roomID, bool forget) {
  KV_ASSIGN_OR_RETURN(auto roomNIDs, RoomsTable->BulkSelectRoomNIDs(ctx, {roomID}));
  // Guards the roomNIDs[0] below: an unknown room yields an empty list and stops here.
  if (roomNIDs.size() != 1) return Errorf("expected one room, got {}", roomNIDs.size());
  // Both lookups finish before the write starts, so an unknown room or user fails without opening
  // one. The user's number is only selected, never assigned.
  KV_ASSIGN_OR_RETURN(auto userNID, EventStateKeysTable->SelectEventStateKeyNID(ctx, nullptr, userID));
  return write(nullptr, [&](Txn* txn) -> Error {
    // The flag is passed through, so the same path also clears a forgotten mark when forget is
    // false.
    return MembershipTable->UpdateForgetMembership(ctx, txn, roomNIDs[0], userNID, forget);
  });
}

Result<Invites> Database::GetInvitesForUser(Context ctx, types::RoomNID roomNID,
                                            types::EventStateKeyNID targetUserNID) {
  // The table takes the user before the room, the reverse of this method's own parameters.
  KV_ASSIGN_OR_RETURN(auto active, InvitesTable->SelectInviteActiveForUserInRoom(ctx, targetUserNID, roomNID));
  return Invites{std::move(active.SenderNIDs), std::move(active.EventIDs)};
}

// ---------------------------------------------------------------------------
// Aliases and the room directory

Error Database::SetRoomAlias(Context ctx, const std::string& alias, const std::string& roomID,
                             const std::string& creatorUserID) {
  // Inside a write group of this thread the insert joins the group's transaction, so it becomes
  // permanent only when the group commits.
  return write(nullptr, [&](Txn* txn) -> Error {
    return RoomAliasesTable->InsertRoomAlias(ctx, txn, alias, roomID, creatorUserID);
  });
}
Result<std::string> Database::GetRoomIDForAlias(Context ctx, const std::string& alias) {
  // The table's result is returned as it is, so callers must handle its error for an alias that
  // isn't found, where GetMembership would turn a missing row into a default value.
  return RoomAliasesTable->SelectRoomIDFromAlias(ctx, alias);
}
Result<std::vector<std::string>> Database::GetAliasesForRoomID(Context ctx, const std::string& roomID) {
  return RoomAliasesTable->SelectAliasesFromRoomID(ctx, roomID);
}
Result<std::string> Database::GetCreatorIDForAlias(Context ctx, const std::string& alias) {
  return RoomAliasesTable->SelectCreatorIDFromAlias(ctx, alias);
}
Error Database::RemoveRoomAlias(Context ctx, const std::string& alias) {
  return write(nullptr, [&](Txn* txn) -> Error { return RoomAliasesTable->DeleteRoomAlias(ctx, txn, alias); });
}
Error Database::PublishRoom(Context ctx, const std::string& roomID, bool publish) {
  // Publishing and unpublishing are the same upsert with a different flag, so a room is taken off
  // the directory by storing false.
  return write(nullptr,
               [&](Txn* txn) -> Error { return PublishedTable->UpsertRoomPublished(ctx, txn, roomID, publish); });
}
Result<std::vector<std::string>> Database::GetPublishedRooms(Context ctx) {
  // The true asks for rooms whose flag is set, leaving out those that PublishRoom stored with
  // false.
  return PublishedTable->SelectAllPublishedRooms(ctx, true);
}

}  // namespace korvalin::roomserver::storage::shared
