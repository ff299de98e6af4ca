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

class ForwardingDatabase : public storage::Database {
 public:
  explicit ForwardingDatabase(std::shared_ptr<storage::Database> inner) : Inner(std::move(inner)) {}

  Error AddInboundPeek(const Context& ctx, const ServerName& serverName, const std::string& roomID,
                       const std::string& peekID, int64_t renewalInterval) override {
    return Inner->AddInboundPeek(ctx, serverName, roomID, peekID, renewalInterval);
  }
  Error AddOutboundPeek(const Context& ctx, const ServerName& serverName, const std::string& roomID,
                        const std::string& peekID, int64_t renewalInterval) override {
    return Inner->AddOutboundPeek(ctx, serverName, roomID, peekID, renewalInterval);
  }
  Error AddServerToBlacklist(const ServerName& serverName) override { return Inner->AddServerToBlacklist(serverName); }
  Error AssociateEDUWithDestination(const Context& ctx, const ServerName& serverName, const Receipt& receipt) override {
    return Inner->AssociateEDUWithDestination(ctx, serverName, receipt);
  }
  Error AssociatePDUWithDestination(const Context& ctx, const std::string& transactionID, const ServerName& serverName,
                                    const Receipt& receipt) override {
    return Inner->AssociatePDUWithDestination(ctx, transactionID, serverName, receipt);
  }
  Error CleanEDUs(const Context& ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) override {
    return Inner->CleanEDUs(ctx, serverName, receipts);
  }
  Error CleanPDUs(const Context& ctx, const ServerName& serverName, const std::vector<Receipt>& receipts) override {
    return Inner->CleanPDUs(ctx, serverName, receipts);
  }
  Result<std::vector<ServerName>> GetAllJoinedHosts(const Context& ctx) override {
    return Inner->GetAllJoinedHosts(ctx);
  }
  Result<std::optional<InboundPeek>> GetInboundPeek(const Context& ctx, const ServerName& serverName,
                                                    const std::string& roomID, const std::string& peekID) override {
    return Inner->GetInboundPeek(ctx, serverName, roomID, peekID);
  }
  Result<std::vector<InboundPeek>> GetInboundPeeks(const Context& ctx, const std::string& roomID) override {
    return Inner->GetInboundPeeks(ctx, roomID);
  }
  Result<std::vector<JoinedHost>> GetJoinedHosts(const Context& ctx, const std::string& roomID) override {
    return Inner->GetJoinedHosts(ctx, roomID);
  }
  Result<std::vector<ServerName>> GetJoinedHostsForRooms(const Context& ctx,
                                                         const std::vector<std::string>& roomIDs) override {
    return Inner->GetJoinedHostsForRooms(ctx, roomIDs);
  }
  Result<std::vector<hollowmere::ServerKeys>> GetNotaryKeys(const Context& ctx, const ServerName& serverName,
                                                            const std::vector<hollowmere::KeyID>& keyIDs) override {
    return Inner->GetNotaryKeys(ctx, serverName, keyIDs);
  }
  Result<std::optional<OutboundPeek>> GetOutboundPeek(const Context& ctx, const ServerName& serverName,
                                                      const std::string& roomID, const std::string& peekID) override {
    return Inner->GetOutboundPeek(ctx, serverName, roomID, peekID);
  }
  Result<std::vector<OutboundPeek>> GetOutboundPeeks(const Context& ctx, const std::string& roomID) override {
    return Inner->GetOutboundPeeks(ctx, roomID);
  }
  Result<int64_t> GetPendingEDUCount(const Context& ctx, const ServerName& serverName) override {
    return Inner->GetPendingEDUCount(ctx, serverName);
  }
  Result<std::vector<ServerName>> GetPendingEDUServerNames(const Context& ctx) override {
    return Inner->GetPendingEDUServerNames(ctx);
  }
  Result<std::map<Receipt, hollowmere::EDU>> GetPendingEDUs(const Context& ctx, const ServerName& serverName,
                                                            int limit) override {
    return Inner->GetPendingEDUs(ctx, serverName, limit);
  }
  Result<int64_t> GetPendingPDUCount(const Context& ctx, const ServerName& serverName) override {
    return Inner->GetPendingPDUCount(ctx, serverName);
  }
  Result<std::vector<ServerName>> GetPendingPDUServerNames(const Context& ctx) override {
    return Inner->GetPendingPDUServerNames(ctx);
  }
  Result<std::map<Receipt, hollowmere::HeaderedEvent>> GetPendingPDUs(const Context& ctx, const ServerName& serverName,
                                                                      int limit) override {
    return Inner->GetPendingPDUs(ctx, serverName, limit);
  }
  Result<bool> IsServerBlacklisted(const ServerName& serverName) override {
    return Inner->IsServerBlacklisted(serverName);
  }
  Error PurgeRoomState(const Context& ctx, const std::string& roomID) override {
    return Inner->PurgeRoomState(ctx, roomID);
  }
  Error RemoveAllServersFromBlacklist() override { return Inner->RemoveAllServersFromBlacklist(); }
  Error RemoveServerFromBlacklist(const ServerName& serverName) override {
    return Inner->RemoveServerFromBlacklist(serverName);
  }
  Error RenewInboundPeek(const Context& ctx, const ServerName& serverName, const std::string& roomID,
                         const std::string& peekID, int64_t renewalInterval) override {
    return Inner->RenewInboundPeek(ctx, serverName, roomID, peekID, renewalInterval);
  }
  Error RenewOutboundPeek(const Context& ctx, const ServerName& serverName, const std::string& roomID,
                          const std::string& peekID, int64_t renewalInterval) override {
    return Inner->RenewOutboundPeek(ctx, serverName, roomID, peekID, renewalInterval);
  }
  Result<Receipt> StorePDUForDestinations(const Context& ctx, const std::string& json,
                                          const std::vector<ServerName>& destinations) override {
    return Inner->StorePDUForDestinations(ctx, json, destinations);
  }
  Result<Receipt> StoreEDUForDestinations(const Context& ctx, const std::string& json,
                                          const std::vector<ServerName>& destinations) override {
    return Inner->StoreEDUForDestinations(ctx, json, destinations);
  }
  Result<Receipt> StoreJSON(const Context& ctx, const std::string& json) override {
    return Inner->StoreJSON(ctx, json);
  }
  Error UpdateNotaryKeys(const Context& ctx, const ServerName& serverName,
                         const hollowmere::ServerKeys& serverKeys) override {
    return Inner->UpdateNotaryKeys(ctx, serverName, serverKeys);
  }
  Result<std::vector<JoinedHost>> UpdateRoom(const Context& ctx, const std::string& roomID,
                                             const std::vector<JoinedHost>& addHosts,
                                             const std::vector<std::string>& removeHosts) override {
    return Inner->UpdateRoom(ctx, roomID, addHosts, removeHosts);
  }
  Result<std::vector<::korvalin::consumers::PartitionOffset>> PartitionOffsets(const Context& ctx,
                                                                               const std::string& topic) override {
    return Inner->PartitionOffsets(ctx, topic);
  }
  Error SetPartitionOffset(const Context& ctx, const std::string& topic, int32_t partition, int64_t offset) override {
    return Inner->SetPartitionOffset(ctx, topic, partition, offset);
  }

  std::shared_ptr<storage::Database> Inner;
};

}  // namespace korvalin::federationsender::testing
