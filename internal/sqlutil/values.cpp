// The error sentinels, the redacted form of argument values, and the
// engines' error codes.

#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil {

// These sentinels refer to heap objects that are never destroyed, so they stay valid during static
// destruction at exit.
const Error& ErrNoRows = *new Error(NewError("sql: no rows in result set"));
const Error& ErrUserExists = *new Error(NewError("Username already exists"));
const Error& ErrTxDone = *new Error(NewError("sql: transaction has already been committed or rolled back"));

// Gives the kind and size, never the content. Sizes are bytes for text and blobs, elements for
// arrays: "abc" is text(3), three integers are int8[](3).
std::string Value::Redacted() const {
  switch (kind_) {
    case Kind::Null:
      return "NULL";
    case Kind::Int64:
      return "int64";
    case Kind::Double:
      return "float64";
    case Kind::Bool:
      return "bool";
    case Kind::Text:
      return fmt::format("text({})", s_.size());
    case Kind::Blob:
      return fmt::format("blob({})", s_.size());
    case Kind::Int64Array:
      return fmt::format("int8[]({})", ints_.size());
    case Kind::TextArray:
      return fmt::format("text[]({})", texts_.size());
  }
  return "?";
}

// Empty when err holds no DBError.
std::string SQLState(const Error& err) {
  if (const DBError* e = As<DBError>(err)) return e->sqlstate;
  return {};
}

// 23505 is Postgres's unique_violation; an error from another engine gives false.
bool IsUniqueConstraintViolationErr(const Error& err) {
  const DBError* e = As<DBError>(err);
  return e && e->engine == Engine::Postgres && e->sqlstate == "23505";
}

// 40P01 is Postgres's deadlock_detected.
bool IsDeadlock(const Error& err) {
  const DBError* e = As<DBError>(err);
  return e && e->engine == Engine::Postgres && e->sqlstate == "40P01";
}

}  // namespace korvalin::sqlutil
