#pragma once
// The texts both engines share; each engine's Texts() starts from these.

#include <string>

#include "federationsender/storage/tables/texts.h"

namespace korvalin::federationsender::storage::tables {

// integerType: the type of the peek tables' time columns.
Texts CommonTexts(const std::string& integerType);

// The documents answering for a server's key IDs, each once; keyIDMatch
// is the engine's condition on the key ID list ("IN ($2)", "= ANY ($2)").
std::string NotaryKeysForKeyIDs(const std::string& keyIDMatch);

}  // namespace korvalin::federationsender::storage::tables
