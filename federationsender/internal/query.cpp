// Who is in a room, and other servers' signing keys.

#include <fmt/format.h>

#include "federationsender/internal/api.h"
#include "internal/log.h"

namespace korvalin::federationsender::internal {

namespace {

// A key document in a log line.
std::string Describe(const hollowmere::ServerKeys& keys) {
  // Lists key IDs only, parted by single spaces, so the key material itself stays out of the log:
  // IDs a and b give VerifyKeys:[a b].
  std::string ids;
  for (const auto& [id, key] : keys.VerifyKeys) ids += (ids.empty() ? "" : " ") + id;
  std::string old;
  for (const auto& [id, key] : keys.OldVerifyKeys) old += (old.empty() ? "" : " ") + id;
  return fmt::format("{{ServerName:{} VerifyKeys:[{}] ValidUntilTS:{} OldVerifyKeys:[{}]}}", keys.ServerName, ids,
                     keys.ValidUntilTS, old);
}

}  // namespace

FederationSenderInternalAPI::FederationSenderInternalAPI(std::shared_ptr<storage::Database> db,
                                                         const config::FederationSender& cfg,
                                                         roomserver::api::RoomserverInternalAPI& rsAPI,
                                                         std::shared_ptr<hollowmere::FederationClient> federation,
                                                         hollowmere::JSONVerifier& keyRing,
                                                         std::shared_ptr<statistics::Statistics> statistics,
                                                         queue::OutgoingQueues& queues)
    : db_(std::move(db)),
      cfg_(cfg),
      statistics_(std::move(statistics)),
      rsAPI_(rsAPI),
      federation_(std::move(federation)),
      keyRing_(keyRing),
      queues_(queues) {}

Error FederationSenderInternalAPI::QueryJoinedHostServerNamesInRoom(
    Context ctx, const api::QueryJoinedHostServerNamesInRoomRequest& req,
    api::QueryJoinedHostServerNamesInRoomResponse& res) {
  // The database call takes a list of rooms, so the one room goes in as a list of one.
  KV_ASSIGN_OR_RETURN(res.ServerNames, db_->GetJoinedHostsForRooms(ctx, {req.RoomID}));
  return {};
}

// All or nothing: the first key ID with no stored document, or with one that expires too early,
// fails the whole lookup, and QueryServerKeys then asks the server itself. The result has one
// entry per key ID, so a document that covers two of them can appear twice.
Result<std::vector<hollowmere::ServerKeys>> FederationSenderInternalAPI::fetchServerKeysFromCache(
    Context ctx, const api::QueryServerKeysRequest& req) {
  std::vector<hollowmere::ServerKeys> out;
  for (const auto& [keyID, criteria] : req.KeyIDToCriteria) {
    auto cached = db_->GetNotaryKeys(ctx, req.ServerName, {keyID});
    // A database error and an empty result both count as a miss.
    if (!cached.ok() || cached->empty()) return Errorf("failed to find server key response for key ID {}", keyID);
    const hollowmere::ServerKeys& doc = cached->front();
    LoggerFromContext(ctx).Infof("fetchServerKeysFromCache: minvalid:{}  keys: {}", criteria.MinimumValidUntilTS,
                                 Describe(doc));
    // A minimum of 0 accepts whatever is stored. Otherwise the bound is inclusive: with a minimum
    // of 1500, a document valid until 1500 passes and one valid until 1499 fails.
    if (criteria.MinimumValidUntilTS != 0 && doc.ValidUntilTS < criteria.MinimumValidUntilTS) {
      return Errorf("found server response for key ID {} but it is no longer valid, min: {} valid_until: {}", keyID,
                    criteria.MinimumValidUntilTS, doc.ValidUntilTS);
    }
    out.push_back(doc);
  }
  return out;
}

// Tries three sources in turn: the cache if it satisfies the whole request, then the server
// itself, then whatever the database holds, this time without the validity minimums. An error is
// returned only when the last source fails too.
Error FederationSenderInternalAPI::QueryServerKeys(Context ctx, const api::QueryServerKeysRequest& req,
                                                   api::QueryServerKeysResponse& res) {
  auto cached = fetchServerKeysFromCache(ctx, req);
  if (cached.ok()) {
    res.ServerKeys = std::move(*cached);
    return {};
  }
  LoggerFromContext(ctx)
      .WithField("server", req.ServerName)
      .WithError(cached.error())
      .Warn("notary: failed to satisfy keys request entirely from cache, hitting direct");
  auto fetched = fetchServerKeysDirectly(ctx, req.ServerName);
  // A document is kept and passed on only when it is the server's own,
  // signed by one of its own keys.
  if (fetched.ok()) {
    // A failed check replaces the document with the error, so the code below treats it like a
    // server that did not answer: nothing is stored and the fallback runs.
    if (Error err = fetched->CheckSelfSigned(req.ServerName)) fetched = err;
  }
  if (fetched.ok()) {
    // The background context keeps the caller's cancellation or deadline away from this write. A
    // failed write is only logged, since the answer is already in hand.
    if (Error err = db_->UpdateNotaryKeys(Context::Background(), req.ServerName, *fetched)) {
      Log().WithError(err).Warn("failed to UpdateNotaryKeys");
    }
    // The move has to come after the write above, which still reads the document.
    res.ServerKeys = {std::move(*fetched)};
    return {};
  }
  LoggerFromContext(ctx)
      .WithField("server", req.ServerName)
      .WithError(fetched.error())
      .Warn("notary: failed to ask server for keys, returning best effort keys");
  auto best = db_->GetNotaryKeys(ctx, req.ServerName, req.KeyIDs());
  if (!best.ok()) {
    // Both causes go into the message, because the database is asked only after the server has
    // failed.
    return Errorf("notary: server returned {}, and db returned {}", fetched.error().Message(), best.error().Message());
  }
  res.ServerKeys = std::move(*best);
  return {};
}

}  // namespace korvalin::federationsender::internal
