/*
 * Fills the shared edge table schema and edge insert with the two fragments that each engine
 * supplies.
 */
#include "mscs/msc2836/storage/tables/texts.h"

#include <fmt/format.h>

namespace korvalin::mscs::msc2836::storage::tables {

namespace {

constexpr const char* kEdgesSchema = R"(
CREATE TABLE IF NOT EXISTS msc2836_edges (
    parent_event_id TEXT NOT NULL,
    child_event_id TEXT NOT NULL,
    rel_type TEXT NOT NULL,
    parent_room_id TEXT NOT NULL,
    parent_servers TEXT NOT NULL,
    {}
);
)";

// The placeholder touches DO, so a conflict target must bring its own trailing space; an empty one
// leaves "ON CONFLICT DO NOTHING".
constexpr const char* kInsertEdge =
    "INSERT INTO msc2836_edges(parent_event_id, child_event_id, rel_type, parent_room_id, parent_servers)"
    " VALUES($1, $2, $3, $4, $5) ON CONFLICT {}DO NOTHING";

}  // namespace

Texts MakeTexts(const char* edgesUnique, const char* insertEdgeConflict) {
  return Texts{fmt::format(kEdgesSchema, edgesUnique), fmt::format(kInsertEdge, insertEdgeConflict)};
}

}  // namespace korvalin::mscs::msc2836::storage::tables
