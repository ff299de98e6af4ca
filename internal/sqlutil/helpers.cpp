// Statement lists, placeholder lists and transaction helpers.

#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil {

// ---------------------------------------------------------------------------
// Statement helpers

Error StatementList::Prepare(Database* db) const {
  // Stops at the first statement that fails; slots filled before it keep their statements.
  for (const auto& e : entries_) {
    KV_ASSIGN_OR_RETURN(*e.slot, db->Prepare(e.sql));
  }
  return {};
}

// A count of 3 with offset 2 gives "($3, $4, $5)"; a count of 0 gives "()".
std::string QueryVariadicOffset(int count, int offset) {
  std::string out = "(";
  for (int i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += "$" + std::to_string(offset + i + 1);
  }
  return out + ")";
}

// Replaces the first "($1)" only. With count 2 and offset 1, "id IN ($1)" becomes "id IN ($2,
// $3)"; a template without "($1)" comes back unchanged.
std::string ExpandList(std::string_view tmpl, int count, int offset) {
  std::string out(tmpl);
  size_t at = out.find("($1)");
  if (at == std::string::npos) return out;
  out.replace(at, 4, QueryVariadicOffset(count, offset));
  return out;
}

// ---------------------------------------------------------------------------
// Transactions

Error WithTransaction(Database* db, const std::function<Error(Txn*)>& fn) {
  auto txn = db->BeginWrite(Context::Background());
  if (!txn.ok()) return Errorf("sqlutil.WithTransaction.Begin: {}", txn.error());
  Txn* t = txn->get();
  Error err;
  try {
    err = fn(t);
  } catch (...) {
    (void)t->Rollback();
    throw;
  }
  if (err) {
    (void)t->Rollback();
    return err;
  }
  return t->Commit();
}

Error EndTransaction(Transaction* txn, bool succeeded) { return succeeded ? txn->Commit() : txn->Rollback(); }

void EndTransactionWithCheck(Transaction* txn, bool succeeded, Error* err) {
  if (Error e = EndTransaction(txn, succeeded)) {
    // An error already in *err is kept, since it came first; a failure to end the transaction
    // shows only when nothing else went wrong.
    if (!*err) *err = e;
  }
}

}  // namespace korvalin::sqlutil
