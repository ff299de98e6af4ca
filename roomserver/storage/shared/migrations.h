#pragma once
// The room server database's schema migrations: what both engines share,
// with each engine's own steps (sqlite3/, postgres/ migrations.cpp).

#include <cstdint>
#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/migrate.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::roomserver::storage::shared {

// What differs per engine.
struct MigrationSteps {
  // Adds the memberships' "forgotten" column, and takes it away.
  std::string addForgottenUp, addForgottenDown;
  // Converts the state blocks and snapshots to the hashed layout; ends in
  // FinishStateBlocksRefactor.
  sqlutil::MigrationFunc stateBlocksRefactorUp;
  // Drop the old snapshot and block tables (with what belongs to them).
  std::string dropOldSnapshots, dropOldBlocks;
};

// Registers the migrations in the order they run, under the names stored
// databases record.
void LoadMigrations(sqlutil::Migrations& m, const MigrationSteps& steps);

// Points the events and rooms still at oldSnapshot (a NID below bound) to
// newSnapshot.
Error RepointSnapshot(Context ctx, sqlutil::Txn* tx, int64_t newSnapshot, int64_t oldSnapshot, int64_t bound);

// The state-blocks refactor's end: no event and no room may still name an
// old snapshot (a NID below boundary, other than 0); then the old tables
// go.
Error FinishStateBlocksRefactor(Context ctx, sqlutil::Txn* tx, int64_t boundary, const MigrationSteps& steps);

}  // namespace korvalin::roomserver::storage::shared
