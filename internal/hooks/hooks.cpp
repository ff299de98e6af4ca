/*
 * Keeps a process-wide table of callbacks by kind behind an atomic on/off switch. Attach appends
 * under the mutex, and Run copies the list under it and then calls the copies.
 */
#include "internal/hooks/hooks.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace korvalin::hooks {

namespace {
std::atomic<bool> enabled{false};
std::mutex hookMu;
std::map<std::string, std::vector<Callback>>& hookMap() {
  // Allocated once and not destroyed, so it stays usable during process exit.
  static auto* m = new std::map<std::string, std::vector<Callback>>();
  return *m;
}
}  // namespace

void Enable() { enabled.store(true); }
bool Enabled() { return enabled.load(); }

void Attach(const std::string& kind, Callback cb) {
  if (!enabled.load()) return;
  std::lock_guard<std::mutex> g(hookMu);
  hookMap()[kind].push_back(std::move(cb));
}

void Run(const std::string& kind, const std::any& value) {
  if (!enabled.load()) return;
  std::vector<Callback> cbs;
  {
    std::lock_guard<std::mutex> g(hookMu);
    auto it = hookMap().find(kind);
    if (it == hookMap().end()) return;
    cbs = it->second;
  }
  // Called without hookMu, so a callback may itself call Attach; the addition is seen from the
  // next Run.
  for (const auto& cb : cbs) cb(value);
}

}  // namespace korvalin::hooks
