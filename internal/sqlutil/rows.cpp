// Reading fetched rows: each cell converted to the caller's type, as either
// engine gives it.

#include <sqlite3.h>

#include <charconv>
#include <cstdlib>

#include "internal/log.h"
#include "internal/sqlutil/driver.h"
#include "internal/sqlutil/sql.h"

namespace korvalin::sqlutil {

namespace {
using detail::GoQuote;

// PostgreSQL type OIDs read here.
constexpr int kOidBool = 16;
constexpr int kOidBytea = 17;

// The cells sit behind an untyped pointer, and the cast holds only because RunQuery stores a
// Fetched there.
const detail::Fetched& FetchedOf(const Row::Data& d) { return *static_cast<const detail::Fetched*>(d.cells.get()); }

Error ConvertError(size_t col, const std::string& what, const std::string& target) {
  return Errorf("sql: Scan error on column index {}: converting {} to {} is unsupported", col, what, target);
}

// The whole text must be a number: 12 passes, while 12a, +12 and empty text fail. On 12a, *out
// already holds 12, so read it only after true.
bool ParseInt(std::string_view s, int64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Each pair of digits makes one byte: 4a6F gives 4 * 16 + 10 = 74 and 6 * 16 + 15 = 111, which is
// "Jo".
std::optional<std::string> HexToBytes(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 2);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return out;
}

// Elements of a one-dimensional PostgreSQL array literal; nullopt for NULL.
std::optional<std::vector<std::optional<std::string>>> ParsePGArray(std::string_view s) {
  // Each turn reads one element and then expects a comma or the closing brace, so {7,NULL,"a,b"}
  // yields 7, a missing element and a,b. A nullopt for the whole result means malformed or nested
  // text.
  std::vector<std::optional<std::string>> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  size_t i = 1, end = s.size() - 1;
  // Without this exit, {} would come out as one empty element.
  if (i == end) return out;
  while (i <= end) {
    std::string elem;
    // Keeps the quoted string "NULL" apart from the bare word, which alone means a missing
    // element.
    bool quoted = false;
    if (i < end && s[i] == '"') {
      quoted = true;
      ++i;
      while (i < end && s[i] != '"') {
        // A backslash makes the next character literal, so \" does not end the element.
        if (s[i] == '\\' && i + 1 < end) ++i;
        elem.push_back(s[i++]);
      }
      if (i >= end) return std::nullopt;
      ++i;  // closing quote
    } else {
      while (i < end && s[i] != ',') elem.push_back(s[i++]);
      if (elem.find('{') != std::string::npos) return std::nullopt;  // nested arrays
    }
    if (!quoted && elem == "NULL") {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(elem));
    }
    if (i == end) break;
    // Only a quoted element can stop at something other than a comma, as in {"a"b}.
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
  return out;
}
}  // namespace

size_t Row::size() const { return d_ ? d_->columns.size() : 0; }

// Tests neither d_ nor col: call it only on a Row that holds data, with col below size().
bool Row::IsNull(size_t col) const {
  const auto& f = FetchedOf(*d_);
  return f.cells[index_ * f.columns.size() + col].null;
}

// The stored error comes first, so a failed query shows its own cause and not a missing row or a
// count mismatch.
Error Row::CheckScan(size_t n) const {
  if (err_) return err_;
  if (!d_) return ErrNoRows;
  if (n != d_->columns.size()) {
    return Errorf("sql: expected {} destination arguments in Scan, not {}", d_->columns.size(), n);
  }
  return {};
}

namespace {
// The elements of an array cell: PostgreSQL only, never NULL.
Result<std::vector<std::optional<std::string>>> ArrayElements(const detail::Cell& c, bool pg, size_t col) {
  if (c.null) return ConvertError(col, "NULL", "array");
  if (!pg) return Errorf("sql: Scan error on column index {}: arrays are PostgreSQL only", col);
  auto elems = ParsePGArray(c.s);
  if (!elems) return Errorf("sql: Scan error on column index {}: bad array text", col);
  return std::move(*elems);
}
}  // namespace

// Gives a ScanColumn its cell as c and its engine as pg. Cells lie row after row, so with 4
// columns, row 1 column 2 is index 1 * 4 + 2 = 6. d_ is used without a test, so the Row must hold
// data.
#define KV_CELL()                                                     \
  const auto& f_ = FetchedOf(*d_);                                    \
  const detail::Cell& c = f_.cells[index_ * f_.columns.size() + col]; \
  const bool pg = d_->engine == Engine::Postgres

Error Row::ScanColumn(size_t col, int64_t& out) const {
  KV_CELL();
  if (c.null) return ConvertError(col, "NULL", "int64");
  if (!pg) {
    if (c.type == SQLITE_INTEGER) {
      out = c.i;
      return {};
    }
    if (c.type == SQLITE_FLOAT) {
      // The fraction is cut off, not rounded: 2.9 gives 2 and -2.9 gives -2.
      out = static_cast<int64_t>(c.d);
      return {};
    }
  }
  if (pg && c.type == kOidBool) {
    out = c.s == "t" ? 1 : 0;
    return {};
  }
  // Reached by PostgreSQL numbers, which arrive as text, and by SQLite cells that are neither
  // integer nor float.
  if (!ParseInt(c.s, &out))
    return Errorf("sql: Scan error on column index {}: converting {} to int64", col, GoQuote(c.s));
  return {};
}

// Reads 64 bits first and then checks the range, so 2147483648 is refused instead of wrapping, and
// out stays as it was.
Error Row::ScanColumn(size_t col, int32_t& out) const {
  int64_t v = 0;
  KV_TRY(ScanColumn(col, v));
  if (v < INT32_MIN || v > INT32_MAX)
    return Errorf("sql: Scan error on column index {}: value {} out of range", col, v);
  out = static_cast<int32_t>(v);
  return {};
}

Error Row::ScanColumn(size_t col, bool& out) const {
  KV_CELL();
  if (c.null) return ConvertError(col, "NULL", "bool");
  if (pg) {
    if (c.type == kOidBool) {
      out = c.s == "t";
      return {};
    }
    int64_t v = 0;
    if (ParseInt(c.s, &v)) {
      out = v != 0;
      return {};
    }
    return ConvertError(col, GoQuote(c.s), "bool");
  }
  // The PostgreSQL branch returns on every path, so only SQLite cells get this far.
  if (c.type == SQLITE_INTEGER) {
    out = c.i != 0;
    return {};
  }
  if (c.type == SQLITE_FLOAT) {
    out = c.d != 0;
    return {};
  }
  if (c.s == "1" || c.s == "true" || c.s == "TRUE" || c.s == "t") {
    out = true;
  } else if (c.s == "0" || c.s == "false" || c.s == "FALSE" || c.s == "f") {
    out = false;
  } else {
    return ConvertError(col, GoQuote(c.s), "bool");
  }
  return {};
}

Error Row::ScanColumn(size_t col, double& out) const {
  KV_CELL();
  if (c.null) return ConvertError(col, "NULL", "float64");
  if (!pg && c.type == SQLITE_INTEGER) {
    out = static_cast<double>(c.i);
    return {};
  }
  if (!pg && c.type == SQLITE_FLOAT) {
    out = c.d;
    return {};
  }
  char* end = nullptr;
  out = std::strtod(c.s.c_str(), &end);
  // If end did not move, no number was read; a character left over means trailing text, as in
  // 1.5x.
  if (end == c.s.c_str() || *end) return ConvertError(col, GoQuote(c.s), "float64");
  return {};
}

Error Row::ScanColumn(size_t col, std::string& out) const {
  KV_CELL();
  if (c.null) return ConvertError(col, "NULL", "string");
  if (pg) {
    if (c.type == kOidBytea) {
      // bytea is accepted in its hex text form only, such as \x4a6f for the two bytes "Jo".
      if (c.s.rfind("\\x", 0) != 0) return Errorf("sql: Scan error on column index {}: bad bytea text", col);
      auto b = HexToBytes(std::string_view(c.s).substr(2));
      if (!b) return Errorf("sql: Scan error on column index {}: bad bytea text", col);
      out = std::move(*b);
      return {};
    }
    out = c.s;
    return {};
  }
  switch (c.type) {
    case SQLITE_INTEGER:
      out = std::to_string(c.i);
      break;
    case SQLITE_FLOAT:
      out = fmt::format("{}", c.d);
      break;
    default:
      out = c.s;
  }
  return {};
}

Error Row::ScanColumn(size_t col, Blob& out) const { return ScanColumn(col, out.bytes); }

// NULL elements are kept as nullopt. When an element fails to parse, out holds the elements before
// it.
Error Row::ScanColumn(size_t col, std::vector<std::optional<int64_t>>& out) const {
  KV_CELL();
  KV_ASSIGN_OR_RETURN(auto elems, ArrayElements(c, pg, col));
  out.clear();
  out.reserve(elems.size());
  for (const auto& e : elems) {
    if (!e) {
      out.emplace_back(std::nullopt);
      continue;
    }
    int64_t v = 0;
    if (!ParseInt(*e, &v)) return Errorf("sql: Scan error on column index {}: bad int8 array element", col);
    out.emplace_back(v);
  }
  return {};
}

// Builds on the overload above, so bad array text leaves out untouched; a NULL element fails after
// out was cleared.
Error Row::ScanColumn(size_t col, std::vector<int64_t>& out) const {
  std::vector<std::optional<int64_t>> tmp;
  KV_TRY(ScanColumn(col, tmp));
  out.clear();
  out.reserve(tmp.size());
  for (const auto& v : tmp) {
    if (!v) return ConvertError(col, "NULL array element", "int64");
    out.push_back(*v);
  }
  return {};
}

Error Row::ScanColumn(size_t col, std::vector<std::string>& out) const {
  KV_CELL();
  KV_ASSIGN_OR_RETURN(auto elems, ArrayElements(c, pg, col));
  out.clear();
  out.reserve(elems.size());
  for (const auto& e : elems) {
    if (!e) return ConvertError(col, "NULL array element", "string");
    out.push_back(*e);
  }
  return {};
}
#undef KV_CELL

Rows::Rows(std::shared_ptr<const Row::Data> d, Error fetch_err) : d_(std::move(d)), err_(std::move(fetch_err)) {}

// next_ counts the rows handed out so far. With 2 rows the calls give true, true, false, and
// closed_ then keeps it at false.
bool Rows::Next() {
  if (closed_ || !d_) return false;
  if (next_ >= d_->rows) {
    closed_ = true;
    return false;
  }
  ++next_;
  return true;
}

// The Row shares ownership of the data, so it stays usable after this Rows is gone.
Row Rows::Current() const {
  if (!d_ || next_ == 0) return Row({}, 0, NewError("sql: Scan called without calling Next"));
  return Row(d_, next_ - 1);
}

// The rows are already in memory and hold no connection, so marking the end is all there is to do.
Error Rows::Close() {
  closed_ = true;
  return {};
}

const std::vector<std::string>& Rows::Columns() const {
  // Static, because the caller receives a reference that has to outlive this call.
  static const std::vector<std::string> kNone;
  return d_ ? d_->columns : kNone;
}

CloseRows::~CloseRows() {
  if (Error err = rows_.Close()) {
    LoggerFromContext(ctx_).WithError(err).Error(LogFormat(name_ + ": rows.close() failed"));
  }
}

}  // namespace korvalin::sqlutil
