#pragma once
// Structured logger with fields, levels panic..trace, hooks and a text
// formatter (time="…" level=info msg="…" func=… file="…:N" key=value).
// Entries are values: WithField returns a new entry and never changes the
// one it is called on, so a logger can be shared across tasks.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin {

enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

std::string_view LevelName(Level l);
// Parses "panic" … "trace" (and "warning"); false when unknown.
bool ParseLevel(std::string_view s, Level* out);

struct LogField {
  std::string key;
  std::string value;
};

// One emitted line, as hooks see it.
struct LogEntry {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::vector<LogField> fields;  // sorted by key
  std::string func;
  std::string file;
  unsigned line = 0;
};

// Receives entries of the levels it asks for (e.g. a per-component file).
class LogHook {
 public:
  virtual ~LogHook() = default;
  virtual bool Wants(Level l) const { return true; }
  virtual void Fire(const LogEntry& e) = 0;
};

// Thrown by Panic-level logging; handler wrappers recover from it.
class PanicException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Format text and the caller's position.
struct LogFormat {
  template <class S>
  LogFormat(const S& s, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : text(s), loc(loc) {}
  std::string_view text;
  std::source_location loc;
};

class Logger {
 public:
  Logger() = default;

  template <class V>
  Logger WithField(std::string key, const V& value) const {
    Logger l = *this;
    l.Set(std::move(key), ToFieldString(value));
    return l;
  }
  Logger WithFields(std::vector<LogField> fields) const;
  Logger WithError(const Error& err) const { return WithField("error", err); }
  // Sorted by key.
  std::vector<LogField> Fields() const;

  bool Enabled(Level l) const;

  void Panic(LogFormat f) const { PanicImpl(f, std::string(f.text)); }
  void Fatal(LogFormat f) const { FatalImpl(f, std::string(f.text)); }
  // The text is copied only when the level is on.
  void Error(LogFormat f) const { EmitIfEnabled(Level::Error, f); }
  void Warn(LogFormat f) const { EmitIfEnabled(Level::Warn, f); }
  void Info(LogFormat f) const { EmitIfEnabled(Level::Info, f); }
  void Debug(LogFormat f) const { EmitIfEnabled(Level::Debug, f); }
  void Trace(LogFormat f) const { EmitIfEnabled(Level::Trace, f); }

  template <class... A>
  [[noreturn]] void Panicf(LogFormat f, A&&... a) const {
    PanicImpl(f, Format(f.text, a...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(LogFormat f, A&&... a) const {
    FatalImpl(f, Format(f.text, a...));
  }
  template <class... A>
  void Errorf(LogFormat f, A&&... a) const {
    if (Enabled(Level::Error)) Emit(Level::Error, f, Format(f.text, a...));
  }
  template <class... A>
  void Warnf(LogFormat f, A&&... a) const {
    if (Enabled(Level::Warn)) Emit(Level::Warn, f, Format(f.text, a...));
  }
  template <class... A>
  void Infof(LogFormat f, A&&... a) const {
    if (Enabled(Level::Info)) Emit(Level::Info, f, Format(f.text, a...));
  }
  template <class... A>
  void Debugf(LogFormat f, A&&... a) const {
    if (Enabled(Level::Debug)) Emit(Level::Debug, f, Format(f.text, a...));
  }
  template <class... A>
  void Tracef(LogFormat f, A&&... a) const {
    if (Enabled(Level::Trace)) Emit(Level::Trace, f, Format(f.text, a...));
  }

  template <class V>
  static std::string ToFieldString(const V& v) {
    if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      return fmt::format("{}", v);
    }
  }

 private:
  template <class... A>
  static std::string Format(std::string_view f, A&&... a) {
    try {
      return fmt::vformat(f, fmt::make_format_args(a...));
    } catch (const fmt::format_error&) {
      return std::string(f);
    }
  }
  void Set(std::string key, std::string value);
  void Compact();
  void Emit(Level l, const LogFormat& f, std::string msg) const;
  void EmitIfEnabled(Level l, const LogFormat& f) const {
    if (Enabled(l)) Emit(l, f, std::string(f.text));
  }
  [[noreturn]] void PanicImpl(const LogFormat& f, std::string msg) const;
  [[noreturn]] void FatalImpl(const LogFormat& f, std::string msg) const;

  // Fields as a shared list, newest first, where a key hides the same key
  // further on: deriving a logger (every request does, several times)
  // adds one node and copies no field. Lists that grow long are compacted.
  // WithFields adds its whole list as one node (batch), later entries
  // hiding earlier ones of the same key.
  struct FieldNode {
    LogField field;               // when batch is empty
    std::vector<LogField> batch;  // or these
    std::shared_ptr<const FieldNode> next;
    size_t length = 1;  // fields from this node to the end
  };
  std::shared_ptr<const FieldNode> fields_;
};

// The process-wide logger.
const Logger& Log();

void SetLogLevel(Level l);
Level GetLogLevel();
// Hooks live until RemoveLogHook; the logger does not own them.
void AddLogHook(LogHook* hook);
void RemoveLogHook(LogHook* hook);
// Where formatted lines go (standard error by default); nullptr restores it.
void SetLogOutput(std::function<void(std::string_view line)> out);
// Flushes buffered output (before exiting).
void FlushLogs();

// The text form of an entry, without the trailing line break.
std::string FormatLogEntry(const LogEntry& e);

// Plain standard-error log line with date and time ("2006/01/02 15:04:05 msg"),
// beside the structured logger.
void PlainLog(std::string_view msg);
template <class... A>
void PlainLogf(std::string_view f, A&&... a) {
  PlainLog(fmt::vformat(f, fmt::make_format_args(a...)));
}
void SetPlainLogOutput(std::function<void(std::string_view line)> out);

// The request-scoped logger travels in the context under this key.
extern const ContextKey kLoggerContextKey;
// The context's logger, or the process-wide one with "context"="missing".
Logger LoggerFromContext(Context ctx);
Context ContextWithLogger(Context ctx, Logger l);

// Closes c (nothing when absent); a failure is logged at error level with
// the message and the failure in "error" through the context's logger.
// Never changes the caller's result.
template <class Closable>
void CloseAndLogIfError(Context ctx, Closable* c, std::string_view message) {
  if (c == nullptr) return;
  if (Error err = c->Close()) {
    LoggerFromContext(ctx).WithError(err).Error(LogFormat(message));
  }
}

// Collects entries while alive; for tests.
class LogCapture : public LogHook {
 public:
  LogCapture();
  ~LogCapture() override;
  void Fire(const LogEntry& e) override;
  std::vector<LogEntry> Entries();
  // True if some entry at level l has a message containing text.
  bool Contains(Level l, std::string_view text);
  std::string Field(const LogEntry& e, std::string_view key) const;

 private:
  std::mutex mu_;
  std::vector<LogEntry> entries_;
};

}  // namespace korvalin
