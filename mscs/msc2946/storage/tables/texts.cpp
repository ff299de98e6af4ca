/*
 * Fills each engine's unique clause and conflict target into SQL templates that are otherwise
 * shared.
 */
#include "mscs/msc2946/storage/tables/texts.h"

#include <fmt/format.h>

namespace korvalin::mscs::msc2946::storage::tables {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS msc2946_edges (
    room_version TEXT NOT NULL,
    source_room_id TEXT NOT NULL,
    dest_room_id TEXT NOT NULL,
    rel_type SMALLINT NOT NULL,
    event_json TEXT NOT NULL,
    {}
);
)";

// A conflict replaces event_json alone; the row's other columns stay as first inserted.
constexpr const char* kInsertEdge =
    "INSERT INTO msc2946_edges(room_version, source_room_id, dest_room_id, rel_type, event_json)"
    " VALUES($1, $2, $3, $4, $5) ON CONFLICT {} DO UPDATE SET event_json = $5";

constexpr const char* kSelectEdges =
    "SELECT room_version, event_json FROM msc2946_edges WHERE source_room_id = $1 OR dest_room_id = $2";

}  // namespace

// Both arguments must describe the same columns, or the insert's conflict target matches no unique
// rule and the statement is refused.
Texts MakeTexts(const char* unique, const char* conflict) {
  return Texts{fmt::format(kSchema, unique), fmt::format(kInsertEdge, conflict), kSelectEdges};
}

}  // namespace korvalin::mscs::msc2946::storage::tables
