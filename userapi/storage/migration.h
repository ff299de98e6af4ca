#pragma once
// The account and device stores' migration steps: each engine gives only
// its statements.

#include <initializer_list>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::userapi::storage {

// Runs the statements of one migration step in its transaction, in order;
// the first failure is returned as "failed to execute <step>: <error>".
inline Error ExecMigrationStep(sqlutil::Txn* txn, const char* step, std::initializer_list<const char*> statements) {
  for (const char* sql : statements) {
    auto r = txn->Exec(Context::Background(), sql);
    if (!r.ok()) return Errorf("failed to execute {}: {}", step, r.error());
  }
  return {};
}

}  // namespace korvalin::userapi::storage
