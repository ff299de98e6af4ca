// The ten federation calls, each through the gate.

#include "federationsender/internal/api.h"
#include "lindquay/errors.h"

namespace korvalin::federationsender::internal {

namespace {

// QueryKeys uses neither limit. The long one goes to LookupServerKeys and the two MSC calls, the
// short one to the rest.
constexpr std::chrono::seconds kDefaultTimeout{30};
constexpr std::chrono::seconds kLongTimeout{60};

// Whether a failure says something about the server rather than the
// request: anything but an answer with a failure status, and the statuses
// 401 and 5xx.
bool CountsAgainstServer(const Error& err) {
  // A failure that carries no HTTPError record, or no info at all, makes the cast yield null and
  // so counts against the server.
  const auto* held = dynamic_cast<const lindquay::RecordError<lindquay::HTTPError>*>(err.Info());
  if (!held) return true;
  const int code = held->record.Code;
  // A 503 or a 401 gives true. A 404 or a 429 gives false, as the server did answer and only
  // turned this request down.
  return code == 401 || (code >= 500 && code < 600);
}

}  // namespace

// Runs one remote call behind the destination's backoff state and books how it went. The call runs
// at most once, with no retry here. A success comes back unchanged, while every failure, refused
// or real, comes back as a FederationClientError with the wait and the blacklist flag. The body
// sits in this source file, so the methods that instantiate it have to sit here too.
template <class T>
Result<T> FederationSenderInternalAPI::doRequest(Context ctx, const ServerName& destination,
                                                 std::optional<std::chrono::seconds> timeout,
                                                 const std::function<Result<T>(Context)>& call) {
  auto stats = statistics_->ForServer(destination);
  clocks::Clock& clock = *statistics_->Clock;
  auto [until, blacklisted] = stats->BackoffInfo();
  // The blacklist is tested before the backoff time, so a blacklisted server is reported with a
  // wait of zero and the flag set, whatever until holds.
  if (blacklisted) return MakeError<api::FederationClientError>("", std::chrono::nanoseconds(0), true);
  // A wait that ends exactly now no longer blocks. With until 12 seconds ahead, the caller is
  // refused with a wait of 12 seconds and nothing is sent or counted.
  if (until && clock.Now() < *until) {
    return MakeError<api::FederationClientError>(
        "", std::chrono::duration_cast<std::chrono::nanoseconds>(*until - clock.Now()), false);
  }
  Context callCtx = ctx;
  // Starts as a no-op so that the cancel below can run whether or not a time limit was asked for.
  CancelFunc cancel = [] {};
  if (timeout) std::tie(callCtx, cancel) = WithTimeout(ctx, *timeout);
  Result<T> res = call(callCtx);
  // The result is already held in res, so the timed context can be released before either outcome
  // is handled.
  cancel();
  if (res.ok()) {
    stats->Success();
    return res;
  }
  // These stay empty and false when the failure does not count. A 404 therefore reaches the caller
  // with no wait and no blacklisting, and it books neither a success nor a failure.
  std::optional<clocks::WallTime> deadline;
  bool nowBlacklisted = false;
  if (CountsAgainstServer(res.error())) std::tie(deadline, nowBlacklisted) = stats->Failure();
  std::chrono::nanoseconds retryAfter{0};
  // A deadline that has already passed leaves the wait at zero, so retryAfter is never negative. A
  // deadline 8 seconds ahead becomes 8,000,000,000 nanoseconds.
  if (const clocks::WallTime now = clock.Now(); deadline && *deadline > now) {
    retryAfter = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
  }
  return MakeError<api::FederationClientError>(res.error().Message(), retryAfter, nowBlacklisted);
}

// The lambda holds its arguments by reference, which works because doRequest calls it before
// returning. It must pass on c and not ctx, or the time limit would have no effect. The other
// calls below follow the same pattern.
Result<hollowmere::Transaction> FederationSenderInternalAPI::Backfill(Context ctx, const ServerName& s,
                                                                      const std::string& roomID, int limit,
                                                                      const std::vector<std::string>& eventIDs) {
  return doRequest<hollowmere::Transaction>(
      ctx, s, kDefaultTimeout, [&](Context c) { return federation_->Backfill(c, s, roomID, limit, eventIDs); });
}

// That doRequest never repeats a call matters here: in Matrix a one-time key is handed out once,
// so a second claim would use up another key.
Result<hollowmere::RespClaimKeys> FederationSenderInternalAPI::ClaimKeys(
    Context ctx, const ServerName& s, const std::map<std::string, std::map<std::string, std::string>>& oneTimeKeys) {
  return doRequest<hollowmere::RespClaimKeys>(ctx, s, kDefaultTimeout,
                                              [&](Context c) { return federation_->ClaimKeys(c, s, oneTimeKeys); });
}

Result<hollowmere::Transaction> FederationSenderInternalAPI::GetEvent(Context ctx, const ServerName& s,
                                                                      const std::string& eventID) {
  return doRequest<hollowmere::Transaction>(ctx, s, kDefaultTimeout,
                                            [&](Context c) { return federation_->GetEvent(c, s, eventID); });
}

Result<hollowmere::RespUserDevices> FederationSenderInternalAPI::GetUserDevices(Context ctx, const ServerName& s,
                                                                                const std::string& userID) {
  return doRequest<hollowmere::RespUserDevices>(ctx, s, kDefaultTimeout,
                                                [&](Context c) { return federation_->GetUserDevices(c, s, userID); });
}

// The backoff and the statistics follow s, the server being asked, not any server named inside
// keyRequests.
Result<std::vector<hollowmere::ServerKeys>> FederationSenderInternalAPI::LookupServerKeys(
    Context ctx, const ServerName& s, const hollowmere::KeyLookupRequests& keyRequests) {
  return doRequest<std::vector<hollowmere::ServerKeys>>(
      ctx, s, kLongTimeout, [&](Context c) { return federation_->LookupServerKeys(c, s, keyRequests); });
}

Result<hollowmere::RespState> FederationSenderInternalAPI::LookupState(Context ctx, const ServerName& s,
                                                                       const std::string& roomID,
                                                                       const std::string& eventID,
                                                                       const hollowmere::RoomVersion& roomVersion) {
  return doRequest<hollowmere::RespState>(
      ctx, s, kDefaultTimeout, [&](Context c) { return federation_->LookupState(c, s, roomID, eventID, roomVersion); });
}

Result<hollowmere::RespStateIDs> FederationSenderInternalAPI::LookupStateIDs(Context ctx, const ServerName& s,
                                                                             const std::string& roomID,
                                                                             const std::string& eventID) {
  return doRequest<hollowmere::RespStateIDs>(
      ctx, s, kDefaultTimeout, [&](Context c) { return federation_->LookupStateIDs(c, s, roomID, eventID); });
}

Result<hollowmere::MSC2836EventRelationshipsResponse> FederationSenderInternalAPI::MSC2836EventRelationships(
    Context ctx, const ServerName& s, const hollowmere::MSC2836EventRelationshipsRequest& r,
    const hollowmere::RoomVersion& roomVersion) {
  return doRequest<hollowmere::MSC2836EventRelationshipsResponse>(
      ctx, s, kLongTimeout, [&](Context c) { return federation_->MSC2836EventRelationships(c, s, r, roomVersion); });
}

Result<hollowmere::MSC2946SpacesResponse> FederationSenderInternalAPI::MSC2946Spaces(
    Context ctx, const ServerName& s, const std::string& roomID, const hollowmere::MSC2946SpacesRequest& r) {
  return doRequest<hollowmere::MSC2946SpacesResponse>(
      ctx, s, kLongTimeout, [&](Context c) { return federation_->MSC2946Spaces(c, s, roomID, r); });
}

Result<hollowmere::RespQueryKeys> FederationSenderInternalAPI::QueryKeys(
    Context ctx, const ServerName& s, const std::map<std::string, std::vector<std::string>>& keys) {
  // No time-out of its own: the caller's context bounds it.
  return doRequest<hollowmere::RespQueryKeys>(ctx, s, std::nullopt,
                                              [&](Context c) { return federation_->QueryKeys(c, s, keys); });
}

// Here the server asked is also the one whose keys are wanted, so a server in backoff cannot be
// asked for its own keys until the wait ends.
Result<hollowmere::ServerKeys> FederationSenderInternalAPI::fetchServerKeysDirectly(Context ctx,
                                                                                    const ServerName& serverName) {
  return doRequest<hollowmere::ServerKeys>(ctx, serverName, kDefaultTimeout,
                                           [&](Context c) { return federation_->GetServerKeys(c, serverName); });
}

}  // namespace korvalin::federationsender::internal
