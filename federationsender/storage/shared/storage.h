/*
 * Declares the one store class that both engines use; what differs between them is supplied
 * through its table set. The public fields are the parts it works with and have to be filled in
 * before the first call, as there is no constructor to do it. Methods that change data pass a
 * function to write or to the Writer directly, and that function does all its steps in one
 * transaction. Queue items follow a fixed path: store, associate with destinations, read as
 * pending, then clean with the receipts that the read returned.
 */
#pragma once
// The store logic both engines share, over the table interfaces.

#include <functional>
#include <memory>

#include "federationsender/storage/storage.h"
#include "federationsender/storage/tables/sqltables.h"
#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::federationsender::storage::shared {

// DB, Writer, Tables and Clock are used without a null check; Cache is the one part that may be
// missing.
class Database final : public storage::Database {
 public:
  // Declared first and so destroyed last, after the tables and offset statements that work on it.
  // Keep that order when adding fields.
  std::unique_ptr<sqlutil::Database> DB;
  std::shared_ptr<caching::Caches> Cache;  // may be null
  // Changes to the data go through this one object, which is handed DB at each call.
  std::shared_ptr<sqlutil::Writer> Writer;
  // Needed for the limit on how long notary documents stay valid, which is counted from the
  // current time.
  std::shared_ptr<clocks::Clock> Clock;
  tables::TableSet Tables;
  sqlutil::PartitionOffsetStatements Offsets;

  Error AddInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID, const std::string& peekID,
                       int64_t renewalInterval) override;
  Error AddOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID, const std::string& peekID,
                        int64_t renewalInterval) override;
  Error AddServerToBlacklist(const ServerName& serverName) override;
  // Queues an already stored blob for one more server; no JSON is written again.
  Error AssociateEDUWithDestination(Context ctx, const ServerName& serverName, const Receipt& receipt) override;
  Error AssociatePDUWithDestination(Context ctx, const std::string& transactionID, const ServerName& serverName,
                                    const Receipt& receipt) override;
  // Expects at least one receipt and fails on an empty list. The blob itself goes when no other
  // server's row refers to it.
  Error CleanEDUs(Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) override;
  Error CleanPDUs(Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) override;
  Result<std::vector<ServerName>> GetAllJoinedHosts(Context ctx) override;
  Result<InboundPeek> GetInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                     const std::string& peekID) override;
  Result<std::vector<InboundPeek>> GetInboundPeeks(Context ctx, const std::string& roomID) override;
  Result<std::vector<JoinedHost>> GetJoinedHosts(Context ctx, const std::string& roomID) override;
  Result<std::vector<ServerName>> GetJoinedHostsForRooms(Context ctx, const std::vector<std::string>& roomIDs) override;
  Result<std::vector<hollowmere::ServerKeys>> GetNotaryKeys(Context ctx, const ServerName& serverName,
                                                            const std::vector<hollowmere::KeyID>& keyIDs) override;
  Result<OutboundPeek> GetOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                       const std::string& peekID) override;
  Result<std::vector<OutboundPeek>> GetOutboundPeeks(Context ctx, const std::string& roomID) override;
  Result<int64_t> GetPendingEDUCount(Context ctx, const ServerName& serverName) override;
  Result<std::vector<ServerName>> GetPendingEDUServerNames(Context ctx) override;
  // Reading does not remove anything: the same items come back until CleanEDUs is called with
  // their receipts.
  Result<std::map<Receipt, hollowmere::EDU>> GetPendingEDUs(Context ctx, const ServerName& serverName,
                                                            int limit) override;
  Result<int64_t> GetPendingPDUCount(Context ctx, const ServerName& serverName) override;
  Result<std::vector<ServerName>> GetPendingPDUServerNames(Context ctx) override;
  Result<std::map<Receipt, hollowmere::HeaderedEvent>> GetPendingPDUs(Context ctx, const ServerName& serverName,
                                                                      int limit) override;
  Result<bool> IsServerBlacklisted(const ServerName& serverName) override;
  Result<std::vector<::korvalin::consumers::PartitionOffset>> PartitionOffsets(Context ctx,
                                                                               const std::string& topic) override;
  Error PurgeRoomState(Context ctx, const std::string& roomID) override;
  Error RemoveAllServersFromBlacklist() override;
  Error RemoveServerFromBlacklist(const ServerName& serverName) override;
  Error RenewInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                         const std::string& peekID, int64_t renewalInterval) override;
  Error RenewOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                          const std::string& peekID, int64_t renewalInterval) override;
  Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) override;
  // Returns a receipt for a blob without destinations. Where the destinations are known
  // beforehand, the two methods below do both steps in one transaction.
  Result<Receipt> StoreJSON(Context ctx, const std::string& json) override;
  Result<Receipt> StorePDUForDestinations(Context ctx, const std::string& json,
                                          const std::vector<ServerName>& destinations) override;
  Result<Receipt> StoreEDUForDestinations(Context ctx, const std::string& json,
                                          const std::vector<ServerName>& destinations) override;
  // Caps the validity at seven days from now, whatever the document itself claims.
  Error UpdateNotaryKeys(Context ctx, const ServerName& serverName, const hollowmere::ServerKeys& serverKeys) override;
  // The result is the room's host list from before the change, not after it.
  Result<std::vector<JoinedHost>> UpdateRoom(Context ctx, const std::string& roomID,
                                             const std::vector<JoinedHost>& addHosts,
                                             const std::vector<std::string>& removeHosts) override;

  // Deletes the queued blobs no destination holds (at opening, before any
  // queue runs).
  Error DeleteUnreferencedJSON(Context ctx);

 private:
  // Passes no outer transaction, so two calls to write are two separate units. Steps that must
  // succeed or fail together belong inside a single f.
  Error write(const sqlutil::WriterFunc& f) { return Writer->Do(DB.get(), nullptr, f); }
  // Stores json and runs associate for its NID, in one transaction.
  Result<Receipt> storeFor(Context ctx, const std::string& json,
                           const std::function<Error(sqlutil::Txn*, int64_t)>& associate);
};

}  // namespace korvalin::federationsender::storage::shared
