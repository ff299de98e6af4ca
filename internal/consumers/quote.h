#pragma once
// Go-style double-quoted text ("%q") for names in log lines and errors.

#include <string>
#include <string_view>

#include "internal/goformat.h"

namespace korvalin::consumers {

inline std::string Quote(std::string_view s) { return GoQuote(s); }

}  // namespace korvalin::consumers
