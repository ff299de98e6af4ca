#include "federationapi/routing/federationclient.h"

namespace korvalin::federationapi::routing {

namespace {

class clientAdapter final : public FederationClient {
 public:
  explicit clientAdapter(hollowmere::FederationClient* c) : c_(c) {}

  Result<hollowmere::Transaction> GetEvent(Context ctx, const hollowmere::ServerName& s,
                                           const std::string& eventID) override {
    return c_->GetEvent(ctx, s, eventID);
  }
  Result<hollowmere::RespMissingEvents> LookupMissingEvents(Context ctx, const hollowmere::ServerName& s,
                                                            const std::string& roomID,
                                                            const hollowmere::MissingEvents& missing,
                                                            const hollowmere::RoomVersion& roomVersion) override {
    return c_->LookupMissingEvents(ctx, s, roomID, missing, roomVersion);
  }
  Result<hollowmere::RespState> LookupState(Context ctx, const hollowmere::ServerName& s, const std::string& roomID,
                                            const std::string& eventID,
                                            const hollowmere::RoomVersion& roomVersion) override {
    return c_->LookupState(ctx, s, roomID, eventID, roomVersion);
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const hollowmere::ServerName& s,
                                                  const std::string& roomID, const std::string& eventID) override {
    return c_->LookupStateIDs(ctx, s, roomID, eventID);
  }
  Result<hollowmere::RespDirectory> LookupRoomAlias(Context ctx, const hollowmere::ServerName& s,
                                                    const std::string& roomAlias) override {
    return c_->LookupRoomAlias(ctx, s, roomAlias);
  }
  Error ExchangeThirdPartyInvite(Context ctx, const hollowmere::ServerName& s,
                                 const hollowmere::EventBuilder& builder) override {
    return c_->ExchangeThirdPartyInvite(ctx, s, builder);
  }
  Result<hollowmere::RespInviteV2> SendInviteV2(Context ctx, const hollowmere::ServerName& s,
                                                const hollowmere::InviteV2Request& request) override {
    return c_->SendInviteV2(ctx, s, request);
  }

 private:
  hollowmere::FederationClient* c_;
};

}  // namespace

std::shared_ptr<FederationClient> FederationClientFor(hollowmere::FederationClient* client) {
  return std::make_shared<clientAdapter>(client);
}

}  // namespace korvalin::federationapi::routing
