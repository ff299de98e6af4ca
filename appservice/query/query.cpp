/*
 * Answers whether a room alias or user ID exists by asking the configured application services
 * over HTTP. Both public methods go through ask, which takes a Question holding what differs
 * between them: span, namespace check, path and logging. The first 200 ends the search with yes, a
 * transport failure ends it with an error, and other statuses move on to the next service.
 */
#include "appservice/query/query.h"

#include "appservice/internal/http.h"
#include "internal/log.h"
#include "internal/task.h"
#include "internal/tracing/tracing.h"

namespace korvalin::appservice::query {

// Allocated once and never destroyed, so the reference stays valid during program shutdown too.
const Error& ErrNoKnownProfile = *new Error(NewError("no known profile for given user ID"));

namespace {

// How the two questions differ.
struct Question {
  const char* span;
  bool (config::ApplicationService::*interested)(std::string_view) const;
  const char* path;  // appended to the service's URL, then the escaped subject
  bool quietNotFound;
  const char* nonOK;
};

// An alias nobody knows is an ordinary answer, so 404 is not logged here, while for users it is.
// The two nonOK texts differ in their first letter, and the tests look for each exactly.
const Question kAliasQuestion{"ApplicationServiceRoomAlias", &config::ApplicationService::IsInterestedInRoomAlias,
                              "/rooms/", true, "Application service responded with non-OK status code"};
const Question kUserQuestion{"ApplicationServiceUserID", &config::ApplicationService::IsInterestedInUserID, "/users/",
                             false, "application service responded with non-OK status code"};

void logTransportFailure(const Question& q, const config::ApplicationService& as, const Error& err) {
  // The question is recognised by its address, so callers must pass the constants themselves; a
  // copy of kAliasQuestion would be logged as a user query.
  if (&q == &kAliasQuestion) {
    Log().WithError(err).Errorf("Issue querying room alias on application service {}", as.ID);
  } else {
    Log().WithField("appservice_id", as.ID).WithError(err).Error("issue querying user ID on application service");
  }
}

// True when a service answered 200.
Result<bool> ask(Context ctx, http::Client& client, const config::Korvalin& cfg, const Question& q,
                 const std::string& subject) {
  tracing::SpanPtr parent = tracing::SpanFromContext(ctx);
  tracing::SpanPtr span = tracing::GlobalTracer().StartSpan(q.span, parent ? &parent->Context() : nullptr);
  // Finishes the span on every way out, including the early returns in the loop.
  ScopeGuard finish([&] { span->Finish(); });
  ctx = tracing::ContextWithSpan(ctx, span);

  for (const auto& as : cfg.Derived.ApplicationServices) {
    // Services without a URL or with no matching namespace are passed over silently; if that
    // leaves none, the answer is false and no request is made.
    if (as.URL.empty() || !(as.*q.interested)(subject)) continue;
    auto url = http::ParseURL(as.URL + q.path);
    if (!url.ok()) {
      Log().WithField("appservice_id", as.ID).WithError(url.error()).Error("application service URL does not parse");
      continue;
    }
    // The subject is escaped and added after parsing, so a '/' or '?' in it cannot change the
    // address's structure: "#a/b" ends up as "/rooms/%23a%2Fb".
    url->path += internal::PathSegmentEscape(subject);
    url->raw_query = "access_token=" + http::QueryEscape(as.HSToken);
    http::Request req;
    req.method = "GET";
    req.target = url->String();
    // The token is passed again so that Send can find it in an error message and replace it.
    auto res = internal::Send(ctx, client, req, as.HSToken);
    if (!res.ok()) {
      logTransportFailure(q, as, res.error());
      // Later services are not asked: an unreachable one might have said yes, so false would be a
      // guess.
      return res.error();
    }
    if (res->status == 200) return true;
    if (res->status == 404 && q.quietNotFound) continue;
    Log().WithField("appservice_id", as.ID).WithField("status_code", res->status).Warn(q.nonOK);
  }
  return false;
}

}  // namespace

Error AppServiceQueryAPI::RoomAliasExists(Context ctx, const api::RoomAliasExistsRequest& req,
                                          api::RoomAliasExistsResponse& res) {
  // A failure is returned as an error, distinct from a successful answer of false.
  KV_ASSIGN_OR_RETURN(res.AliasExists, ask(ctx, *HTTPClient, Cfg, kAliasQuestion, req.Alias));
  return Error();
}

Error AppServiceQueryAPI::UserIDExists(Context ctx, const api::UserIDExistsRequest& req,
                                       api::UserIDExistsResponse& res) {
  KV_ASSIGN_OR_RETURN(res.UserIDExists, ask(ctx, *HTTPClient, Cfg, kUserQuestion, req.UserID));
  return Error();
}

}  // namespace korvalin::appservice::query
