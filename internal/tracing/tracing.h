#pragma once
// A small OpenTracing-style tracer. No exporter is installed: finished spans
// are kept in a bounded in-process buffer and can be written to the log.
// Span contexts travel between processes in the W3C "traceparent" header.

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"

namespace korvalin::tracing {

inline constexpr const char* kTraceParentHeader = "traceparent";

struct SpanContext {
  std::string trace_id;  // 32 hex digits
  std::string span_id;   // 16 hex digits
  bool Valid() const { return trace_id.size() == 32 && span_id.size() == 16; }
};

class Tracer;

// What the tracer keeps of a finished span.
struct FinishedSpan {
  std::string name;
  SpanContext context;
  std::string parent_span_id;  // "" for a root span
  std::map<std::string, std::string> tags;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
};

class Span {
 public:
  // An empty trace or span ID in ctx is drawn when first asked for: most
  // spans (a request's) never are.
  Span(Tracer* tracer, std::string name, SpanContext ctx, std::string parent_span_id);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const std::string& Name() const { return name_; }
  const SpanContext& Context() const;
  void SetTag(const std::string& key, std::string value);
  std::map<std::string, std::string> Tags() const;
  // Records the span with its tracer; later calls do nothing.
  void Finish();
  bool Finished() const;

 private:
  Tracer* tracer_;
  std::string name_;
  mutable std::once_flag ids_;
  mutable SpanContext ctx_;  // complete once ids_ has run
  std::string parent_;
  std::chrono::system_clock::time_point start_;
  Clock::time_point mono_start_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> tags_;
  bool finished_ = false;
};

using SpanPtr = std::shared_ptr<Span>;

class Tracer {
 public:
  explicit Tracer(size_t keep = 1024) : keep_(keep) {}

  // A root span, or a child when parent is given.
  SpanPtr StartSpan(std::string name, const SpanContext* parent = nullptr);

  // Writes the span's context into headers (any type with Set(name, value)).
  template <class Carrier>
  Error Inject(const Span& span, Carrier& headers) const {
    if (!span.Context().Valid()) return NewError("tracing: invalid span context");
    headers.Set(kTraceParentHeader, FormatTraceParent(span.Context()));
    return {};
  }
  // The span context in headers (any type with Get(name)), if there is one.
  template <class Carrier>
  std::optional<SpanContext> Extract(const Carrier& headers) const {
    return ParseTraceParent(headers.Get(kTraceParentHeader));
  }

  // The most recently finished spans (at most keep), oldest first.
  std::vector<FinishedSpan> Finished() const;
  // Writes each finished span to the log at trace level.
  void SetLogSpans(bool on);
  // How many finished spans Finished() can return from now on (0: none kept).
  void SetKeep(size_t n) { keep_.store(n, std::memory_order_relaxed); }

  static std::string FormatTraceParent(const SpanContext& c);
  static std::optional<SpanContext> ParseTraceParent(std::string_view text);

 private:
  friend class Span;
  // Whether a finished span goes anywhere: kept or logged.
  bool Records() const {
    return keep_.load(std::memory_order_relaxed) > 0 || log_spans_.load(std::memory_order_relaxed);
  }
  void Record(FinishedSpan s, Clock::time_point finished);

  // Spans are kept per shard, each thread recording into one of its own,
  // so that request threads do not queue on one lock; Finished merges them
  // by the time they finished.
  struct Shard {
    mutable std::mutex mu;
    std::deque<std::pair<Clock::time_point, FinishedSpan>> spans;  // guarded by mu
  };
  static constexpr size_t kShards = 8;

  std::atomic<size_t> keep_;
  std::array<Shard, kShards> shards_;
  std::atomic<bool> log_spans_{false};
};

// The process-wide tracer.
Tracer& GlobalTracer();

// The span that a request or task is working under.
extern const ContextKey kSpanContextKey;
Context ContextWithSpan(Context ctx, SpanPtr span);
SpanPtr SpanFromContext(Context ctx);

}  // namespace korvalin::tracing
