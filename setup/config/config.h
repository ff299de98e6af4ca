#pragma once
// The configuration tree. This file holds the records every store and the
// message log need; the rest of the tree extends it.

#include <chrono>
#include <string>
#include <vector>

namespace korvalin::config {

// A connection string: "file:" selects SQLite, anything else PostgreSQL.
class DataSource {
 public:
  DataSource() = default;
  DataSource(std::string s) : s_(std::move(s)) {}  // NOLINT: implicit like a string
  bool IsSQLite() const { return s_.rfind("file:", 0) == 0; }
  bool IsPostgres() const { return !IsSQLite(); }
  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }

 private:
  std::string s_;
};

// One component's database settings.
struct DatabaseOptions {
  DataSource ConnectionString;      // "connection_string"
  int MaxOpenConnections = 0;       // "max_open_conns"
  int MaxIdleConnections = 2;       // "max_idle_conns"
  int ConnMaxLifetimeSeconds = -1;  // "conn_max_lifetime"; -1: no age limit

  int MaxOpenConns() const { return MaxOpenConnections; }
  int MaxIdleConns() const { return MaxIdleConnections; }
  // Negative: connections never age out.
  std::chrono::seconds ConnMaxLifetime() const { return std::chrono::seconds(ConnMaxLifetimeSeconds); }
};

// The message-log settings (global "kafka" section).
struct Kafka {
  std::vector<std::string> Addresses = {"localhost:2181"};  // "addresses"
  std::string TopicPrefix = "Korvalin";                     // "topic_prefix"
  bool UseTolvane = true;                                   // "use_tolvane"
  DatabaseOptions Database{DataSource("file:tolvane.db"), 10, 2, -1};  // "tolvane_database"
  int64_t MaxMessageBytes = 8388608;                        // "max_message_bytes"

  // prefix + suffix ("Korvalin" + "OutputRoomEvent").
  std::string TopicFor(const std::string& suffix) const { return TopicPrefix + suffix; }
};

}  // namespace korvalin::config
