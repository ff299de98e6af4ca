#pragma once
// A shared library opened on first use instead of being linked, for the
// heavy client libraries most processes never call (libpq, librdkafka).

#include <string>

namespace korvalin::dynlib {

struct Library {
  void* handle = nullptr;  // null when it could not be opened
  std::string error;       // why, when it could not
};

// Opens the library of that name once; later calls give the same record,
// which lives until exit as the library does. name must be a string that
// lives as long (a literal).
const Library& Open(const char* name);

}  // namespace korvalin::dynlib
