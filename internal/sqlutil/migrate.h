#pragma once
// Numbered schema migrations with a version table, and the stored read
// positions ("${prefix}_partition_offsets") of a store that feeds a
// message-log consumer.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "internal/consumers/partition.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil {

using MigrationFunc = std::function<Error(Txn*)>;

// One registered migration (the runner's record).
struct Migration {
  int64_t Version = 0;
  int64_t Next = -1;
  int64_t Previous = -1;
  std::string Source;
  bool Registered = true;
  MigrationFunc UpFn;
  MigrationFunc DownFn;
};

// The version table the runner keeps in every database. Each row names the
// store it was recorded for ("store"), so stores sharing one database keep
// their versions apart; rows written before that column existed carry "".
inline constexpr const char* kVersionTable = "korvalin_db_version";

class Migrations {
 public:
  // store: the name this store's versions are recorded under; not empty.
  explicit Migrations(std::string store) : store_(std::move(store)) {}

  // Registers a migration named "<version>_<description>" (the last path
  // component is read). Aborts the process when the version is taken.
  void AddNamedMigration(const std::string& name, MigrationFunc up, MigrationFunc down);
  // As AddNamedMigration, named after the calling source file.
  void AddMigration(MigrationFunc up, MigrationFunc down, std::source_location loc = std::source_location::current());

  // Applies, in ascending order, every registered migration the database
  // has not yet recorded for this store. A row from before the store
  // column counts for every store that registers its version. Stores open
  // one after another: the runner's dialect is process-wide.
  Error RunDeltas(Database* db, const DatabaseOptions& opts);

  const std::string& store() const { return store_; }
  const std::map<int64_t, Migration>& registered() const { return migrations_; }

 private:
  std::string store_;
  std::map<int64_t, Migration> migrations_;
};

inline Migrations NewMigrations(std::string store) { return Migrations(std::move(store)); }

// The number that begins the last path component of name, up to its first
// "_"; 0 when there is none.
int64_t MigrationVersionFromName(const std::string& name);

// ---------------------------------------------------------------------------
// Partition offsets

using PartitionOffset = consumers::PartitionOffset;

// "<prefix>_partition_offsets": what a component's ContinualConsumers store
// their read positions in.
class PartitionOffsetStatements final : public consumers::PartitionStorer {
 public:
  // Creates "<prefix>_partition_offsets" and prepares its statements. The
  // prefix is a constant of the calling store (it is spliced into SQL).
  Error Prepare(Database* db, std::shared_ptr<Writer> writer, const std::string& prefix);
  Result<std::vector<PartitionOffset>> PartitionOffsets(Context ctx, const std::string& topic) override;
  // Through the store's writer, in a transaction of its own.
  Error SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition, int64_t offset) override;

 private:
  Database* db_ = nullptr;
  std::shared_ptr<Writer> writer_;
  Stmt selectPartitionOffsetsStmt_;
  Stmt upsertPartitionOffsetStmt_;
};

}  // namespace korvalin::sqlutil
