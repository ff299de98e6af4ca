/*
 * Builds error reports and hands them to a transport, by default the log. The capture methods of a
 * Hub fill in an event, and Send adds the tags, extras and time just before passing it on. Init
 * installs the process hub, CurrentHub shares it, Clone copies its scope, and a Context can carry
 * the copy. Without a hub, lookups give nullptr and Flush reports success.
 */
#include "internal/sentry/sentry.h"

#include "internal/log.h"

namespace korvalin::sentry {

void LogTransport::Send(const Event& e) {
  Logger l = Log();
  // WithField returns a new logger, so the result is assigned back. The prefixes keep a tag and an
  // extra of the same key apart: "environment" is logged as "tag.environment".
  for (const auto& [k, v] : e.tags) l = l.WithField("tag." + k, v);
  for (const auto& [k, v] : e.extra) l = l.WithField("extra." + k, boost::json::serialize(v));
  if (!e.exception.empty()) {
    l.WithField("exception", e.exception).Error("Error report");
  } else {
    l.Error(LogFormat(e.message));
  }
}

void Scope::SetTag(const std::string& key, std::string value) {
  std::lock_guard<std::mutex> g(mu_);
  tags_[key] = std::move(value);
}

void Scope::SetExtra(const std::string& key, boost::json::value value) {
  std::lock_guard<std::mutex> g(mu_);
  extra_[key] = std::move(value);
}

// Returns a copy made under the lock, so callers can walk it while other threads change the scope.
std::map<std::string, std::string> Scope::Tags() const {
  std::lock_guard<std::mutex> g(mu_);
  return tags_;
}

std::map<std::string, boost::json::value> Scope::Extras() const {
  std::lock_guard<std::mutex> g(mu_);
  return extra_;
}

Hub::Hub(std::shared_ptr<Transport> transport, std::string dsn)
    : transport_(std::move(transport)), dsn_(std::move(dsn)) {}

// Overwrites the event's tags, extras and time with the state at this moment; later scope changes
// do not reach it. Without a transport the event is dropped.
void Hub::Send(Event e) {
  e.tags = scope_.Tags();
  e.extra = scope_.Extras();
  e.time = std::chrono::system_clock::now();
  if (transport_) transport_->Send(e);
}

void Hub::CaptureException(const std::string& failure) {
  Event e;
  e.exception = failure;
  Send(std::move(e));
}

void Hub::CaptureMessage(const std::string& message) {
  Event e;
  e.level = EventLevel::Info;
  e.message = message;
  Send(std::move(e));
}

bool Hub::Flush(std::chrono::milliseconds timeout) { return transport_ ? transport_->Flush(timeout) : true; }

std::shared_ptr<Hub> Hub::Clone() const {
  auto h = std::make_shared<Hub>(transport_, dsn_);
  for (const auto& [k, v] : scope_.Tags()) h->scope_.SetTag(k, v);
  for (const auto& [k, v] : scope_.Extras()) h->scope_.SetExtra(k, v);
  return h;
}

namespace {
std::mutex g_mu;
std::shared_ptr<Hub> g_hub;
}  // namespace

void Init(const Options& opts) {
  std::shared_ptr<Hub> hub;
  if (opts.enabled) {
    hub = std::make_shared<Hub>(opts.transport ? opts.transport : std::make_shared<LogTransport>(), opts.dsn);
    if (!opts.environment.empty()) hub->CurrentScope().SetTag("environment", opts.environment);
  }
  // The hub is fully built before the lock is taken. With reporting disabled this stores null,
  // while holders of an earlier hub keep theirs alive.
  std::lock_guard<std::mutex> g(g_mu);
  g_hub = std::move(hub);
}

std::shared_ptr<Hub> CurrentHub() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_hub;
}

bool Flush(std::chrono::milliseconds timeout) {
  // Holds its own reference, so g_mu is free while the transport waits, and an Init meanwhile
  // cannot destroy this hub.
  auto h = CurrentHub();
  return h ? h->Flush(timeout) : true;
}

const ContextKey kHubContextKey{"sentry.hub"};

Context ContextWithHub(Context ctx, std::shared_ptr<Hub> hub) { return WithValue(ctx, kHubContextKey, std::move(hub)); }

std::shared_ptr<Hub> HubFromContext(Context ctx) {
  const auto* h = ctx.Value<std::shared_ptr<Hub>>(kHubContextKey);
  return h ? *h : nullptr;
}

}  // namespace korvalin::sentry
