#pragma once
// The texts both engines share; each engine's Texts() starts from these.

#include <string>

#include "federationsender/storage/tables/texts.h"

namespace korvalin::federationsender::storage::tables {

// integerType: the type of the peek tables' time columns.
Texts CommonTexts(const std::string& integerType);

}  // namespace korvalin::federationsender::storage::tables
