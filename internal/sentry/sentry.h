#pragma once
// Error reporting. A Hub travels in the request context when reporting is
// switched on (it is off by default); handlers tag its scope and capture
// failures. Reports go to a Transport; no remote service client is built,
// so the default transport writes them to the log.

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/context.h"

namespace korvalin::sentry {

enum class EventLevel { Error, Warning, Info };

struct Event {
  EventLevel level = EventLevel::Error;
  std::string message;    // CaptureMessage
  std::string exception;  // CaptureException: the failure's text
  std::map<std::string, std::string> tags;
  std::map<std::string, boost::json::value> extra;
  std::chrono::system_clock::time_point time;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual void Send(const Event& e) = 0;
  // Waits until sent reports are delivered; false if the time-out passed first.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
};

// Writes each report to the log at error level.
class LogTransport : public Transport {
 public:
  void Send(const Event& e) override;
  bool Flush(std::chrono::milliseconds) override { return true; }
};

class Scope {
 public:
  void SetTag(const std::string& key, std::string value);
  void SetExtra(const std::string& key, boost::json::value value);
  std::map<std::string, std::string> Tags() const;
  std::map<std::string, boost::json::value> Extras() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, boost::json::value> extra_;
};

// One per request (a clone of the process hub), so scope changes stay with
// the request.
class Hub {
 public:
  explicit Hub(std::shared_ptr<Transport> transport, std::string dsn = "");
  // The service reports are meant for (the configured DSN). It holds the
  // service's key, so it is never logged.
  const std::string& DSN() const { return dsn_; }
  Scope& CurrentScope() { return scope_; }
  void CaptureException(const std::string& failure);
  void CaptureMessage(const std::string& message);
  bool Flush(std::chrono::milliseconds timeout);
  // A new hub on the same transport with a copy of this scope.
  std::shared_ptr<Hub> Clone() const;

 private:
  void Send(Event e);
  std::shared_ptr<Transport> transport_;
  std::string dsn_;
  Scope scope_;
};

struct Options {
  bool enabled = false;
  std::string dsn;  // handed to the hub; the log transport sends nothing there
  std::string environment;
  std::shared_ptr<Transport> transport;  // LogTransport when absent
};

// Sets up the process hub; with enabled false (the default) there is none.
void Init(const Options& opts);
// The process hub, or nullptr when reporting is off.
std::shared_ptr<Hub> CurrentHub();
// Flushes the process hub; true when off or delivered in time.
bool Flush(std::chrono::milliseconds timeout);

extern const ContextKey kHubContextKey;
Context ContextWithHub(Context ctx, std::shared_ptr<Hub> hub);
// The request's hub, or nullptr.
std::shared_ptr<Hub> HubFromContext(Context ctx);

}  // namespace korvalin::sentry
