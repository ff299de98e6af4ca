#pragma once
// The user name and password a basic-auth protected route asks for.

#include <string>

namespace korvalin::httputil {

struct BasicAuth {
  std::string Username;  // "username"
  std::string Password;  // "password"
};

}  // namespace korvalin::httputil
