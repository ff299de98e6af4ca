/*
 * Implements the room server's database interface with one real answer and a fixed error for the
 * rest. The constructor takes a flag, SupportsConcurrentRoomInputs hands it back, and the Inputer
 * under test turns it into its choice of queue: one worker per room when true, one shared worker
 * when false. The remaining methods ignore their arguments, keep no state and return the same
 * error text, so a test that strays into storage gets a visible failure instead of an empty result
 * that looks valid.
 */
#pragma once
// A room server database whose every call fails, for tests of code that
// only asks it whether it takes concurrent room input.

#include "internal/errors.h"
#include "roomserver/storage/storage.h"

namespace korvalin::roomserver::input::testing {

using namespace korvalin::roomserver::storage;  // NOLINT: the interface's own names

// The methods are marked override, so a changed signature in storage::Database stops the build
// here, and a new pure virtual there needs a body before this class can be created again. Being
// final, it is varied by the constructor flag alone, not by deriving from it.
class FakeDatabase final : public storage::Database {
 public:
  // The flag has no setter. That matters because the Inputer asks for it when it queues an event
  // and again on the worker, and the two answers have to agree for the worker to find its own
  // queue.
  explicit FakeDatabase(bool concurrentRoomInputs) : concurrent(concurrentRoomInputs) {}

  // True makes the Inputer key its queues by room ID, false makes it use kGlobalRoomKey for all
  // rooms. Unlike the methods below, it takes no context and cannot report an error.
  bool SupportsConcurrentRoomInputs() const override { return concurrent; }
  Result<std::map<std::string, types::EventTypeNID>> EventTypeNIDs(
      Context ctx, const std::vector<std::string>& eventTypes) override {
    // The Error becomes the failure side of the Result, so no map is produced and a caller can
    // tell this from a successful lookup with an empty map.
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::map<std::string, types::EventStateKeyNID>> EventStateKeyNIDs(
      Context ctx, const std::vector<std::string>& stateKeys) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::map<types::EventStateKeyNID, std::string>> EventStateKeys(
      Context ctx, const std::vector<types::EventStateKeyNID>& nids) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::map<std::string, types::EventNID>> EventNIDs(Context ctx,
                                                           const std::vector<std::string>& eventIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::map<types::EventNID, std::string>> EventIDs(Context ctx,
                                                          const std::vector<types::EventNID>& eventNIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  // An empty eventNIDs fails too; there is no shortcut for a request that asks for nothing.
  Result<std::vector<types::Event>> Events(Context ctx, const std::vector<types::EventNID>& eventNIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<types::Event>> EventsFromIDs(Context ctx, const std::vector<std::string>& eventIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::set<types::EventNID>> RejectedEventNIDs(Context ctx,
                                                      const std::vector<types::EventNID>& eventNIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  // The method has the same name as the type it returns, so inside the class the type is written
  // types::RoomInfo, as in the parameter of GetLatestEventsForUpdate.
  Result<types::RoomInfo> RoomInfo(Context ctx, const std::string& roomID) override {
    return Error(NewError("fake database: not implemented"));
  }
  // Nothing is recorded: a later EventNIDs or Events call for the same event fails just as this
  // one does. A test that has to read stored events back needs a different database.
  Result<StoredEvent> StoreEvent(Context ctx, const hollowmere::Event& event,
                                 const std::optional<api::TransactionID>& txnAndSessionID,
                                 const std::vector<types::EventNID>& authEventNIDs, bool isRejected) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::string> GetTransactionEventID(Context ctx, const std::string& transactionID, int64_t sessionID,
                                            const std::string& userID) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<types::StateSnapshotNID> AddState(Context ctx, types::RoomNID roomNID,
                                           const std::vector<types::StateBlockNID>& stateBlockNIDs,
                                           const std::vector<types::StateEntry>& state) override {
    return Error(NewError("fake database: not implemented"));
  }
  // There is no value to carry, so the return type is a plain Error and the message is returned
  // directly, not through a Result.
  Error SetState(Context ctx, types::EventNID eventNID, types::StateSnapshotNID stateNID) override {
    return NewError("fake database: not implemented");
  }
  Result<std::vector<types::StateBlockNIDList>> StateBlockNIDs(
      Context ctx, const std::vector<types::StateSnapshotNID>& stateNIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<types::StateEntryList>> StateEntries(
      Context ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<types::StateEntryList>> StateEntriesForTuples(
      Context ctx, const std::vector<types::StateBlockNID>& stateBlockNIDs,
      const std::vector<types::StateKeyTuple>& stateKeyTuples) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<types::StateEntry>> StateEntriesForEventIDs(Context ctx,
                                                                 const std::vector<std::string>& eventIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<types::StateAtEvent>> StateAtEventIDs(Context ctx,
                                                           const std::vector<std::string>& eventIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<types::StateSnapshotNID> SnapshotNIDFromEventID(Context ctx, const std::string& eventID) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<hollowmere::HeaderedEvent> GetStateEvent(Context ctx, const std::string& roomID, const std::string& eventType,
                                                  const std::string& stateKey) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<api::StrippedEvent>> GetBulkStateContent(Context ctx, const std::vector<std::string>& roomIDs,
                                                              const std::vector<hollowmere::StateKeyTuple>& tuples,
                                                              bool allowWildcards) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<std::string>> GetKnownRooms(Context ctx) override {
    return Error(NewError("fake database: not implemented"));
  }
  // No updater is created, so the caller receives no object that it would have to finish or
  // release.
  Result<std::unique_ptr<LatestEventsUpdater>> GetLatestEventsForUpdate(Context ctx,
                                                                        const types::RoomInfo& roomInfo) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<LatestEventIDsResult> LatestEventIDs(Context ctx, types::RoomNID roomNID) override {
    return Error(NewError("fake database: not implemented"));
  }
  // Inside the class the plain name MembershipUpdater means this method, so the updater type has
  // to be written storage::MembershipUpdater; without the qualifier it would not compile.
  Result<std::unique_ptr<storage::MembershipUpdater>> MembershipUpdater(
      Context ctx, const std::string& roomID, const std::string& targetUserID, bool targetLocal,
      const hollowmere::RoomVersion& roomVersion) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<Membership> GetMembership(Context ctx, types::RoomNID roomNID,
                                   const std::string& requestSenderUserID) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<types::EventNID>> GetMembershipEventNIDsForRoom(Context ctx, types::RoomNID roomNID, bool joinOnly,
                                                                     bool localOnly) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<std::string>> GetRoomsByMembership(Context ctx, const std::string& userID,
                                                        const std::string& membership) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::map<std::string, int64_t>> JoinedUsersSetInRooms(Context ctx,
                                                               const std::vector<std::string>& roomIDs) override {
    return Error(NewError("fake database: not implemented"));
  }
  // A Result<bool> has three outcomes: true, false and failed. This gives the third, so a caller
  // must check for the error before it reads the bool.
  Result<bool> GetLocalServerInRoom(Context ctx, types::RoomNID roomNID) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<std::string>> GetKnownUsers(Context ctx, const std::string& userID,
                                                 const std::string& searchString, int64_t limit) override {
    return Error(NewError("fake database: not implemented"));
  }
  // Both values of forget fail alike, and no membership changes.
  Error ForgetRoom(Context ctx, const std::string& userID, const std::string& roomID, bool forget) override {
    return NewError("fake database: not implemented");
  }
  Result<Invites> GetInvitesForUser(Context ctx, types::RoomNID roomNID,
                                    types::EventStateKeyNID targetUserNID) override {
    return Error(NewError("fake database: not implemented"));
  }
  // Leaves no alias behind, and GetRoomIDForAlias fails with the same text, so the pair cannot be
  // used to test a round trip.
  Error SetRoomAlias(Context ctx, const std::string& alias, const std::string& roomID,
                     const std::string& creatorUserID) override {
    return NewError("fake database: not implemented");
  }
  Result<std::string> GetRoomIDForAlias(Context ctx, const std::string& alias) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::vector<std::string>> GetAliasesForRoomID(Context ctx, const std::string& roomID) override {
    return Error(NewError("fake database: not implemented"));
  }
  Result<std::string> GetCreatorIDForAlias(Context ctx, const std::string& alias) override {
    return Error(NewError("fake database: not implemented"));
  }
  Error RemoveRoomAlias(Context ctx, const std::string& alias) override {
    return NewError("fake database: not implemented");
  }
  // Publishing and unpublishing both fail, and GetPublishedRooms returns an error, not an empty
  // list.
  Error PublishRoom(Context ctx, const std::string& roomID, bool publish) override {
    return NewError("fake database: not implemented");
  }
  Result<std::vector<std::string>> GetPublishedRooms(Context ctx) override {
    return Error(NewError("fake database: not implemented"));
  }

 private:
  // Set by the constructor and only read afterwards, so the submitting thread and the workers can
  // read it without a lock.
  bool concurrent;
};

}  // namespace korvalin::roomserver::input::testing
