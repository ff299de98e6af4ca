#include "tolvane/storage/storage.h"

#include <cctype>

#include "internal/sqlutil/sql.h"
#include "tolvane/storage/postgres/storage.h"
#include "tolvane/storage/sqlite3/storage.h"

namespace korvalin::tolvane::storage {

namespace {

// Whether s begins with "<scheme>:", the scheme compared without case.
bool hasScheme(const std::string& s, std::string_view scheme) {
  if (s.size() <= scheme.size() || s[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<tolvane::Database>> NewDatabase(const std::string& connectionString) {
  sqlutil::DatabaseOptions opts;
  // Configurations have named the file scheme in any case.
  opts.ConnectionString = hasScheme(connectionString, "file") ? "file:" + connectionString.substr(5) : connectionString;
  if (opts.ConnectionString.IsSQLite()) {
    // The file name is checked before anything is opened.
    KV_TRY(sqlutil::ParseFileURI(opts.ConnectionString.str()).error());
    KV_ASSIGN_OR_RETURN(auto db, sqlite3::NewDatabase(opts));
    return std::shared_ptr<tolvane::Database>(std::move(db));
  }
  if (hasScheme(connectionString, "postgres") || hasScheme(connectionString, "postgresql")) {
    KV_ASSIGN_OR_RETURN(auto db, postgres::NewDatabase(opts));
    return std::shared_ptr<tolvane::Database>(std::move(db));
  }
  return NewError("unexpected database type");
}

}  // namespace korvalin::tolvane::storage
