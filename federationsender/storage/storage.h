#pragma once
// The federation sender's store: the joined hosts of every room, the
// outgoing queue on disk (each event or EDU stored once as JSON, with one
// row per destination that still has to receive it), the blacklist,
// inbound and outbound peeks, the notary key cache, and the read positions
// of its topic consumers. One interface over SQLite ("file:" connection
// strings) and PostgreSQL (anything else).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "federationsender/types/types.h"
#include "hollowmere/event.h"
#include "hollowmere/federationtypes.h"
#include "hollowmere/keys.h"
#include "internal/clock.h"
#include "internal/consumers/partition.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"
#include "setup/config/config.h"

namespace korvalin::caching {
class Caches;
}

namespace korvalin::federationsender::storage {

using hollowmere::ServerName;
using types::InboundPeek;
using types::JoinedHost;
using types::OutboundPeek;
using types::Receipt;

class Database : public ::korvalin::consumers::PartitionStorer {
 public:
  ~Database() override = default;

  virtual Error AddInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                               const std::string& peekID, int64_t renewalInterval) = 0;
  virtual Error AddOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                const std::string& peekID, int64_t renewalInterval) = 0;
  // A listed server stays listed once.
  virtual Error AddServerToBlacklist(const ServerName& serverName) = 0;
  virtual Error AssociateEDUWithDestination(Context ctx, const ServerName& serverName, const Receipt& receipt) = 0;
  virtual Error AssociatePDUWithDestination(Context ctx, const std::string& transactionID, const ServerName& serverName,
                                            const Receipt& receipt) = 0;
  // Deletes the destination's rows of the receipts, and each blob that no
  // row of its queue names any more. An empty list fails ("expected
  // receipt").
  virtual Error CleanEDUs(Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) = 0;
  virtual Error CleanPDUs(Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) = 0;
  // Each server once.
  virtual Result<std::vector<ServerName>> GetAllJoinedHosts(Context ctx) = 0;
  // sqlutil::ErrNoRows when there is no such peek.
  virtual Result<InboundPeek> GetInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                             const std::string& peekID) = 0;
  virtual Result<std::vector<InboundPeek>> GetInboundPeeks(Context ctx, const std::string& roomID) = 0;
  virtual Result<std::vector<JoinedHost>> GetJoinedHosts(Context ctx, const std::string& roomID) = 0;
  // Each server once.
  virtual Result<std::vector<ServerName>> GetJoinedHostsForRooms(Context ctx,
                                                                 const std::vector<std::string>& roomIDs) = 0;
  virtual Result<std::vector<hollowmere::ServerKeys>> GetNotaryKeys(Context ctx, const ServerName& serverName,
                                                                    const std::vector<hollowmere::KeyID>& keyIDs) = 0;
  // sqlutil::ErrNoRows when there is no such peek.
  virtual Result<OutboundPeek> GetOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                               const std::string& peekID) = 0;
  virtual Result<std::vector<OutboundPeek>> GetOutboundPeeks(Context ctx, const std::string& roomID) = 0;
  virtual Result<int64_t> GetPendingEDUCount(Context ctx, const ServerName& serverName) = 0;
  virtual Result<std::vector<ServerName>> GetPendingEDUServerNames(Context ctx) = 0;
  // At most limit of the destination's queued EDUs, oldest first (by
  // receipt).
  virtual Result<std::map<Receipt, hollowmere::EDU>> GetPendingEDUs(Context ctx, const ServerName& serverName,
                                                                    int limit) = 0;
  virtual Result<int64_t> GetPendingPDUCount(Context ctx, const ServerName& serverName) = 0;
  virtual Result<std::vector<ServerName>> GetPendingPDUServerNames(Context ctx) = 0;
  virtual Result<std::map<Receipt, hollowmere::HeaderedEvent>> GetPendingPDUs(Context ctx, const ServerName& serverName,
                                                                              int limit) = 0;
  virtual Result<bool> IsServerBlacklisted(const ServerName& serverName) = 0;
  virtual Error PurgeRoomState(Context ctx, const std::string& roomID) = 0;
  virtual Error RemoveAllServersFromBlacklist() = 0;
  virtual Error RemoveServerFromBlacklist(const ServerName& serverName) = 0;
  virtual Error RenewInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                 const std::string& peekID, int64_t renewalInterval) = 0;
  virtual Error RenewOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                  const std::string& peekID, int64_t renewalInterval) = 0;
  // Stores an event's or EDU's JSON once; its receipt names it.
  virtual Result<Receipt> StoreJSON(Context ctx, const std::string& json) = 0;
  // StoreJSON and the association with each destination, in one
  // transaction.
  virtual Result<Receipt> StorePDUForDestinations(Context ctx, const std::string& json,
                                                  const std::vector<ServerName>& destinations) = 0;
  virtual Result<Receipt> StoreEDUForDestinations(Context ctx, const std::string& json,
                                                  const std::vector<ServerName>& destinations) = 0;
  // Stores a fetched key document, valid at most 7 days from now.
  virtual Error UpdateNotaryKeys(Context ctx, const ServerName& serverName,
                                 const hollowmere::ServerKeys& serverKeys) = 0;
  // In one transaction: adds the hosts, removes the rows of the member
  // event IDs, and returns the room's joined hosts as they were before
  // (empty when the room had none).
  virtual Result<std::vector<JoinedHost>> UpdateRoom(Context ctx, const std::string& roomID,
                                                     const std::vector<JoinedHost>& addHosts,
                                                     const std::vector<std::string>& removeHosts) = 0;
};

// Opens the store, creating its tables and running its migration, and
// deletes queued blobs that no destination holds. cache, when given, keeps
// queued events and EDUs parsed; clock stamps peeks and caps notary keys.
Result<std::shared_ptr<Database>> NewDatabase(const config::DatabaseOptions& dbProperties,
                                              std::shared_ptr<caching::Caches> cache,
                                              std::shared_ptr<clocks::Clock> clock = clocks::System());

}  // namespace korvalin::federationsender::storage
