/*
 * Forwards the inbound routes' calls to other servers to one hollowmere::FederationClient, putting
 * a time limit around each. Every override has the same shape: it reads the client's request
 * time-out, wraps the forwarded call in a lambda and hands both to boundedCall, which chooses the
 * context the lambda runs under. Results and errors go back to the caller as they came, with no
 * retry.
 */
#include "federationapi/routing/federationclient.h"

#include "internal/task.h"

namespace korvalin::federationapi::routing {

namespace {

// call under ctx and at most timeout (none when zero).
template <class F>
auto boundedCall(Clock::duration timeout, Context ctx, F&& call) {
  // A negative timeout counts as none too; the call then has only the limits ctx already carries.
  // Both returns must yield the same type, since the return type is deduced.
  if (timeout <= Clock::duration::zero()) return call(ctx);
  auto [c, cancel] = WithTimeout(ctx, timeout);
  // Runs on every way out, an exception included, but only after the call has returned. So call
  // must finish its work before returning: whatever still ran under c would be cancelled here.
  ScopeGuard release([&cancel = cancel] { cancel(); });
  return call(c);
}

// Each call runs under the client's request time-out, also where the
// caller's context has a deadline of its own (the fetch budget of a
// received event): one silent server then costs one time-out, not the
// whole budget.
class clientAdapter final : public FederationClient {
 public:
  explicit clientAdapter(hollowmere::FederationClient* c) : c_(c) {}

  Result<hollowmere::Transaction> GetEvent(Context ctx, const hollowmere::ServerName& s,
                                           const std::string& eventID) override {
    // The lambda must pass on its own c: using ctx instead would compile but drop the time-out.
    // Capturing by reference works because boundedCall runs the lambda before it returns.
    return boundedCall(c_->RequestTimeout(), ctx, [&](Context c) { return c_->GetEvent(c, s, eventID); });
  }
  Result<hollowmere::RespMissingEvents> LookupMissingEvents(Context ctx, const hollowmere::ServerName& s,
                                                            const std::string& roomID,
                                                            const hollowmere::MissingEvents& missing,
                                                            const hollowmere::RoomVersion& roomVersion) override {
    return boundedCall(c_->RequestTimeout(), ctx,
                       [&](Context c) { return c_->LookupMissingEvents(c, s, roomID, missing, roomVersion); });
  }
  Result<hollowmere::RespState> LookupState(Context ctx, const hollowmere::ServerName& s, const std::string& roomID,
                                            const std::string& eventID,
                                            const hollowmere::RoomVersion& roomVersion) override {
    return boundedCall(c_->RequestTimeout(), ctx,
                       [&](Context c) { return c_->LookupState(c, s, roomID, eventID, roomVersion); });
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context ctx, const hollowmere::ServerName& s,
                                                  const std::string& roomID, const std::string& eventID) override {
    return boundedCall(c_->RequestTimeout(), ctx, [&](Context c) { return c_->LookupStateIDs(c, s, roomID, eventID); });
  }
  Result<hollowmere::RespDirectory> LookupRoomAlias(Context ctx, const hollowmere::ServerName& s,
                                                    const std::string& roomAlias) override {
    return boundedCall(c_->RequestTimeout(), ctx, [&](Context c) { return c_->LookupRoomAlias(c, s, roomAlias); });
  }
  Error ExchangeThirdPartyInvite(Context ctx, const hollowmere::ServerName& s,
                                 const hollowmere::EventBuilder& builder) override {
    // Yields a plain Error, not a Result; boundedCall's deduced return type covers both.
    return boundedCall(c_->RequestTimeout(), ctx,
                       [&](Context c) { return c_->ExchangeThirdPartyInvite(c, s, builder); });
  }
  Result<hollowmere::RespInviteV2> SendInviteV2(Context ctx, const hollowmere::ServerName& s,
                                                const hollowmere::InviteV2Request& request) override {
    return boundedCall(c_->RequestTimeout(), ctx, [&](Context c) { return c_->SendInviteV2(c, s, request); });
  }

 private:
  // Borrowed and never deleted here; must not be null, as each override dereferences it at once
  // for the time-out.
  hollowmere::FederationClient* c_;
};

}  // namespace

// The shared pointer owns the adapter alone, so holding it does not keep client alive.
std::shared_ptr<FederationClient> FederationClientFor(hollowmere::FederationClient* client) {
  return std::make_shared<clientAdapter>(client);
}

}  // namespace korvalin::federationapi::routing
