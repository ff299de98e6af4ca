/*
 * Opens shared libraries by name and caches each outcome, failures included, so a failed load is
 * not tried again.
 */
#include "internal/dynlib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string_view>

namespace korvalin::dynlib {

const Library& Open(const char* name) {
  static std::mutex mu;
  static auto* opened = new std::map<std::string_view, Library>();  // lives until exit
  std::lock_guard<std::mutex> g(mu);
  // Map elements keep their address, so references handed out earlier survive later insertions.
  auto [it, added] = opened->try_emplace(name);
  if (added) {
    it->second.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!it->second.handle) {
      const char* e = dlerror();
      it->second.error = e ? e : name;
    }
  }
  return it->second;
}

}  // namespace korvalin::dynlib
