/*
 * Turns log calls into one text line each and passes them first to registered hooks, then to a
 * replaceable output function or standard error. A logger carries an immutable linked list of
 * fields; deriving a logger adds a node, and the list is flattened only when an entry is emitted.
 * Emit filters by level and builds the entry, and Write formats and delivers it. The level, hooks
 * and outputs are process-wide and shared by all loggers. Delivery copies hooks and output under a
 * lock and calls them after releasing it, so they may log or change the registration themselves.
 */
#include "internal/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace korvalin {

namespace {

// A registered hook. Entries are fired under the slot's lock, so removing a
// hook waits for a Fire already running on another thread and none starts
// after it; recursive, because a hook may itself log.
struct HookSlot {
  std::recursive_mutex mu;
  // Null once the hook is removed; read and cleared under mu after registration.
  LogHook* hook;
};

// mu guards hooks, out and plain_out. The level is atomic instead, so a disabled log call costs
// one load and no lock.
struct LogState {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::shared_mutex mu;
  std::vector<std::shared_ptr<HookSlot>> hooks;
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> plain_out;
  std::shared_ptr<spdlog::logger> sink;
};

LogState& State() {
  // Allocated once and not freed here, so code that logs during static destruction still finds it.
  static auto* s = [] {
    auto* st = new LogState();
    st->sink = std::make_shared<spdlog::logger>("korvalin", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    st->sink->set_pattern("%v");
    // Write sends every line at info after Emit has filtered it, so this logger must not filter
    // again.
    st->sink->set_level(spdlog::level::trace);
    return st;
  }();
  return *s;
}

bool NeedsQuoting(std::string_view v) {
  // An empty value is written as "" so that the key is not left with nothing after its equals
  // sign.
  if (v.empty()) return true;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  // Unsigned, so bytes from 0x80 up don't count as control characters: UTF-8 text passes through
  // unchanged, while byte 0x1b becomes \x1b.
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append(fmt::format("\\x{:02x}", c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string ShortFunc(const char* fn) {
  // "void korvalin::Foo::Bar(int)" -> "korvalin::Foo::Bar"
  std::string_view s(fn);
  // The parameter list goes first; otherwise a space inside it would be taken for the one before
  // the name.
  auto paren = s.find('(');
  if (paren != std::string_view::npos) s = s.substr(0, paren);
  auto space = s.rfind(' ');
  if (space != std::string_view::npos) s = s.substr(space + 1);
  return std::string(s);
}

std::string ShortFile(const char* file) {
  std::string_view s(file);
  // Keep the path from the project root: the last two components.
  auto last = s.rfind('/');
  // With the only slash at index 0, last - 1 would wrap round to the largest value.
  // "/src/internal/log.cpp" gives "internal/log.cpp"; a path with fewer than two slashes is kept
  // whole.
  if (last != std::string_view::npos && last > 0) {
    auto prev = s.rfind('/', last - 1);
    if (prev != std::string_view::npos) s = s.substr(prev + 1);
  }
  return std::string(s);
}

void Write(const LogEntry& e) {
  auto& st = State();
  std::string line = FormatLogEntry(e);
  std::vector<std::shared_ptr<HookSlot>> hooks;
  std::function<void(std::string_view)> out;
  {
    std::shared_lock<std::shared_mutex> g(st.mu);
    hooks = st.hooks;
    out = st.out;
  }
  for (const auto& slot : hooks) {
    std::lock_guard<std::recursive_mutex> g(slot->mu);
    // The null check catches a hook removed after the list was copied above.
    if (slot->hook != nullptr && slot->hook->Wants(e.level)) slot->hook->Fire(e);
  }
  if (out) {
    out(line);
  } else {
    st.sink->info(line);
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  // Reached only by a number cast to Level that matches no enumerator.
  return "unknown";
}

// The match is exact and case-sensitive; on failure *out is left as it was.
bool ParseLevel(std::string_view s, Level* out) {
  static const std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::Panic},  {"fatal", Level::Fatal}, {"error", Level::Error}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (auto& [n, l] : kNames) {
    if (n == s) {
      *out = l;
      return true;
    }
  }
  return false;
}

std::string FormatLogEntry(const LogEntry& e) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(e.time);
  // The part of a second left after truncation, padded to nine digits below: 1.5 s after the epoch
  // gives ns = 500000000, and 5 ns prints as .000000005.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = fmt::format("time=\"{}.{:09d}Z\" level={} msg=", buf, ns, LevelName(e.level));
  AppendValue(out, e.message);
  if (!e.func.empty()) {
    out.append(" func=");
    AppendValue(out, e.func);
    out.append(" file=");
    // The colon is outside the unquoted set, so this value comes out in quotes.
    AppendValue(out, fmt::format("{}:{}", e.file, e.line));
  }
  for (const auto& f : e.fields) {
    out.push_back(' ');
    // Keys are written as they are; only values get quoted or escaped.
    out.append(f.key);
    out.push_back('=');
    AppendValue(out, f.value);
  }
  return out;
}

// Walks from newest to oldest and inserts each key at its sorted place unless it is already there.
// After a=1 and then a=2, the walk meets a=2 first and skips a=1.
std::vector<LogField> Logger::Fields() const {
  std::vector<LogField> out;
  auto add = [&out](const LogField& f) {
    auto it = std::lower_bound(out.begin(), out.end(), f.key,
                               [](const LogField& o, const std::string& k) { return o.key < k; });
    if (it == out.end() || it->key != f.key) out.insert(it, f);  // the newest value wins
  };
  for (const FieldNode* n = fields_.get(); n; n = n->next.get()) {
    if (n->batch.empty()) {
      add(n->field);
    } else {
      // Backwards, because a later entry in a batch hides an earlier one with the same key.
      for (auto f = n->batch.rbegin(); f != n->batch.rend(); ++f) add(*f);
    }
  }
  return out;
}

void Logger::Compact() {
  // Bounded however often one key is set again on a derived logger.
  constexpr size_t kCompactAt = 64;
  // length also counts hidden duplicates. A key set 64 times reaches the limit and collapses to a
  // one-field batch of length 1; loggers sharing the old nodes are unaffected.
  if (!fields_ || fields_->length < kCompactAt) return;
  std::vector<LogField> all = Fields();
  const size_t length = all.size();
  fields_ =
      all.empty() ? nullptr : std::make_shared<const FieldNode>(FieldNode{LogField{}, std::move(all), nullptr, length});
}

// Changes this logger in place, so WithField and WithFields call it on a copy. Compact must run
// before the length is read, since it may replace the list.
void Logger::Set(std::string key, std::string value) {
  Compact();
  size_t length = fields_ ? fields_->length + 1 : 1;
  fields_ =
      std::make_shared<const FieldNode>(FieldNode{LogField{std::move(key), std::move(value)}, {}, fields_, length});
}

Logger Logger::WithFields(std::vector<LogField> fields) const {
  Logger l = *this;
  // A node with an empty batch is read as a single field, so an empty list must not become a node.
  if (fields.empty()) return l;
  if (fields.size() == 1) {
    l.Set(std::move(fields[0].key), std::move(fields[0].value));
    return l;
  }
  l.Compact();
  const size_t length = (l.fields_ ? l.fields_->length : 0) + fields.size();
  l.fields_ = std::make_shared<const FieldNode>(FieldNode{LogField{}, std::move(fields), l.fields_, length});
  return l;
}

// Lower numbers are more severe: at Info (4), levels 0 to 4 pass, while Debug (5) and Trace (6) do
// not.
bool Logger::Enabled(Level l) const { return static_cast<int>(l) <= State().level.load(); }

void Logger::Emit(Level l, const LogFormat& f, std::string msg) const {
  // Needed although many callers check first: PanicImpl and FatalImpl come here directly. They
  // still throw or exit when their level is off.
  if (!Enabled(l)) return;
  LogEntry e;
  e.time = std::chrono::system_clock::now();
  e.level = l;
  e.message = std::move(msg);
  e.fields = Fields();
  e.func = ShortFunc(f.loc.function_name());
  e.file = ShortFile(f.loc.file_name());
  e.line = f.loc.line();
  Write(e);
}

void Logger::PanicImpl(const LogFormat& f, std::string msg) const {
  // msg is copied here because the exception below needs it too.
  Emit(Level::Panic, f, msg);
  throw PanicException(msg);
}

void Logger::FatalImpl(const LogFormat& f, std::string msg) const {
  Emit(Level::Fatal, f, std::move(msg));
  FlushLogs();
  std::fflush(nullptr);
  // _Exit runs no destructors or atexit handlers, hence the explicit flushes before it.
  std::_Exit(1);
}

const Logger& Log() {
  static const Logger root;
  return root;
}

void SetLogLevel(Level l) { State().level.store(static_cast<int>(l)); }
Level GetLogLevel() { return static_cast<Level>(State().level.load()); }

// Each call makes its own slot, so a hook added twice fires twice per entry; RemoveLogHook drops
// both.
void AddLogHook(LogHook* hook) {
  auto& st = State();
  auto slot = std::make_shared<HookSlot>();
  slot->hook = hook;
  std::unique_lock<std::shared_mutex> g(st.mu);
  st.hooks.push_back(std::move(slot));
}

// On return no other thread is inside the hook, so its owner may destroy it. The caller must not
// hold a lock that Fire needs, or the two wait for each other. Called from within the hook's own
// Fire, it returns while that Fire is still on the stack.
void RemoveLogHook(LogHook* hook) {
  auto& st = State();
  std::vector<std::shared_ptr<HookSlot>> removed;
  {
    std::unique_lock<std::shared_mutex> g(st.mu);
    auto it = std::stable_partition(st.hooks.begin(), st.hooks.end(),
                                    [hook](const std::shared_ptr<HookSlot>& s) { return s->hook != hook; });
    removed.assign(it, st.hooks.end());
    st.hooks.erase(it, st.hooks.end());
  }
  // A Write that copied the slot before the erase may be firing it now.
  for (const auto& slot : removed) {
    // Taken after st.mu is released: a running hook may itself need st.mu, for example to log, and
    // would otherwise deadlock with this wait.
    std::lock_guard<std::recursive_mutex> g(slot->mu);
    slot->hook = nullptr;
  }
}

// Unlike hook removal, this does not wait: a Write that copied the old function may still call it
// after the return, so whatever it captures must outlive such calls. Several threads may also call
// the function at once.
void SetLogOutput(std::function<void(std::string_view)> out) {
  auto& st = State();
  std::unique_lock<std::shared_mutex> g(st.mu);
  st.out = std::move(out);
}

// Flushes the default logger only; a function set through SetLogOutput has to flush for itself.
void FlushLogs() { State().sink->flush(); }

// Bypasses levels and hooks, and stamps local time where structured entries use UTC. A replacement
// output gets the line without its line break.
void PlainLog(std::string_view msg) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}", buf, msg);
  auto& st = State();
  std::function<void(std::string_view)> out;
  {
    std::shared_lock<std::shared_mutex> g(st.mu);
    out = st.plain_out;
  }
  if (out) {
    out(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void SetPlainLogOutput(std::function<void(std::string_view)> out) {
  auto& st = State();
  std::unique_lock<std::shared_mutex> g(st.mu);
  st.plain_out = std::move(out);
}

const ContextKey kLoggerContextKey{"logger"};

Logger LoggerFromContext(Context ctx) {
  // The returned copy shares the stored logger's field list, so fields added to it do not show up
  // in the context.
  if (const Logger* l = ctx.Value<Logger>(kLoggerContextKey)) return *l;
  return Log().WithField("context", "missing");
}

Context ContextWithLogger(Context ctx, Logger l) { return WithValue(ctx, kLoggerContextKey, std::move(l)); }

LogCapture::LogCapture() { AddLogHook(this); }
// Waits for a Fire on another thread to finish before mu_ and entries_ are destroyed.
LogCapture::~LogCapture() { RemoveLogHook(this); }

// Sees only entries that pass the process-wide level, so capturing Debug needs SetLogLevel first.
// mu_ keeps readers apart from threads that are logging.
void LogCapture::Fire(const LogEntry& e) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back(e);
}

std::vector<LogEntry> LogCapture::Entries() {
  std::lock_guard<std::mutex> g(mu_);
  return entries_;
}

bool LogCapture::Contains(Level l, std::string_view text) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& e : entries_) {
    if (e.level == l && e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// An absent key and an empty value both give an empty string.
std::string LogCapture::Field(const LogEntry& e, std::string_view key) const {
  for (const auto& f : e.fields) {
    if (f.key == key) return f.value;
  }
  return {};
}

}  // namespace korvalin
