/*
 * Turns a started span into a FinishedSpan record and passes it to the tracer, which keeps it in a
 * per-thread shard, logs it, or both. StartSpan links a child to its parent's trace, and the IDs
 * still missing are drawn when Context is first called, at the latest by Finish if the span is
 * recorded. Finished merges the shards back into one list in time order. The rest converts span
 * contexts to and from the traceparent text and carries spans in a Context.
 */
#include "internal/tracing/tracing.h"

#include "internal/idgen.h"
#include "internal/log.h"

namespace korvalin::tracing {

namespace {
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
bool AllZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }
}  // namespace

// The span holds a bare pointer to its tracer, so the tracer must outlive the call to Finish. Two
// start times are taken: start_ is reported, mono_start_ is what the duration is measured from.
Span::Span(Tracer* tracer, std::string name, SpanContext ctx, std::string parent_span_id)
    : tracer_(tracer),
      name_(std::move(name)),
      ctx_(std::move(ctx)),
      parent_(std::move(parent_span_id)),
      start_(std::chrono::system_clock::now()),
      mono_start_(Clock::now()) {}

// Threads that ask at the same time wait in call_once until the IDs are set. It must not take mu_,
// because Finish calls it while holding that lock.
const SpanContext& Span::Context() const {
  std::call_once(ids_, [this] {
    // A child already has its parent's trace ID, so just its span ID is drawn; a root draws both.
    if (ctx_.trace_id.empty()) ctx_.trace_id = ids::RandomHex(16);
    if (ctx_.span_id.empty()) ctx_.span_id = ids::RandomHex(8);
  });
  return ctx_;
}

void Span::SetTag(const std::string& key, std::string value) {
  std::lock_guard<std::mutex> g(mu_);
  tags_[key] = std::move(value);
}

std::map<std::string, std::string> Span::Tags() const {
  std::lock_guard<std::mutex> g(mu_);
  return tags_;
}

bool Span::Finished() const {
  std::lock_guard<std::mutex> g(mu_);
  return finished_;
}

void Span::Finish() {
  FinishedSpan f;
  Clock::time_point end;
  // A tracer that keeps and logs nothing (the process's) gets no copy.
  const bool record = tracer_ && tracer_->Records();
  {
    std::lock_guard<std::mutex> g(mu_);
    if (finished_) return;
    // Set even when nothing is recorded, so that Finished() is right and a second Finish stops
    // above.
    finished_ = true;
    if (!record) return;
    f.name = name_;
    f.context = Context();
    f.parent_span_id = parent_;
    f.tags = tags_;
    f.start = start_;
    end = Clock::now();
    f.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(end - mono_start_);
  }
  // Called after mu_ is released, so storing and logging do not hold up Tags or SetTag.
  tracer_->Record(std::move(f), end);
}

SpanPtr Tracer::StartSpan(std::string name, const SpanContext* parent) {
  SpanContext ctx;
  std::string parent_id;
  // A parent whose IDs have the wrong length is ignored and the span becomes a root.
  if (parent && parent->Valid()) {
    ctx.trace_id = parent->trace_id;
    parent_id = parent->span_id;
  }
  return std::make_shared<Span>(this, std::move(name), std::move(ctx), std::move(parent_id));
}

void Tracer::Record(FinishedSpan s, Clock::time_point finished) {
  static std::atomic<size_t> threads{0};
  // Threads are numbered as they first record, for all tracers together: the ninth gets 8 % 8 = 0
  // and shares shard 0 with the first.
  thread_local const size_t mine = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
  const bool log = log_spans_.load(std::memory_order_relaxed);
  if (const size_t keep = keep_.load(std::memory_order_relaxed); keep > 0) {
    // Each shard may hold the full keep, since one thread may have finished all of the newest
    // spans; Finished cuts the total down.
    Shard& sh = shards_[mine];
    std::lock_guard<std::mutex> g(sh.mu);
    while (sh.spans.size() >= keep) sh.spans.pop_front();
    // The log part below still reads s, so it is moved from only when logging is off.
    sh.spans.emplace_back(finished, log ? s : std::move(s));
  }
  if (log) {
    Logger l = Log()
                   .WithField("span", s.name)
                   .WithField("trace_id", s.context.trace_id)
                   .WithField("span_id", s.context.span_id)
                   .WithField("duration", fmt::format("{}ns", s.duration.count()));
    for (const auto& [k, v] : s.tags) l = l.WithField("tag." + k, v);
    l.Trace("Span finished");
  }
}

std::vector<FinishedSpan> Tracer::Finished() const {
  std::vector<std::pair<Clock::time_point, FinishedSpan>> all;
  for (const Shard& sh : shards_) {
    std::lock_guard<std::mutex> g(sh.mu);
    all.insert(all.end(), sh.spans.begin(), sh.spans.end());
  }
  // The shards were appended one after another, so their times interleave; equal times stay in
  // shard order.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t keep = keep_.load(std::memory_order_relaxed);
  // With four spans and keep 3, from is 1 and the oldest is left out.
  size_t from = all.size() > keep ? all.size() - keep : 0;
  std::vector<FinishedSpan> out;
  out.reserve(all.size() - from);
  for (size_t i = from; i < all.size(); ++i) out.push_back(std::move(all[i].second));
  return out;
}

void Tracer::SetLogSpans(bool on) { log_spans_.store(on); }

std::string Tracer::FormatTraceParent(const SpanContext& c) { return "00-" + c.trace_id + "-" + c.span_id + "-01"; }

// The fields add up to 2+1+32+1+16+1+2 = 55 characters, with dashes at 2, 35 and 52. The size is
// tested first, so the indexing after it stays in range.
std::optional<SpanContext> Tracer::ParseTraceParent(std::string_view t) {
  // version "-" trace-id "-" parent-id "-" flags
  if (t.size() != 55 || t[2] != '-' || t[35] != '-' || t[52] != '-') return std::nullopt;
  SpanContext c{std::string(t.substr(3, 32)), std::string(t.substr(36, 16))};
  // Any two-digit version but ff is accepted. Upper-case digits and all-zero IDs are refused.
  if (!IsLowerHex(t.substr(0, 2)) || t.substr(0, 2) == "ff" || !IsLowerHex(c.trace_id) || !IsLowerHex(c.span_id) ||
      !IsLowerHex(t.substr(53, 2)) || AllZero(c.trace_id) || AllZero(c.span_id)) {
    return std::nullopt;
  }
  return c;
}

// Made on first use and never deleted, so spans that finish during static destruction still have a
// tracer.
Tracer& GlobalTracer() {
  // Spans go to the log when tracing is on; none is kept in memory unless
  // a test asks (SetKeep), as nothing in the process reads them back.
  static auto* t = new Tracer(0);
  return *t;
}

const ContextKey kSpanContextKey{"tracing.span"};

Context ContextWithSpan(Context ctx, SpanPtr span) { return WithValue(ctx, kSpanContextKey, std::move(span)); }

// Gives null when the context carries no span.
SpanPtr SpanFromContext(Context ctx) {
  const SpanPtr* s = ctx.Value<SpanPtr>(kSpanContextKey);
  return s ? *s : nullptr;
}

}  // namespace korvalin::tracing
