#pragma once
// Helpers over Boost.JSON: access by dotted path, raw JSON carried through
// unchanged, and the Go print forms that log and error texts are written in.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.h"
#include "internal/goformat.h"

namespace korvalin::json {

// Paths are keys joined by "."; "\." is a dot inside a key and "\\" a
// backslash. A segment that is a decimal number indexes an array.
std::vector<std::string> SplitPath(std::string_view path);
// Escapes one key for use as a path segment.
std::string EscapeKey(std::string_view key);

// The value at path, or nullptr when any step is missing.
const boost::json::value* Get(const boost::json::value& root, std::string_view path);
boost::json::value* Get(boost::json::value& root, std::string_view path);
// Stores v at path, creating missing objects on the way. Array steps must
// name an existing index (or the array's size, which appends). Fails when a
// step runs into a value that is neither an object nor an array.
Error Set(boost::json::value& root, std::string_view path, boost::json::value v);
// Removes the value at path; false when there was none.
bool Delete(boost::json::value& root, std::string_view path);

// Valid JSON text that travels unchanged (an event's content, a remote's
// error body). Text from outside is checked when the RawJSON is made; an
// invalid one is kept only so that the writer can refuse it.
class RawJSON {
 public:
  RawJSON() = default;  // empty: "null" when written
  explicit RawJSON(std::string text);
  static Result<RawJSON> Parse(std::string text);
  static RawJSON FromValue(const boost::json::value& v);

  const std::string& Text() const { return text_; }
  // The text, moved out (an answer's body takes it without a copy).
  std::string TakeText() && { return std::move(text_); }
  bool Empty() const { return text_.empty(); }
  bool Valid() const { return valid_; }
  // The parsed value; an error when the text is not JSON.
  Result<boost::json::value> Value() const;

  friend bool operator==(const RawJSON& a, const RawJSON& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  bool valid_ = true;
};

// The JSON encoding of v, refusing what JSON cannot carry (NaN, infinities).
Result<std::string> Marshal(const boost::json::value& v);

// Go's print forms, kept here too for the callers that reach them as json::.
using korvalin::GoBytes;
using korvalin::GoMap;
using korvalin::GoQuote;
using korvalin::GoStrings;

}  // namespace korvalin::json
