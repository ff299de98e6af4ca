#pragma once
// The threads store's per-engine texts: the edge table's uniqueness and the
// edge insert's conflict clause are each engine's own.

#include <string>

namespace korvalin::mscs::msc2836::storage::tables {

struct Texts {
  std::string edgesSchema;
  std::string insertEdge;  // parent, child, rel_type, parent room, parent servers; kept when present
};

// The texts with the engine's unique clause of the edge table and conflict
// target of the insert ("" or ending in a space).
Texts MakeTexts(const char* edgesUnique, const char* insertEdgeConflict);

}  // namespace korvalin::mscs::msc2836::storage::tables

namespace korvalin::mscs::msc2836::storage::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::mscs::msc2836::storage::sqlite3

namespace korvalin::mscs::msc2836::storage::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::mscs::msc2836::storage::postgres
