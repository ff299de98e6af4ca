#pragma once
// SQLite connections of a benchmark: while a SQLiteHooks lives, every
// connection the process opens gets the given synchronous mode (so a run
// compares like with like whatever the store's default) and counts its
// commits.

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>

namespace korvalin::bench {

class SQLiteHooks {
 public:
  enum class Synchronous { Full, Normal };

  explicit SQLiteHooks(Synchronous mode) {
    Mode() = mode;
    // A store that sets the mode itself after opening reads it from here.
    setenv("KORVALIN_SQLITE_SYNCHRONOUS", mode == Synchronous::Full ? "full" : "normal", 1);
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&OnOpen));
  }
  ~SQLiteHooks() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&OnOpen));
    unsetenv("KORVALIN_SQLITE_SYNCHRONOUS");
  }
  SQLiteHooks(const SQLiteHooks&) = delete;
  SQLiteHooks& operator=(const SQLiteHooks&) = delete;

  // Commits on every connection so far.
  static int64_t Commits() { return Count().load(); }

  static const char* Name(Synchronous mode) { return mode == Synchronous::Full ? "FULL" : "NORMAL"; }

 private:
  static Synchronous& Mode() {
    static Synchronous m = Synchronous::Full;
    return m;
  }
  static std::atomic<int64_t>& Count() {
    static std::atomic<int64_t> n{0};
    return n;
  }
  static int OnCommit(void*) {
    Count().fetch_add(1);
    return 0;  // go on with the commit
  }
  static int OnOpen(sqlite3* db, char**, const void*) {
    sqlite3_exec(db, Mode() == Synchronous::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr,
                 nullptr, nullptr);
    sqlite3_commit_hook(db, &OnCommit, nullptr);
    return SQLITE_OK;
  }
};

}  // namespace korvalin::bench
