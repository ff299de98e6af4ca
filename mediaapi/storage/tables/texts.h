#pragma once
// The media store's per-engine texts: each creates its table and unique
// index; the statements read the same on both engines.

#include <string>

namespace korvalin::mediaapi::storage::tables {

struct Texts {
  std::string mediaSchema;
  std::string thumbnailSchema;
};

// The table texts with the engine's type for 64-bit integers.
Texts MakeTexts(const std::string& bigint);

}  // namespace korvalin::mediaapi::storage::tables

namespace korvalin::mediaapi::storage::sqlite3 {
const tables::Texts& Texts();
}  // namespace korvalin::mediaapi::storage::sqlite3

namespace korvalin::mediaapi::storage::postgres {
const tables::Texts& Texts();
}  // namespace korvalin::mediaapi::storage::postgres
