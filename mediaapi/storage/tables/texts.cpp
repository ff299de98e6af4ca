// The media tables' texts, alike on both engines but for the 64-bit
// integer type.

#include "mediaapi/storage/tables/texts.h"

#include <fmt/format.h>

namespace korvalin::mediaapi::storage::tables {

// The type name replaces both {0} marks in each schema: "BIGINT" gives "creation_ts BIGINT NOT
// NULL". Width and height stay INTEGER, which is 32 bits on PostgreSQL. The unique indexes are
// what make duplicate inserts fail. IF NOT EXISTS lets the texts run at every opening, but it also
// means that an edited column list does not change a table that already exists.
Texts MakeTexts(const std::string& bigint) {
  return Texts{
      fmt::format(R"(CREATE TABLE IF NOT EXISTS mediaapi_media_repository (
    media_id TEXT NOT NULL,
    media_origin TEXT NOT NULL,
    content_type TEXT NOT NULL,
    file_size_bytes {0} NOT NULL,
    creation_ts {0} NOT NULL,
    upload_name TEXT NOT NULL,
    base64hash TEXT NOT NULL,
    user_id TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS mediaapi_media_repository_index ON mediaapi_media_repository (media_id, media_origin);)",
                  bigint),
      fmt::format(R"(CREATE TABLE IF NOT EXISTS mediaapi_thumbnail (
    media_id TEXT NOT NULL,
    media_origin TEXT NOT NULL,
    content_type TEXT NOT NULL,
    file_size_bytes {0} NOT NULL,
    creation_ts {0} NOT NULL,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    resize_method TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS mediaapi_thumbnail_index ON mediaapi_thumbnail (media_id, media_origin, width, height, resize_method);)",
                  bigint),
  };
}

}  // namespace korvalin::mediaapi::storage::tables
