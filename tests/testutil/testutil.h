#pragma once
// Test fixtures shared by every component: temporary directories and fresh
// databases on both engines.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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
// The test name suffix of a suite's engine ("SQLite", "Postgres").
inline std::string EngineParamName(const ::testing::TestParamInfo<Engine>& i) { return EngineName(i.param); }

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
// Keeps p until the process exits, reachable all the while (so it is no
// leak): for what a task that may outlive its test uses, as a component's
// store lives as long as the process.
void KeepUntilExit(std::shared_ptr<void> p);
template <class T>
T& KeepUntilExit(std::unique_ptr<T> p) {
  T& ref = *p;
  KeepUntilExit(std::shared_ptr<void>(std::move(p)));
  return ref;
}
// A new T, kept until the process exits.
template <class T, class... Args>
T& MakeUntilExit(Args&&... args) {
  return KeepUntilExit(std::make_unique<T>(std::forward<Args>(args)...));
}

// Writes text to path (creating or truncating it).
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

}  // namespace korvalin::testing

// Runs a suite parametrised on Engine on every engine, as
// BothEngines/Suite.Case/SQLite and …/Postgres.
#define KV_ENGINE_SUITE(Suite)                                                                       \
  INSTANTIATE_TEST_SUITE_P(BothEngines, Suite, ::testing::ValuesIn(korvalin::testing::AllEngines()), \
                           korvalin::testing::EngineParamName)
