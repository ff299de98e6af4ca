/*
 * Every override passes its arguments on in the same order and returns what the inner store gives,
 * errors included; no retry, lock, cache or check is added on the way. A test derives from the
 * class, replaces the calls it wants to fail, and hands the object to code that expects a
 * storage::Database, while the remaining calls still reach the inner store. The only state is the
 * shared pointer to that store, which must be set before the first call. Interception works at
 * this outer layer alone: a call the inner store makes to its own methods does not come back here.
 */
#pragma once
// A store that hands every operation to another one; tests override the
// operations they make fail.

#include <memory>

#include "federationsender/storage/storage.h"

namespace korvalin::federationsender::testing {

using storage::InboundPeek;
using storage::JoinedHost;
using storage::OutboundPeek;
using storage::Receipt;
using storage::ServerName;

// If storage::Database gains a pure virtual method, this class turns abstract and can no longer be
// instantiated. If it gains a virtual method with a body, that body would run on this object and
// the inner store would be bypassed without a compile error. Both cases need a new forwarder here.
class ForwardingDatabase : public storage::Database {
 public:
  // Ownership is shared, so a test can keep its own pointer to the same store and inspect what was
  // written through the wrapper. The pointer must not be null: it is not checked here, and the
  // forwarders dereference it.
  explicit ForwardingDatabase(std::shared_ptr<storage::Database> inner) : Inner(std::move(inner)) {}

  Error AddInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID, const std::string& peekID,
                       int64_t renewalInterval) override {
    // roomID and peekID are both plain strings, so swapping them here would still compile but name
    // a different peek. The same holds for the other peek forwarders.
    return Inner->AddInboundPeek(ctx, serverName, roomID, peekID, renewalInterval);
  }
  Error AddOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID, const std::string& peekID,
                        int64_t renewalInterval) override {
    return Inner->AddOutboundPeek(ctx, serverName, roomID, peekID, renewalInterval);
  }
  Error AddServerToBlacklist(const ServerName& serverName) override { return Inner->AddServerToBlacklist(serverName); }
  Error AssociateEDUWithDestination(Context ctx, const ServerName& serverName, const Receipt& receipt) override {
    return Inner->AssociateEDUWithDestination(ctx, serverName, receipt);
  }
  // Takes a transactionID ahead of serverName, which the EDU counterpart does not have; keep that
  // order when overriding.
  Error AssociatePDUWithDestination(Context ctx, const std::string& transactionID, const ServerName& serverName,
                                    const Receipt& receipt) override {
    return Inner->AssociatePDUWithDestination(ctx, transactionID, serverName, receipt);
  }
  // An empty receipts list is forwarded too, so its effect is up to the inner store.
  Error CleanEDUs(Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) override {
    return Inner->CleanEDUs(ctx, serverName, receipts);
  }
  Error CleanPDUs(Context ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) override {
    return Inner->CleanPDUs(ctx, serverName, receipts);
  }
  Result<std::vector<ServerName>> GetAllJoinedHosts(Context ctx) override { return Inner->GetAllJoinedHosts(ctx); }
  Result<InboundPeek> GetInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                     const std::string& peekID) override {
    return Inner->GetInboundPeek(ctx, serverName, roomID, peekID);
  }
  Result<std::vector<InboundPeek>> GetInboundPeeks(Context ctx, const std::string& roomID) override {
    return Inner->GetInboundPeeks(ctx, roomID);
  }
  Result<std::vector<JoinedHost>> GetJoinedHosts(Context ctx, const std::string& roomID) override {
    return Inner->GetJoinedHosts(ctx, roomID);
  }
  Result<std::vector<ServerName>> GetJoinedHostsForRooms(Context ctx,
                                                         const std::vector<std::string>& roomIDs) override {
    return Inner->GetJoinedHostsForRooms(ctx, roomIDs);
  }
  Result<std::vector<hollowmere::ServerKeys>> GetNotaryKeys(Context ctx, const ServerName& serverName,
                                                            const std::vector<hollowmere::KeyID>& keyIDs) override {
    return Inner->GetNotaryKeys(ctx, serverName, keyIDs);
  }
  Result<OutboundPeek> GetOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                                       const std::string& peekID) override {
    return Inner->GetOutboundPeek(ctx, serverName, roomID, peekID);
  }
  Result<std::vector<OutboundPeek>> GetOutboundPeeks(Context ctx, const std::string& roomID) override {
    return Inner->GetOutboundPeeks(ctx, roomID);
  }
  Result<int64_t> GetPendingEDUCount(Context ctx, const ServerName& serverName) override {
    return Inner->GetPendingEDUCount(ctx, serverName);
  }
  Result<std::vector<ServerName>> GetPendingEDUServerNames(Context ctx) override {
    return Inner->GetPendingEDUServerNames(ctx);
  }
  // limit is not clamped, so zero or a negative value means whatever the inner store makes of it.
  Result<std::map<Receipt, hollowmere::EDU>> GetPendingEDUs(Context ctx, const ServerName& serverName,
                                                            int limit) override {
    return Inner->GetPendingEDUs(ctx, serverName, limit);
  }
  Result<int64_t> GetPendingPDUCount(Context ctx, const ServerName& serverName) override {
    return Inner->GetPendingPDUCount(ctx, serverName);
  }
  Result<std::vector<ServerName>> GetPendingPDUServerNames(Context ctx) override {
    return Inner->GetPendingPDUServerNames(ctx);
  }
  Result<std::map<Receipt, hollowmere::HeaderedEvent>> GetPendingPDUs(Context ctx, const ServerName& serverName,
                                                                      int limit) override {
    return Inner->GetPendingPDUs(ctx, serverName, limit);
  }
  // Takes no Context, like the other blacklist calls, so a caller cannot cancel it through one.
  Result<bool> IsServerBlacklisted(const ServerName& serverName) override {
    return Inner->IsServerBlacklisted(serverName);
  }
  Error PurgeRoomState(Context ctx, const std::string& roomID) override { return Inner->PurgeRoomState(ctx, roomID); }
  Error RemoveAllServersFromBlacklist() override { return Inner->RemoveAllServersFromBlacklist(); }
  Error RemoveServerFromBlacklist(const ServerName& serverName) override {
    return Inner->RemoveServerFromBlacklist(serverName);
  }
  Error RenewInboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                         const std::string& peekID, int64_t renewalInterval) override {
    return Inner->RenewInboundPeek(ctx, serverName, roomID, peekID, renewalInterval);
  }
  Error RenewOutboundPeek(Context ctx, const ServerName& serverName, const std::string& roomID,
                          const std::string& peekID, int64_t renewalInterval) override {
    return Inner->RenewOutboundPeek(ctx, serverName, roomID, peekID, renewalInterval);
  }
  // Overriding StoreJSON does not make this call fail, even if the inner store were to save the
  // text through its own StoreJSON, because that call is dispatched on Inner. To fail it, override
  // this method as well.
  Result<Receipt> StorePDUForDestinations(Context ctx, const std::string& json,
                                          const std::vector<ServerName>& destinations) override {
    return Inner->StorePDUForDestinations(ctx, json, destinations);
  }
  Result<Receipt> StoreEDUForDestinations(Context ctx, const std::string& json,
                                          const std::vector<ServerName>& destinations) override {
    return Inner->StoreEDUForDestinations(ctx, json, destinations);
  }
  Result<Receipt> StoreJSON(Context ctx, const std::string& json) override { return Inner->StoreJSON(ctx, json); }
  Error UpdateNotaryKeys(Context ctx, const ServerName& serverName, const hollowmere::ServerKeys& serverKeys) override {
    return Inner->UpdateNotaryKeys(ctx, serverName, serverKeys);
  }
  Result<std::vector<JoinedHost>> UpdateRoom(Context ctx, const std::string& roomID,
                                             const std::vector<JoinedHost>& addHosts,
                                             const std::vector<std::string>& removeHosts) override {
    return Inner->UpdateRoom(ctx, roomID, addHosts, removeHosts);
  }
  // The leading :: starts the lookup at the global namespace, so a nested namespace of the same
  // name cannot be picked instead.
  Result<std::vector<::korvalin::consumers::PartitionOffset>> PartitionOffsets(Context ctx,
                                                                               const std::string& topic) override {
    return Inner->PartitionOffsets(ctx, topic);
  }
  // An override that returns an error without forwarding leaves the stored offset as it was; one
  // that forwards first and then returns an error imitates a write that happened but was reported
  // as failed.
  Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) override {
    return Inner->SetPartitionOffset(ctx, topic, partition, offset);
  }

  // Public, so overrides and tests can reach the wrapped store directly. The forwarders read it
  // without a lock, so it must not be replaced while another thread may be making a call.
  std::shared_ptr<storage::Database> Inner;
};

}  // namespace korvalin::federationsender::testing
