#pragma once
// Opening the message log's store from its connection string: "file:…"
// opens SQLite, "postgres://…" or "postgresql://…" PostgreSQL.

#include <memory>
#include <string>

#include "internal/errors.h"
#include "tolvane/tolvane.h"

namespace korvalin::tolvane::storage {

Result<std::shared_ptr<tolvane::Database>> NewDatabase(const std::string& connectionString);

// The parts of a URI (RFC 3986) the opening looks at.
struct ParsedURI {
  std::string scheme;  // lower case; empty when there is none
  std::string opaque;  // after "scheme:" when no "/" follows
  std::string path;    // unescaped
};
Result<ParsedURI> ParseURI(const std::string& s);

}  // namespace korvalin::tolvane::storage
