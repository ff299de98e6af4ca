#pragma once
// The release of this build.

#include <string_view>

namespace korvalin {

// major.minor.patch
inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace korvalin
