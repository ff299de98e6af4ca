#pragma once
// Test fixtures shared by every component: temporary directories and fresh
// databases on both engines.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace korvalin::testing {

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The engines store suites run on.
enum class Engine { SQLite, Postgres };
inline const std::vector<Engine>& AllEngines() {
  static const std::vector<Engine> kAll = {Engine::SQLite, Engine::Postgres};
  return kAll;
}
std::string EngineName(Engine e);

// Base connection string of the throw-away PostgreSQL cluster that
// `make test` starts (KORVALIN_TEST_POSTGRES). Fails the current test when
// it is not set: store tests never skip PostgreSQL.
std::string PostgresBaseConnString();

// A new, empty PostgreSQL database; returns its connection string
// (postgres://…). Dropped at process exit.
std::string NewPostgresDatabase();

// A fresh database for the engine: "file:<tmp>/<name>.db" for SQLite (the
// file lives in dir), a new PostgreSQL database otherwise.
std::string NewDatabase(Engine e, const TempDir& dir, const std::string& name = "test");

// Opens once; Wait blocks until then. Holds a task at a point a test
// chooses.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Writes text to path (creating or truncating it).
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

}  // namespace korvalin::testing
