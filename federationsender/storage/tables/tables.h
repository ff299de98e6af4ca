#pragma once
// The federation sender's tables as the store logic sees them. Each takes
// a request context and, where it says so, an optional transaction (the
// statement then runs on it, else on the pool).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federationsender/types/types.h"
#include "hollowmere/keys.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::federationsender::storage::tables {

using hollowmere::ServerName;
using sqlutil::Txn;
using types::JoinedHost;
using types::NotaryID;
using types::Peek;

// The rows of one queue (events or EDUs), one per item and destination.
// The first column is the transaction ID given when an event was queued,
// or the EDU's type; this system writes an empty one for both.
class FederationSenderQueue {
 public:
  virtual ~FederationSenderQueue() = default;
  virtual Error InsertQueue(Context ctx, Txn* txn, const std::string& first, const ServerName& serverName,
                            int64_t nid) = 0;
  virtual Error DeleteQueue(Context ctx, Txn* txn, const ServerName& serverName, const std::vector<int64_t>& nids) = 0;
  // At most limit NIDs of the destination, lowest first.
  virtual Result<std::vector<int64_t>> SelectQueue(Context ctx, Txn* txn, const ServerName& serverName, int limit) = 0;
  virtual Result<int64_t> SelectQueueReferenceJSONCount(Context ctx, Txn* txn, int64_t nid) = 0;
  virtual Result<int64_t> SelectQueueCount(Context ctx, Txn* txn, const ServerName& serverName) = 0;
  virtual Result<std::vector<ServerName>> SelectQueueServerNames(Context ctx, Txn* txn) = 0;
};
using FederationSenderQueuePDUs = FederationSenderQueue;
using FederationSenderQueueEDUs = FederationSenderQueue;

class FederationSenderQueueJSON {
 public:
  virtual ~FederationSenderQueueJSON() = default;
  virtual Result<int64_t> InsertQueueJSON(Context ctx, Txn* txn, const std::string& json) = 0;
  virtual Error DeleteQueueJSON(Context ctx, Txn* txn, const std::vector<int64_t>& nids) = 0;
  virtual Result<std::map<int64_t, std::string>> SelectQueueJSON(Context ctx, Txn* txn,
                                                                 const std::vector<int64_t>& nids) = 0;
  // Deletes the blobs that no queue row names.
  virtual Error DeleteUnreferencedQueueJSON(Context ctx, Txn* txn) = 0;
};

class FederationSenderJoinedHosts {
 public:
  virtual ~FederationSenderJoinedHosts() = default;
  // A stored event ID is left as it is.
  virtual Error InsertJoinedHosts(Context ctx, Txn* txn, const std::string& roomID, const std::string& eventID,
                                  const ServerName& serverName) = 0;
  virtual Error DeleteJoinedHosts(Context ctx, Txn* txn, const std::vector<std::string>& eventIDs) = 0;
  virtual Error DeleteJoinedHostsForRoom(Context ctx, Txn* txn, const std::string& roomID) = 0;
  virtual Result<std::vector<JoinedHost>> SelectJoinedHostsWithTx(Context ctx, Txn* txn, const std::string& roomID) = 0;
  virtual Result<std::vector<JoinedHost>> SelectJoinedHosts(Context ctx, const std::string& roomID) = 0;
  // Each server once.
  virtual Result<std::vector<ServerName>> SelectAllJoinedHosts(Context ctx) = 0;
  virtual Result<std::vector<ServerName>> SelectJoinedHostsForRooms(Context ctx,
                                                                    const std::vector<std::string>& roomIDs) = 0;
};

class FederationSenderBlacklist {
 public:
  virtual ~FederationSenderBlacklist() = default;
  virtual Error InsertBlacklist(Context ctx, Txn* txn, const ServerName& serverName) = 0;
  virtual Result<bool> SelectBlacklist(Context ctx, Txn* txn, const ServerName& serverName) = 0;
  virtual Error DeleteBlacklist(Context ctx, Txn* txn, const ServerName& serverName) = 0;
  virtual Error DeleteAllBlacklist(Context ctx, Txn* txn) = 0;
};

// Both peek tables: the inbound one (peeks of remote servers into our
// rooms) and the outbound one (our peeks into remote rooms).
class FederationSenderPeeks {
 public:
  virtual ~FederationSenderPeeks() = default;
  virtual Error InsertPeek(Context ctx, Txn* txn, const ServerName& serverName, const std::string& roomID,
                           const std::string& peekID, int64_t renewalInterval) = 0;
  virtual Error RenewPeek(Context ctx, Txn* txn, const ServerName& serverName, const std::string& roomID,
                          const std::string& peekID, int64_t renewalInterval) = 0;
  // sqlutil::ErrNoRows when there is no such peek.
  virtual Result<Peek> SelectPeek(Context ctx, Txn* txn, const ServerName& serverName, const std::string& roomID,
                                  const std::string& peekID) = 0;
  virtual Result<std::vector<Peek>> SelectPeeks(Context ctx, Txn* txn, const std::string& roomID) = 0;
  virtual Error DeletePeek(Context ctx, Txn* txn, const ServerName& serverName, const std::string& roomID,
                           const std::string& peekID) = 0;
  virtual Error DeletePeeks(Context ctx, Txn* txn, const std::string& roomID) = 0;
};
using FederationSenderInboundPeeks = FederationSenderPeeks;
using FederationSenderOutboundPeeks = FederationSenderPeeks;

// The notary methods need a transaction.
class FederationSenderNotaryServerKeysJSON {
 public:
  virtual ~FederationSenderNotaryServerKeysJSON() = default;
  virtual Result<NotaryID> InsertJSONResponse(Context ctx, Txn* txn, const hollowmere::ServerKeys& keys,
                                              const ServerName& serverName, hollowmere::Timestamp validUntil) = 0;
};

class FederationSenderNotaryServerKeysMetadata {
 public:
  virtual ~FederationSenderNotaryServerKeysMetadata() = default;
  // The document that now answers for the key: the new one unless the one
  // stored is valid for longer.
  virtual Result<NotaryID> UpsertKey(Context ctx, Txn* txn, const ServerName& serverName,
                                     const hollowmere::KeyID& keyID, NotaryID newNotaryID,
                                     hollowmere::Timestamp newValidUntil) = 0;
  // Without key IDs, the server's documents of the greatest validity; with
  // them, the documents answering for them, each once.
  virtual Result<std::vector<hollowmere::ServerKeys>> SelectKeys(Context ctx, Txn* txn, const ServerName& serverName,
                                                                 const std::vector<hollowmere::KeyID>& keyIDs) = 0;
  virtual Error DeleteOldJSONResponses(Context ctx, Txn* txn) = 0;
};

}  // namespace korvalin::federationsender::storage::tables
