#pragma once
// Go's print forms (%q, %v of slices and maps), for error and log texts that
// keep the wording other servers and tools know.

#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvalin {

// Go's %q of a string: double-quoted with Go escapes.
std::string GoQuote(std::string_view s);
// Go's %v of a byte slice: "[97 98]", "[]".
std::string GoBytes(std::string_view bytes);
// Go's %v of a string slice: "[a b]".
std::string GoStrings(const std::vector<std::string>& items);
// Go's %v (and %+v) of a map of strings or numbers: "map[a:1 b:2]", keys in
// order as Go prints them.
template <class K, class V, class C, class A>
std::string GoMap(const std::map<K, V, C, A>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += fmt::format("{}:{}", k, v);
  }
  out.push_back(']');
  return out;
}

}  // namespace korvalin
