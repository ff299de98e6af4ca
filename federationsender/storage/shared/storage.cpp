/*
 * Implements the store on top of the table interfaces, so that the same logic serves either
 * engine. An outgoing PDU or EDU is kept as one JSON blob with a NID, plus a queue row per
 * destination that refers to it; a Receipt carries the NID to the callers. Items are stored and
 * associated, read back through getPending, and dropped by clean, which deletes a blob once its
 * last row has gone. Changes go through the Writer, while many plain reads pass a null transaction
 * and skip it. The two queues share their code through templates that take PDUQueue or EDUQueue.
 */
#include "federationsender/storage/shared/storage.h"

#include <algorithm>

#include "federationsender/types/json.h"
#include "internal/caching/caching.h"

namespace korvalin::federationsender::storage::shared {

namespace {

using sqlutil::Txn;

// Notary documents are served at most this long after they were fetched.
constexpr std::chrono::hours kMaxNotaryValidity{24 * 7};

// What differs between the PDU and the EDU queue: the table, the cache's
// kind, the parsing of a blob, and the names in failures.
struct PDUQueue {
  using Item = hollowmere::HeaderedEvent;
  // These names go in front of error texts, so a failure in the shared templates still tells which
  // queue it came from.
  static constexpr const char* kSelectName = "SelectQueuePDUs";
  static constexpr const char* kCountName = "SelectQueuePDUReferenceJSONCount";
  static constexpr const char* kInsertName = "InsertQueuePDU";
  // Looks the table up in the set passed in, so the struct holds no state and serves as a type
  // argument alone.
  static tables::FederationSenderQueue& Table(tables::TableSet& t) { return *t.QueuePDUs; }
  // An empty optional means a cache miss, and getPending then reads the blob from the database.
  static std::optional<Item> Cached(caching::Caches& c, int64_t nid) { return c.GetFederationSenderQueuedPDU(nid); }
  static void Cache(caching::Caches& c, int64_t nid, const Item& item) {
    (void)c.StoreFederationSenderQueuedPDU(nid, item);
  }
  static void Evict(caching::Caches& c, int64_t nid) { (void)c.EvictFederationSenderQueuedPDU(nid); }
  static Result<Item> Parse(const std::string& blob) { return hollowmere::HeaderedEvent::FromJSON(blob); }
};

// Has to offer the same static members as PDUQueue, because the templates below reach them by
// name.
struct EDUQueue {
  using Item = hollowmere::EDU;
  static constexpr const char* kSelectName = "SelectQueueEDUs";
  static constexpr const char* kCountName = "SelectQueueEDUReferenceJSONCount";
  static constexpr const char* kInsertName = "InsertQueueEDU";
  static tables::FederationSenderQueue& Table(tables::TableSet& t) { return *t.QueueEDUs; }
  static std::optional<Item> Cached(caching::Caches& c, int64_t nid) { return c.GetFederationSenderQueuedEDU(nid); }
  static void Cache(caching::Caches& c, int64_t nid, const Item& item) {
    (void)c.StoreFederationSenderQueuedEDU(nid, item);
  }
  static void Evict(caching::Caches& c, int64_t nid) { (void)c.EvictFederationSenderQueuedEDU(nid); }
  static Result<Item> Parse(const std::string& blob) {
    // Two steps can fail here, the JSON syntax and then the EDU's own fields; either error goes
    // back to the caller. A PDU is parsed straight from its text instead.
    KV_ASSIGN_OR_RETURN(boost::json::value v, types::ParseJSON(blob));
    return hollowmere::EDU::FromJSON(v);
  }
};

// Associates the NID with each destination in the queue's table.
template <class Q>
Error associate(Database& d, Context ctx, Txn* txn, const std::vector<ServerName>& destinations, int64_t nid) {
  // Stops at the first failing insert and passes the error up to the function that runs in the
  // transaction. With no destinations it succeeds and leaves the blob without a queue row.
  for (const ServerName& dest : destinations) {
    if (Error err = Q::Table(d.Tables).InsertQueue(ctx, txn, "", dest, nid)) {
      return Errorf("{}: {}", Q::kInsertName, err);
    }
  }
  return {};
}

// Reads up to limit NIDs queued for the server, takes the items it can from the cache and loads
// the rest with one query. With NIDs 5, 6 and 7 queued and 6 cached, 6 goes straight into the
// result and 5 and 7 are fetched. The result is a map, so its order is that of Receipt and not
// that of the query.
template <class Q>
Result<std::map<Receipt, typename Q::Item>> getPending(Database& d, Context ctx, const ServerName& serverName,
                                                       int limit) {
  std::map<Receipt, typename Q::Item> out;
  Error err = d.Writer->Do(d.DB.get(), nullptr, [&](Txn* txn) -> Error {
    // out lives outside the function, so clearing it here lets the function be run again without
    // keeping entries from the earlier run.
    out.clear();
    auto nids = Q::Table(d.Tables).SelectQueue(ctx, txn, serverName, limit);
    if (!nids.ok()) return Errorf("{}: {}", Q::kSelectName, nids.error());
    std::vector<int64_t> fetch;
    for (int64_t nid : *nids) {
      std::optional<typename Q::Item> hit;
      // The cache is optional, so each use of it is guarded; without one, every NID is fetched.
      if (d.Cache) hit = Q::Cached(*d.Cache, nid);
      if (hit) {
        out.emplace(Receipt(nid), std::move(*hit));
      } else {
        fetch.push_back(nid);
      }
    }
    // Everything came from the cache, or nothing is queued, so no query is sent with an empty
    // list.
    if (fetch.empty()) return {};
    auto blobs = d.Tables.QueueJSON->SelectQueueJSON(ctx, txn, fetch);
    if (!blobs.ok()) return Errorf("SelectQueueJSON: {}", blobs.error());
    // Walks the rows that came back, not the NIDs asked for: a NID without a blob is simply absent
    // from the result.
    for (const auto& [nid, blob] : *blobs) {
      auto item = Q::Parse(blob);
      // One blob that does not parse fails the whole call, and the items gathered so far are not
      // returned.
      if (!item.ok()) return Errorf("json.Unmarshal: {}", item.error());
      // Has to come before the next statement, which moves the item away.
      if (d.Cache) Q::Cache(*d.Cache, nid, *item);
      out.emplace(Receipt(nid), std::move(*item));
    }
    return {};
  });
  if (err) return err;
  return out;
}

// Takes the given items off one server's queue and deletes the blobs that no other destination
// needs. If NID 7 is queued for two servers, cleaning it for the first leaves a count of 1 and the
// blob stays; cleaning it for the second brings the count to 0 and the blob goes too.
template <class Q>
Error clean(Database& d, Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) {
  // An empty list is reported as an error, not treated as nothing to do.
  if (receipts.empty()) return NewError("expected receipt");
  std::vector<int64_t> nids;
  nids.reserve(receipts.size());
  for (const Receipt& r : receipts) nids.push_back(r.NID());
  return d.Writer->Do(d.DB.get(), nullptr, [&](Txn* txn) -> Error {
    // The rows must go before the counting below, or the server's own row would keep every blob
    // referenced.
    KV_TRY(Q::Table(d.Tables).DeleteQueue(ctx, txn, serverName, nids));
    std::vector<int64_t> unreferenced;
    for (int64_t nid : nids) {
      // Counts in this queue's table alone, so a blob must belong to either the PDU or the EDU
      // queue and not to both.
      auto count = Q::Table(d.Tables).SelectQueueReferenceJSONCount(ctx, txn, nid);
      if (!count.ok()) return Errorf("{}: {}", Q::kCountName, count.error());
      if (*count == 0) {
        unreferenced.push_back(nid);
        // If the transaction fails after this, the loss is small: the next getPending misses the
        // cache and loads the blob again.
        if (d.Cache) Q::Evict(*d.Cache, nid);
      }
    }
    // Every blob still has another destination, so there is nothing more to delete.
    if (unreferenced.empty()) return {};
    if (Error err = d.Tables.QueueJSON->DeleteQueueJSON(ctx, txn, unreferenced)) {
      return Errorf("DeleteQueueJSON: {}", err);
    }
    return {};
  });
}

}  // namespace

Error Database::AddInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                               const std::string& peekID, int64_t renewalInterval) {
  return write(
      [&](Txn* txn) { return Tables.InboundPeeks->InsertPeek(ctx, txn, serverName, roomID, peekID, renewalInterval); });
}

Error Database::AddOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                const std::string& peekID, int64_t renewalInterval) {
  return write([&](Txn* txn) {
    return Tables.OutboundPeeks->InsertPeek(ctx, txn, serverName, roomID, peekID, renewalInterval);
  });
}

// The blacklist methods take no context from the caller and run on the background one, so a caller
// cannot cancel them.
Error Database::AddServerToBlacklist(const ServerName& serverName) {
  return write([&](Txn* txn) { return Tables.Blacklist->InsertBlacklist(Context::Background(), txn, serverName); });
}

// The receipt must come from an earlier store call, since its NID is what the queue row refers to.
Error Database::AssociateEDUWithDestination(Context ctx, const ServerName& serverName, const Receipt& receipt) {
  return write([&](Txn* txn) { return associate<EDUQueue>(*this, ctx, txn, {serverName}, receipt.NID()); });
}

Error Database::AssociatePDUWithDestination(Context ctx, const std::string& transactionID, const ServerName& serverName,
                                            const Receipt& receipt) {
  return write([&](Txn* txn) -> Error {
    // Keeps the caller's transaction ID with the row, which the shared associate template has no
    // parameter for.
    if (Error err = Tables.QueuePDUs->InsertQueue(ctx, txn, transactionID, serverName, receipt.NID())) {
      return Errorf("InsertQueuePDU: {}", err);
    }
    return {};
  });
}

Error Database::CleanEDUs(Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) {
  return clean<EDUQueue>(*this, ctx, serverName, receipts);
}

Error Database::CleanPDUs(Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) {
  return clean<PDUQueue>(*this, ctx, serverName, receipts);
}

Result<std::vector<ServerName>> Database::GetAllJoinedHosts(Context ctx) {
  return Tables.JoinedHosts->SelectAllJoinedHosts(ctx);
}

Result<InboundPeek> Database::GetInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                             const std::string& peekID) {
  // The null transaction means the read runs on its own, outside the Writer.
  return Tables.InboundPeeks->SelectPeek(ctx, nullptr, serverName, roomID, peekID);
}

Result<std::vector<InboundPeek>> Database::GetInboundPeeks(Context ctx, const std::string& roomID) {
  return Tables.InboundPeeks->SelectPeeks(ctx, nullptr, roomID);
}

Result<std::vector<JoinedHost>> Database::GetJoinedHosts(Context ctx, const std::string& roomID) {
  return Tables.JoinedHosts->SelectJoinedHosts(ctx, roomID);
}

Result<std::vector<ServerName>> Database::GetJoinedHostsForRooms(Context ctx, const std::vector<std::string>& roomIDs) {
  return Tables.JoinedHosts->SelectJoinedHostsForRooms(ctx, roomIDs);
}

Result<std::vector<hollowmere::ServerKeys>> Database::GetNotaryKeys(Context ctx, const ServerName& serverName,
                                                                    const std::vector<hollowmere::KeyID>& keyIDs) {
  std::vector<hollowmere::ServerKeys> out;
  // This read goes through the Writer, unlike the peek and joined host reads. On an error KV_TRY
  // returns it from GetNotaryKeys, so out is handed back only after a success.
  KV_TRY(write([&](Txn* txn) -> Error {
    KV_ASSIGN_OR_RETURN(out, Tables.NotaryServerKeysMetadata->SelectKeys(ctx, txn, serverName, keyIDs));
    return {};
  }));
  return out;
}

Result<OutboundPeek> Database::GetOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                               const std::string& peekID) {
  return Tables.OutboundPeeks->SelectPeek(ctx, nullptr, serverName, roomID, peekID);
}

Result<std::vector<OutboundPeek>> Database::GetOutboundPeeks(Context ctx, const std::string& roomID) {
  return Tables.OutboundPeeks->SelectPeeks(ctx, nullptr, roomID);
}

Result<int64_t> Database::GetPendingEDUCount(Context ctx, const ServerName& serverName) {
  return Tables.QueueEDUs->SelectQueueCount(ctx, nullptr, serverName);
}

Result<std::vector<ServerName>> Database::GetPendingEDUServerNames(Context ctx) {
  return Tables.QueueEDUs->SelectQueueServerNames(ctx, nullptr);
}

// The limit counts queue rows, cached or not, so it bounds the size of the result.
Result<std::map<Receipt, hollowmere::EDU>> Database::GetPendingEDUs(Context ctx, const ServerName& serverName,
                                                                    int limit) {
  return getPending<EDUQueue>(*this, ctx, serverName, limit);
}

Result<int64_t> Database::GetPendingPDUCount(Context ctx, const ServerName& serverName) {
  return Tables.QueuePDUs->SelectQueueCount(ctx, nullptr, serverName);
}

Result<std::vector<ServerName>> Database::GetPendingPDUServerNames(Context ctx) {
  return Tables.QueuePDUs->SelectQueueServerNames(ctx, nullptr);
}

Result<std::map<Receipt, hollowmere::HeaderedEvent>> Database::GetPendingPDUs(Context ctx, const ServerName& serverName,
                                                                              int limit) {
  return getPending<PDUQueue>(*this, ctx, serverName, limit);
}

// Tells a failed lookup apart from a server that is not listed: the first is an error, the second
// is false.
Result<bool> Database::IsServerBlacklisted(const ServerName& serverName) {
  return Tables.Blacklist->SelectBlacklist(Context::Background(), nullptr, serverName);
}

Result<std::vector<::korvalin::consumers::PartitionOffset>> Database::PartitionOffsets(Context ctx,
                                                                                       const std::string& topic) {
  return Offsets.PartitionOffsets(ctx, topic);
}

// Removes the room's joined hosts and nothing else; its peeks and any queued items stay.
Error Database::PurgeRoomState(Context ctx, const std::string& roomID) {
  return write([&](Txn* txn) -> Error {
    if (Error err = Tables.JoinedHosts->DeleteJoinedHostsForRoom(ctx, txn, roomID)) {
      return Errorf("d.FederationSenderJoinedHosts.DeleteJoinedHosts: {}", err);
    }
    return {};
  });
}

Error Database::RemoveAllServersFromBlacklist() {
  return write([&](Txn* txn) { return Tables.Blacklist->DeleteAllBlacklist(Context::Background(), txn); });
}

Error Database::RemoveServerFromBlacklist(const ServerName& serverName) {
  return write([&](Txn* txn) { return Tables.Blacklist->DeleteBlacklist(Context::Background(), txn, serverName); });
}

Error Database::RenewInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                 const std::string& peekID, int64_t renewalInterval) {
  return write(
      [&](Txn* txn) { return Tables.InboundPeeks->RenewPeek(ctx, txn, serverName, roomID, peekID, renewalInterval); });
}

Error Database::RenewOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                  const std::string& peekID, int64_t renewalInterval) {
  return write(
      [&](Txn* txn) { return Tables.OutboundPeeks->RenewPeek(ctx, txn, serverName, roomID, peekID, renewalInterval); });
}

Error Database::SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) {
  return Offsets.SetPartitionOffset(ctx, topic, partition, offset);
}

// Stores a blob that no destination refers to yet. The caller must follow with one of the
// Associate methods, which run in a transaction of their own; until then the blob counts as
// unreferenced.
Result<Receipt> Database::StoreJSON(Context ctx, const std::string& json) {
  int64_t nid = 0;
  Error err = write([&](Txn* txn) -> Error {
    // Assigns the nid outside the function, which is read after the write has succeeded.
    KV_ASSIGN_OR_RETURN(nid, Tables.QueueJSON->InsertQueueJSON(ctx, txn, json));
    return {};
  });
  if (err) return Errorf("d.insertQueueJSON: {}", err);
  return Receipt(nid);
}

// Inserting the blob and its queue rows in one transaction means there is no moment at which
// others see the blob without a destination, as there is between StoreJSON and an Associate call.
Result<Receipt> Database::storeFor(Context ctx, const std::string& json,
                                   const std::function<Error(Txn*, int64_t)>& associate) {
  int64_t nid = 0;
  Error err = write([&](Txn* txn) -> Error {
    auto inserted = Tables.QueueJSON->InsertQueueJSON(ctx, txn, json);
    if (!inserted.ok()) return Errorf("d.insertQueueJSON: {}", inserted.error());
    nid = *inserted;
    // This is the parameter, which hides the associate template above inside this method.
    return associate(txn, nid);
  });
  // Returned without a prefix, since both steps have already named themselves in the error.
  if (err) return err;
  return Receipt(nid);
}

Result<Receipt> Database::StorePDUForDestinations(Context ctx, const std::string& json,
                                                  const std::vector<ServerName>& destinations) {
  // The same NID is used for all destinations, so the JSON is written once however many servers it
  // goes to.
  return storeFor(ctx, json,
                  [&](Txn* txn, int64_t nid) { return associate<PDUQueue>(*this, ctx, txn, destinations, nid); });
}

Result<Receipt> Database::StoreEDUForDestinations(Context ctx, const std::string& json,
                                                  const std::vector<ServerName>& destinations) {
  return storeFor(ctx, json,
                  [&](Txn* txn, int64_t nid) { return associate<EDUQueue>(*this, ctx, txn, destinations, nid); });
}

// Stores the server's key document, then points each of its keys at that document, and last clears
// out documents that are no longer needed.
Error Database::UpdateNotaryKeys(Context ctx, const ServerName& serverName, const hollowmere::ServerKeys& serverKeys) {
  return write([&](Txn* txn) -> Error {
    hollowmere::Timestamp validUntil = serverKeys.ValidUntilTS;
    const hollowmere::Timestamp cap = hollowmere::AsTimestamp(Clock->Now() + kMaxNotaryValidity);
    // The earlier of the two times wins. A document valid for 30 more days is stored as valid for
    // 7, while one valid for 2 more days keeps its 2.
    validUntil = std::min(validUntil, cap);
    // The insert yields the ID that the key rows below need, so it has to come first.
    KV_ASSIGN_OR_RETURN(types::NotaryID id,
                        Tables.NotaryServerKeysJSON->InsertJSONResponse(ctx, txn, serverKeys, serverName, validUntil));
    // Old and current keys are recorded alike, with the same document ID and validity, so a
    // request for an old key ID can be answered too.
    for (const auto& [keyID, key] : serverKeys.OldVerifyKeys) {
      KV_TRY(Tables.NotaryServerKeysMetadata->UpsertKey(ctx, txn, serverName, keyID, id, validUntil).error());
    }
    for (const auto& [keyID, key] : serverKeys.VerifyKeys) {
      KV_TRY(Tables.NotaryServerKeysMetadata->UpsertKey(ctx, txn, serverName, keyID, id, validUntil).error());
    }
    // Runs after the loops, so that the keys already refer to the new document when old ones are
    // looked for.
    return Tables.NotaryServerKeysMetadata->DeleteOldJSONResponses(ctx, txn);
  });
}

// Adds and removes joined hosts of a room in one transaction and returns the list as it stood
// before, from which the caller can work out what changed.
Result<std::vector<JoinedHost>> Database::UpdateRoom(Context ctx, const std::string& roomID,
                                                     const std::vector<JoinedHost>& addHosts,
                                                     const std::vector<std::string>& removeHosts) {
  std::vector<JoinedHost> before;
  KV_TRY(write([&](Txn* txn) -> Error {
    // Must be read before the inserts, and in the same transaction, so that no other write falls
    // between the list and the change.
    KV_ASSIGN_OR_RETURN(before, Tables.JoinedHosts->SelectJoinedHostsWithTx(ctx, txn, roomID));
    for (const JoinedHost& h : addHosts) {
      KV_TRY(Tables.JoinedHosts->InsertJoinedHosts(ctx, txn, roomID, h.MemberEventID, h.ServerName));
    }
    // removeHosts holds member event IDs, not server names, as the delete matches on event_id. It
    // runs after the inserts, so an event named in both lists ends up removed. An empty list skips
    // the statement.
    if (!removeHosts.empty()) KV_TRY(Tables.JoinedHosts->DeleteJoinedHosts(ctx, txn, removeHosts));
    return {};
  }));
  return before;
}

// Also catches blobs whose StoreJSON was not followed by an Associate call, which is why it must
// not run between those two.
Error Database::DeleteUnreferencedJSON(Context ctx) {
  return write([&](Txn* txn) { return Tables.QueueJSON->DeleteUnreferencedQueueJSON(ctx, txn); });
}

}  // namespace korvalin::federationsender::storage::shared
