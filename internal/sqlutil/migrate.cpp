/*
 * Brings a store's tables up to date from registered migrations, and keeps partition offsets per
 * topic in a prefixed table. Migrations gathers functions by the version in their file names;
 * RunDeltas reads the version table, picks the versions not yet applied for its store and runs
 * them in ascending order in one transaction, each under a savepoint. Rows in the version table
 * carry the store's name, so several stores can share one database. The offsets half stands apart:
 * its Prepare must create the table and statements before offsets are read or set, and updates go
 * through the Writer.
 */
#include "internal/sqlutil/migrate.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <set>

#include "internal/log.h"
#include "internal/sqlutil/driver.h"

namespace korvalin::sqlutil {

namespace {

// The runner's dialect, chosen anew by each RunDeltas.
enum class Dialect { SQLite3, Postgres };
std::atomic<Dialect> g_dialect{Dialect::SQLite3};

// Allocated and never freed, so it stays valid while other statics are destroyed at exit.
const Error& ErrNoNextVersion = *new Error(NewError("no next version found"));

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<int64_t> VersionOf(const std::string& name) {
  int64_t v = MigrationVersionFromName(name);
  if (v <= 0) return Errorf("no version found in migration name {}", detail::GoQuote(name));
  return v;
}

std::string CreateVersionTable(Dialect d) {
  if (d == Dialect::SQLite3) {
    return fmt::format(
        "CREATE TABLE {} (\n"
        "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "                version_id INTEGER NOT NULL,\n"
        "                is_applied INTEGER NOT NULL,\n"
        "                tstamp TIMESTAMP DEFAULT (datetime('now')),\n"
        "                store TEXT NOT NULL DEFAULT ''\n"
        "            );",
        kVersionTable);
  }
  return fmt::format(
      "CREATE TABLE {} (\n"
      "                id serial NOT NULL,\n"
      "                version_id bigint NOT NULL,\n"
      "                is_applied boolean NOT NULL,\n"
      "                tstamp timestamp NULL default now(),\n"
      "                store TEXT NOT NULL DEFAULT '',\n"
      "                PRIMARY KEY(id)\n"
      "            );",
      kVersionTable);
}

// A version table from before per-store records: its rows stay, as rows of
// no particular store ("").
std::string AddStoreColumn() {
  return fmt::format("ALTER TABLE {} ADD COLUMN store TEXT NOT NULL DEFAULT ''", kVersionTable);
}

std::string InsertVersion(Dialect d) {
  return d == Dialect::SQLite3
             ? fmt::format("INSERT INTO {} (store, version_id, is_applied) VALUES (?, ?, ?);", kVersionTable)
             : fmt::format("INSERT INTO {} (store, version_id, is_applied) VALUES ($1, $2, $3);", kVersionTable);
}

// Newest first: ReadStoreVersions lets the first row it meets for a version decide.
std::string SelectVersions() {
  return fmt::format("SELECT store, version_id, is_applied FROM {} ORDER BY id DESC", kVersionTable);
}

std::string SelectUnnamedVersions() {
  return fmt::format("SELECT version_id, is_applied from {} ORDER BY id DESC", kVersionTable);
}

enum class TableForm { Missing, WithoutStore, Current };

// What the version table says about one store.
struct StoreVersions {
  TableForm form = TableForm::Missing;
  bool anyRows = false;  // of any store
  bool ownRows = false;  // recorded under this store's name
  std::set<int64_t> applied;
};

// Reads the version table for store. For each version the newest row
// decides, so one rolled back counts as not applied; the store's own rows
// come first, unnamed ones count where it has none for that version, and
// other stores' rows do not count. Versions are taken one by one: one
// below the store's newest applied version is not applied on that ground.
Result<StoreVersions> ReadStoreVersions(Database* db, const std::string& store) {
  StoreVersions out;
  struct Row {
    std::string store;
    int64_t version = 0;
    bool applied = false;
  };
  std::vector<Row> rows;
  const Context ctx = Context::Background();
  // The table's form is found by trying: a query that names store fails where the column or the
  // table is missing. It runs outside a transaction, since on PostgreSQL a failed statement would
  // abort the one it is in.
  if (auto current = db->Query(ctx, SelectVersions()); current.ok()) {
    out.form = TableForm::Current;
    while (current->Next()) {
      Row r;
      KV_TRY(current->Scan(r.store, r.version, r.applied));
      rows.push_back(std::move(r));
    }
    KV_TRY(current->Err());
  } else if (auto unnamed = db->Query(ctx, SelectUnnamedVersions()); unnamed.ok()) {
    out.form = TableForm::WithoutStore;
    while (unnamed->Next()) {
      Row r;
      KV_TRY(unnamed->Scan(r.version, r.applied));
      rows.push_back(std::move(r));
    }
    KV_TRY(unnamed->Err());
  } else {
    return out;  // no version table yet
  }
  out.anyRows = !rows.empty();
  std::set<int64_t> ownSeen, ownApplied, unnamedSeen, unnamedApplied;
  for (const Row& r : rows) {
    if (r.store == store) {
      out.ownRows = true;
      // insert().second is true only for the first, and so newest, row of a version. Rows (5,
      // false), (5, true) in that order leave 5 not applied.
      if (ownSeen.insert(r.version).second && r.applied) ownApplied.insert(r.version);
    } else if (r.store.empty()) {
      if (unnamedSeen.insert(r.version).second && r.applied) unnamedApplied.insert(r.version);
    }
  }
  out.applied = std::move(ownApplied);
  for (int64_t v : unnamedApplied) {
    // A version the store rolled back under its own name stays out, even if an unnamed row has it
    // as applied.
    if (!ownSeen.contains(v)) out.applied.insert(v);
  }
  return out;
}

// Runs one migration inside txn under a savepoint, so that a failing one
// leaves the migrations before it to be committed.
Error RunMigration(Txn* txn, Dialect d, const std::string& store, const Migration& m) {
  const Context ctx = Context::Background();
  KV_TRY(txn->Exec(ctx, "SAVEPOINT korvalin_migration").error());
  // A migration without an up function is only recorded. The version row is written under the same
  // savepoint, so a change and its record are kept or undone together.
  Error err = m.UpFn ? m.UpFn(txn) : Error();
  if (!err) err = txn->Exec(ctx, InsertVersion(d), store, m.Version, true).error();
  if (err) {
    // On PostgreSQL a failed statement blocks later ones until this rollback; without it the
    // commit could not keep the earlier migrations. The savepoint itself stays open and ends with
    // the transaction.
    if (Error undo = txn->Exec(ctx, "ROLLBACK TO SAVEPOINT korvalin_migration").error()) {
      return Errorf("ERROR {}: failed to run migration: {} (and to roll it back: {})", BaseName(m.Source), err, undo);
    }
    return Errorf("ERROR {}: failed to run migration: {}", BaseName(m.Source), err);
  }
  return txn->Exec(ctx, "RELEASE SAVEPOINT korvalin_migration").error();
}

}  // namespace

// "a/0042_add.cpp" gives 42. The result is 0 when the base name has no underscore or starts with
// one, or when the part before it is not wholly a positive int64: from_chars stops at the "a" of
// "42a_add" without an error, so the end pointer is checked too.
int64_t MigrationVersionFromName(const std::string& name) {
  std::string base = BaseName(name);
  size_t idx = base.find('_');
  if (idx == std::string::npos || idx == 0) return 0;
  int64_t v = 0;
  auto r = std::from_chars(base.data(), base.data() + idx, v);
  if (r.ec != std::errc() || r.ptr != base.data() + idx || v <= 0) return 0;
  return v;
}

// A name with no version is stored under 0 and refused later, by RunDeltas. A second such name
// collides here like any other duplicate.
void Migrations::AddNamedMigration(const std::string& name, MigrationFunc up, MigrationFunc down) {
  int64_t v = MigrationVersionFromName(name);
  auto it = migrations_.find(v);
  if (it != migrations_.end()) {
    Log().Fatalf("failed to add migration {}: version conflicts with {}", detail::GoQuote(name),
                 detail::GoQuote(it->second.Source));
  }
  Migration m;
  m.Version = v;
  m.Source = name;
  m.Registered = true;
  m.UpFn = std::move(up);
  m.DownFn = std::move(down);
  migrations_.emplace(v, std::move(m));
}

void Migrations::AddMigration(MigrationFunc up, MigrationFunc down, std::source_location loc) {
  // The version comes from the source file's name, so changing the number in that name makes it a
  // different migration.
  AddNamedMigration(loc.file_name(), std::move(up), std::move(down));
}

Error Migrations::RunDeltas(Database* db, const DatabaseOptions& opts) {
  std::vector<Migration> collected;
  for (const auto& [_, m] : migrations_) {
    auto v = VersionOf(m.Source);
    if (!v.ok()) return Errorf("RunDeltas: Failed to collect migrations: {}", v.error());
    Migration c = m;
    c.Version = *v;
    collected.push_back(std::move(c));
  }
  std::sort(collected.begin(), collected.end(),
            [](const Migration& a, const Migration& b) { return a.Version < b.Version; });
  for (size_t i = 0; i < collected.size(); ++i) {
    // With versions 2, 5 and 9, version 5 gets Previous 2 and Next 9; -1 marks either end.
    collected[i].Previous = i > 0 ? collected[i - 1].Version : -1;
    collected[i].Next = i + 1 < collected.size() ? collected[i + 1].Version : -1;
  }

  const Dialect d = opts.ConnectionString.IsSQLite() ? Dialect::SQLite3 : Dialect::Postgres;
  g_dialect.store(d);

  if (store_.empty()) return NewError("RunDeltas: the store has no name");
  auto versions = ReadStoreVersions(db, store_);
  if (!versions.ok()) return Errorf("RunDeltas: Failed to EnsureDBVersion: {}", versions.error());
  // An emptied table, or one where every row of this store was rolled
  // back, gives no starting point.
  if ((versions->form != TableForm::Missing && !versions->anyRows) ||
      (versions->ownRows && versions->applied.empty())) {
    return Errorf("RunDeltas: Failed to EnsureDBVersion: {}", ErrNoNextVersion);
  }
  // Holds pointers into collected, which must not change from here on. Applied versions {0, 3}
  // with migrations 2, 3 and 4 leave 2 and 4 to run.
  std::vector<const Migration*> pending;
  for (const auto& m : collected) {
    if (!versions->applied.contains(m.Version)) pending.push_back(&m);
  }
  // True until the store has a row under its own name. The version 0 row written then counts as
  // applied, so a store whose very first migration fails still has a starting point next time.
  const bool firstRun = !versions->ownRows;
  if (versions->form == TableForm::Current && !firstRun && pending.empty()) return {};

  // One transaction for the version table and every pending migration: a
  // store opens with one commit however many steps it has.
  const Context ctx = Context::Background();
  auto txn = db->Begin(ctx);
  if (!txn.ok()) return Errorf("RunDeltas: Failed to EnsureDBVersion: {}", txn.error());
  Error ensured;
  if (versions->form == TableForm::Missing) ensured = (*txn)->Exec(ctx, CreateVersionTable(d)).error();
  if (versions->form == TableForm::WithoutStore) ensured = (*txn)->Exec(ctx, AddStoreColumn()).error();
  // The store's first row in this database: version 0, where it starts.
  if (!ensured && firstRun) ensured = (*txn)->Exec(ctx, InsertVersion(d), store_, int64_t{0}, true).error();
  // Returning drops the Txn, whose destructor rolls back the new table or column.
  if (ensured) return Errorf("RunDeltas: Failed to EnsureDBVersion: {}", ensured);
  std::vector<const Migration*> ran;
  Error failed;
  for (const Migration* m : pending) {
    failed = RunMigration(txn->get(), d, store_, *m);
    if (failed) break;
    ran.push_back(m);
  }
  // Commits after a failed migration too: that step was undone to its savepoint, and those before
  // it stay and need not run again.
  if (Error err = (*txn)->Commit()) {
    return Errorf("RunDeltas: Failed run migration: {}", failed ? failed : err);
  }
  // Logged only once the commit has held, so OK is not printed for a step that was lost.
  for (const Migration* m : ran) PlainLogf("OK    {}", BaseName(m->Source));
  if (failed) return Errorf("RunDeltas: Failed run migration: {}", failed);
  return {};
}

// ---------------------------------------------------------------------------
// Partition offsets

namespace {
// The loop ends only when the key is gone, so prefix must not contain it; ValidPrefix lets no "$"
// or brace through. The prefix "abc" makes the table abc_partition_offsets.
std::string WithPrefix(std::string text, const std::string& prefix) {
  const std::string key = "${prefix}";
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), prefix);
  return text;
}

// The upsert's ON CONFLICT (topic, partition) needs the UNIQUE constraint on the same two columns.
constexpr const char* kPartitionOffsetsSchema = R"(
-- The offsets that the server has processed up to.
CREATE TABLE IF NOT EXISTS ${prefix}_partition_offsets (
    -- The name of the topic.
    topic TEXT NOT NULL,
    -- The 32-bit partition ID
    partition INTEGER NOT NULL,
    -- The 64-bit offset.
    partition_offset BIGINT NOT NULL,
    UNIQUE (topic, partition)
);
)";

constexpr const char* kSelectPartitionOffsetsSQL =
    "SELECT partition, partition_offset FROM ${prefix}_partition_offsets WHERE topic = $1";

constexpr const char* kUpsertPartitionOffsetsSQL =
    "INSERT INTO ${prefix}_partition_offsets (topic, partition, partition_offset) VALUES ($1, $2, $3)"
    " ON CONFLICT (topic, partition)"
    " DO UPDATE SET partition_offset = $3";

bool ValidPrefix(const std::string& p) {
  if (p.empty()) return false;
  for (char c : p) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}
}  // namespace

Error PartitionOffsetStatements::Prepare(Database* db, std::shared_ptr<Writer> writer, const std::string& prefix) {
  // The prefix becomes part of a table name: only a plain identifier.
  if (!ValidPrefix(prefix)) return Errorf("invalid partition offsets prefix {}", detail::GoQuote(prefix));
  db_ = db;
  writer_ = std::move(writer);
  // Must come before the two Prepare calls, which check their text against the database and would
  // fail without the table.
  KV_TRY(db->Exec(Context::Background(), WithPrefix(kPartitionOffsetsSchema, prefix)).error());
  KV_ASSIGN_OR_RETURN(selectPartitionOffsetsStmt_, db->Prepare(WithPrefix(kSelectPartitionOffsetsSQL, prefix)));
  KV_ASSIGN_OR_RETURN(upsertPartitionOffsetStmt_, db->Prepare(WithPrefix(kUpsertPartitionOffsetsSQL, prefix)));
  return {};
}

Result<std::vector<PartitionOffset>> PartitionOffsetStatements::PartitionOffsets(Context ctx,
                                                                                 const std::string& topic) {
  KV_ASSIGN_OR_RETURN(Rows rows, selectPartitionOffsetsStmt_.Query(ctx, topic));
  std::vector<PartitionOffset> out;
  while (rows.Next()) {
    PartitionOffset o;
    KV_TRY(rows.Scan(o.Partition, o.Offset));
    out.push_back(o);
  }
  // Next() returns false at the end and on a failure alike; without this check a read cut short
  // would pass for the full list. A topic with no rows gives an empty vector.
  if (Error e = rows.Err()) return e;
  if (Error e = rows.Close()) return e;
  return out;
}

Error PartitionOffsetStatements::SetPartitionOffset(Context ctx, const std::string& topic, int32_t partition,
                                                    int64_t offset) {
  // Prepare stores the writer, so this also catches a call made before it.
  if (!writer_) return NewError("not initialised");
  return writer_->Do(db_, nullptr, [&](Txn* txn) -> Error {
    // Binds the prepared upsert to the writer's transaction; unbound, it would lease another
    // connection and write outside that transaction.
    return TxStmt(txn, upsertPartitionOffsetStmt_).Exec(ctx, topic, partition, offset).error();
  });
}

}  // namespace korvalin::sqlutil
