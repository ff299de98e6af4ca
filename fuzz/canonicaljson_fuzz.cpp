// Canonical JSON: any bytes. Encoding is idempotent, and what strict mode
// accepts lax mode writes the same way.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hollowmere/canonicaljson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = hollowmere::CanonicalJSON(text);
  auto lax = hollowmere::CanonicalJSONLax(text);
  if (strict.ok()) {
    if (!lax.ok() || *lax != *strict) __builtin_trap();
    auto twice = hollowmere::CanonicalJSON(*strict);
    if (!twice.ok() || *twice != *strict) __builtin_trap();
  }
  if (lax.ok()) {
    auto twice = hollowmere::CanonicalJSONLax(*lax);
    if (!twice.ok() || *twice != *lax) __builtin_trap();
  }
  return 0;
}
