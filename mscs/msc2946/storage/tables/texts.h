#pragma once
// The spaces store's per-engine texts: the edge table's uniqueness and the
// insert's conflict clause are each engine's own.

#include <string>

namespace korvalin::mscs::msc2946::storage::tables {

struct Texts {
  std::string schema;
  std::string insertEdge;   // room_version, source, target, rel_type, event_json (upsert)
  std::string selectEdges;  // room, room -> room_version, event_json
};

// The texts with the engine's unique clause of the table and conflict
// target of the insert.
Texts MakeTexts(const char* unique, const char* conflict);

}  // namespace korvalin::mscs::msc2946::storage::tables

namespace korvalin::mscs::msc2946::storage::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::mscs::msc2946::storage::sqlite3

namespace korvalin::mscs::msc2946::storage::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::mscs::msc2946::storage::postgres
