#pragma once
// The key store's SQLite statement texts, for the tables in tables/.

#include "keyserver/storage/tables/tables.h"

namespace korvalin::keyserver::storage::sqlite3 {

const tables::Texts& Texts();

}  // namespace korvalin::keyserver::storage::sqlite3
