#pragma once
// The sync store's per-engine texts: the engine they are for (the tables
// choose their schemas and statements by it) and the two migrations.

#include "internal/sqlutil/sql.h"

namespace korvalin::syncapi::storage::tables {

struct Texts {
  sqlutil::Engine engine;
  // The migrations, up and down.
  const char* SequencesUp;
  const char* SequencesDown;
  const char* SentColumnUp;
  const char* SentColumnDown;
};

}  // namespace korvalin::syncapi::storage::tables

namespace korvalin::syncapi::storage::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::syncapi::storage::sqlite3

namespace korvalin::syncapi::storage::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::syncapi::storage::postgres
