/*
 * Builds the handlers that routes are registered with, as layers of lambdas around a route's own
 * function. The auth and federation wrappers each turn their function into an ExternalHandler and
 * hand it to MakeExternalAPI, so a request passes the dump and span layer first, then the JSON
 * layer, then the identity check, and last the route's function. Each layer reaches the next
 * through the request's context, which ScopedContext replaces and puts back. An answer may also
 * come later: the layers then chain their remaining work onto it instead of doing it on return.
 * FederationWakeups is state shared between requests and guards its map with a mutex.
 */
#include "internal/httputil/httpapi.h"

#include <cstdlib>

#include "internal/crypto.h"
#include "internal/httputil/auth.h"
#include "internal/httputil/dump.h"
#include "internal/log.h"
#include "internal/metrics/metrics.h"
#include "internal/sentry/sentry.h"
#include "internal/task.h"
#include "internal/tracing/tracing.h"
#include "util/jsonerror.h"

namespace korvalin::httputil {

namespace {

// Compared with a strict less-than: a server reported 59 s ago is skipped, one reported exactly 60
// s ago is reported again.
constexpr auto kWakeupInterval = std::chrono::seconds(60);

// Swaps a request's context for the length of a call.
class ScopedContext {
 public:
  // saved_ takes its copy before the body overwrites r.ctx. The destructor restores it on
  // exceptions as well, so callers further out do not see the inner context.
  ScopedContext(http::Request& r, Context next) : r_(r), saved_(r.ctx) { r_.ctx = std::move(next); }
  ~ScopedContext() { r_.ctx = std::move(saved_); }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  http::Request& r_;
  Context saved_;
};

// One log entry per line, split at '\n' only, so a '\r' stays at the end of its entry. "a\nb"
// gives "a" and "b"; a dump ending in '\n', or an empty one, also gives a last empty entry, since
// the loop still runs with start equal to the size.
void LogDump(const Logger& l, const std::string& dump) {
  size_t start = 0;
  while (start <= dump.size()) {
    size_t nl = dump.find('\n', start);
    if (nl == std::string::npos) nl = dump.size();
    l.Debug(LogFormat(std::string_view(dump).substr(start, nl - start)));
    start = nl + 1;
  }
}

std::string DecodedPath(const http::Request& r) {
  auto p = http::PathUnescape(r.path);
  // A path with a bad escape is reported as received instead of failing the report.
  return p ? *p : r.path;
}

// Calls f; reports a failure escaping it and 5xx answers to the request's
// error-reporting hub, if it has one.
util::JSONResponse CallReporting(const std::shared_ptr<sentry::Hub>& hub, http::Request& req,
                                 const std::function<util::JSONResponse()>& f) {
  if (!hub) return f();
  util::JSONResponse res;
  try {
    res = f();
  } catch (...) {
    // The exception is reported and then thrown on, so the layer outside still decides what the
    // client gets.
    hub->CaptureException(fmt::format("{} panicked", DecodedPath(req)));
    throw;
  }
  // Holds its own copies of the hub and the path, because for a late answer it runs after this
  // call has returned and req may be gone.
  auto report = [hub, path = DecodedPath(req)](const util::JSONResponse& res) {
    if (res.Code < 500) return;
    // The extra goes onto the scope before the capture, so that the event carries the response.
    hub->CurrentScope().SetExtra("response", util::ToJSON(res));
    hub->CaptureException(fmt::format("{} returned HTTP {}", path, res.Code));
  };
  // With Later set, Code is not yet the real status; the check has to wait for the late answer.
  if (res.Later) {
    res.Later->Then([report](util::JSONResponse& late) { report(late); });
  } else {
    report(res);
  }
  return res;
}

}  // namespace

FederationWakeups::FederationWakeups(FederationSenderInternalAPI* fsAPI, std::shared_ptr<clocks::Clock> clock,
                                     SpawnFunc spawn)
    : FsAPI(fsAPI), clock_(clocks::OrSystem(std::move(clock))), spawn_(std::move(spawn)) {
  if (!spawn_) spawn_ = [](std::function<void()> fn) { Go("federation-wakeup", std::move(fn)); };
}

// The lock covers the map lookups but not the call to the sender, so a slow report for one server
// does not hold up the check for another. The time is stored after success only: a failed report
// leaves the map as it was, and the next request from that server tries again.
void FederationWakeups::Wakeup(Context ctx, const hollowmere::ServerName& origin) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = origins.find(origin);
    if (it != origins.end() && clock_->Steady() - it->second < kWakeupInterval) return;
  }
  PerformServersAliveRequest req{{origin}};
  PerformServersAliveResponse res;
  if (Error err = FsAPI->PerformServersAlive(ctx, req, res)) {
    util::GetLogger(ctx)
        .WithError(err)
        .WithField("origin", origin)
        .Warn("incoming federation request failed to notify server alive");
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  origins[origin] = clock_->Steady();
}

http::Handler MakeExternalAPI(const std::string& metricsName, ExternalHandler f) {
  // Read once, when the route is built; changing the variable afterwards does not affect a handler
  // that already exists.
  const char* env = std::getenv(kTraceHTTPEnv);
  const bool verbose = env != nullptr && std::string_view(env) == "1";
  http::Handler inner = util::MakeJSONAPI(std::move(f));
  return [metricsName, verbose, inner](http::Request& req) {
    Logger logger;
    if (verbose) {
      logger = Log();
      LogDump(logger, DumpRedactedRequest(req));
    }
    tracing::SpanPtr span = tracing::GlobalTracer().StartSpan(metricsName);
    http::Response recorded;
    {
      ScopedContext scoped(req, tracing::ContextWithSpan(req.ctx, span));
      // Declared after scoped and so destroyed before it: the span finishes first, then the
      // context is restored, also when inner throws.
      struct Finisher {
        tracing::Span* s;
        ~Finisher() {
          if (s) s->Finish();
        }
      } finish{span.get()};
      recorded = inner(req);
      if (recorded.later) {
        // The span covers the wait: it ends with the late answer.
        finish.s = nullptr;
        // Captures by value, as the step may run after this call and its locals are gone. The span
        // pointer keeps the span alive until then.
        recorded.later->Then([span, verbose, logger](http::Response& late) {
          span->Finish();
          if (verbose) LogDump(logger, DumpRedactedResponse(late));
        });
        return recorded;
      }
    }
    if (verbose) LogDump(logger, DumpRedactedResponse(recorded));
    return recorded;
  };
}

// userAPI is kept as a bare pointer and must outlive the returned handler.
http::Handler MakeAuthAPI(const std::string& metricsName, UserInternalAPI* userAPI, AuthHandler f) {
  ExternalHandler h = [userAPI, f = std::move(f)](http::Request& req) -> util::JSONResponse {
    auto verified = VerifyUserFromRequest(req, *userAPI);
    // A failed token check gives a ready answer, returned before the logger, the hub tags or f
    // come into play.
    if (auto* answer = std::get_if<util::JSONResponse>(&verified)) return std::move(*answer);
    // Refers into verified, which ends with this call; a handler that answers later must copy what
    // it needs from the device.
    const Device& device = std::get<Device>(verified);

    Logger logger = util::GetLogger(req.ctx).WithField("user_id", device.UserID);
    ScopedContext scoped(req, ContextWithLogger(req.ctx, std::move(logger)));

    auto hub = sentry::HubFromContext(req.ctx);
    if (hub) {
      hub->CurrentScope().SetTag("user_id", device.UserID);
      hub->CurrentScope().SetTag("device_id", device.ID);
    }
    // Capturing by reference is fine here, since CallReporting runs the lambda before it returns.
    return CallReporting(hub, req, [&] { return f(req, device); });
  };
  return MakeExternalAPI(metricsName, std::move(h));
}

http::Handler MakeFedAPI(const std::string& metricsName, hollowmere::ServerName serverName,
                         hollowmere::JSONVerifier* keyRing, std::shared_ptr<FederationWakeups> wakeups, FedHandler f) {
  // A missing key ring stops the process when routes are built, not at the first federation
  // request.
  if (keyRing == nullptr) Log().Fatalf("MakeFedAPI {}: no key ring", metricsName);
  ExternalHandler h = [serverName = std::move(serverName), keyRing, wakeups,
                       f = std::move(f)](http::Request& req) -> util::JSONResponse {
    hollowmere::VerifyHTTPRequestResult checked =
        hollowmere::VerifyHTTPRequest(req, std::chrono::system_clock::now(), serverName, *keyRing);
    if (!checked.FederationRequest) return std::move(checked.Response);
    const FederationRequest& fedReq = *checked.FederationRequest;

    auto hub = sentry::HubFromContext(req.ctx);
    if (hub) {
      hub->CurrentScope().SetTag("origin", fedReq.Origin());
      hub->CurrentScope().SetTag("uri", fedReq.RequestURI());
    }

    // The wake-up outlives the request: it keeps the request's values but
    // not its cancellation, so a finished request cannot cut it short.
    Context wakeCtx = WithoutCancel(req.ctx);
    // Placed after the signature check, so a refused request wakes nobody, and before the decoding
    // of the variables, so a verified server counts as alive even if its path is badly encoded.
    // The task owns copies of all it uses.
    wakeups->Spawn([wakeups, wakeCtx, origin = fedReq.Origin()] { wakeups->Wakeup(wakeCtx, origin); });

    auto vars = URLDecodeMapValues(req.vars);
    if (!vars.ok()) return jsonerror::Respond(400, "M_UNRECOGNISED", "badly encoded query params");

    return CallReporting(hub, req, [&] { return f(req, fedReq, *vars); });
  };
  return MakeExternalAPI(metricsName, std::move(h));
}

http::Handler MakeHTMLAPI(const std::string& metricsName, HTMLHandler f) {
  auto family = metrics::DefaultRegistry().NewCounter(
      {.Namespace = "", .Name = metricsName, .Help = "Total number of http requests for HTML resources"});
  if (!family.ok()) {
    Log().WithError(family.error()).Fatalf("Failed to register the request counter of route {}", metricsName);
  }
  prometheus::Family<prometheus::Counter>* counter = *family;
  return [metricsName, counter, f = std::move(f)](http::Request& req) {
    tracing::SpanPtr span = tracing::GlobalTracer().StartSpan(metricsName);
    http::Response w;
    {
      ScopedContext scoped(req, tracing::ContextWithSpan(req.ctx, span));
      struct Finisher {
        tracing::Span* s;
        ~Finisher() { s->Finish(); }
      } finish{span.get()};
      std::optional<util::JSONResponse> answer = f(w, req);
      // An answer is rendered by the same JSON layer as other routes, then laid over w: status and
      // body are replaced, headers of the same name overwritten, and other headers set by f
      // remain.
      if (answer) {
        http::Response jr = util::MakeJSONAPI([&](http::Request&) { return *answer; })(req);
        w.status = jr.status;
        for (const auto& [k, v] : jr.headers.All()) w.headers.Set(k, v);
        w.body = std::move(jr.body);
      }
    }
    // Counted after an answer has been merged, so a page that failed with 400 adds to code="400".
    counter->Add({{"code", std::to_string(w.status)}}).Increment();
    return w;
  };
}

http::Handler WrapHandlerInBasicAuth(http::Handler h, const BasicAuth& b) {
  const bool open = b.Username.empty() || b.Password.empty();
  if (open) {
    Log().Warn("Metrics are exposed without protection. Make sure you set up protection at proxy level.");
  }
  return [h = std::move(h), b, open](http::Request& req) -> http::Response {
    if (open) return h(req);
    bool ok = false;
    std::string auth = req.headers.Get("Authorization");
    constexpr std::string_view kPrefix = "Basic ";
    // The length is checked before the prefix is cut, and the scheme's case is ignored: "basic "
    // passes as well.
    if (auth.size() >= kPrefix.size() && http::EqualFold(std::string_view(auth).substr(0, kPrefix.size()), kPrefix)) {
      auto decoded = crypto::Base64Decode(std::string_view(auth).substr(kPrefix.size()));
      if (decoded) {
        // Splits at the first colon, so a password may contain colons but a user name may not:
        // "a:b:c" is user "a" with password "b:c".
        auto colon = decoded->find(':');
        if (colon != std::string::npos) {
          // Both comparisons run, in constant time, whatever the first gives.
          bool user = crypto::ConstantTimeEqual(decoded->substr(0, colon), b.Username);
          bool pass = crypto::ConstantTimeEqual(decoded->substr(colon + 1), b.Password);
          ok = user & pass;
        }
      }
    }
    if (ok) return h(req);
    http::Response res;
    res.status = 403;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    res.body = "Forbidden\n";
    return res;
  };
}

Result<std::map<std::string, std::string>> URLDecodeMapValues(const std::map<std::string, std::string>& vars) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : vars) {
    auto decoded = http::PathUnescapeOrError(v);
    // One bad value fails the whole map; no partial result is returned.
    if (!decoded.ok()) return decoded.error();
    out.emplace(k, std::move(*decoded));
  }
  return out;
}

}  // namespace korvalin::httputil
