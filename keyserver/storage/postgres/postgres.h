#pragma once
// The key store's PostgreSQL statement texts, for the tables in tables/.

#include "keyserver/storage/tables/tables.h"

namespace korvalin::keyserver::storage::postgres {

const tables::Texts& Texts();

}  // namespace korvalin::keyserver::storage::postgres
