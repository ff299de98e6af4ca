#pragma once
// Canonical JSON: the one byte sequence every server produces for a JSON
// value, which is what gets hashed and signed. Our own parser and writer,
// because the rules (duplicate keys, integer range, number spelling, the
// exact escapes) are stricter than any general-purpose JSON library's.

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "internal/errors.h"

namespace hollowmere {

using korvalin::Error;
using korvalin::Result;

// The largest magnitude canonical JSON allows for an integer (2^53 - 1).
inline constexpr int64_t kMaxCanonicalInt = 9007199254740991LL;

struct JSONParseOptions {
  // Refuse non-integers and integers outside [-(2^53)+1, 2^53-1]. A number
  // written with a fraction or exponent whose value is an integer in range
  // (1e10, 2.0) counts as that integer.
  bool strict_numbers = true;
  // Deepest nesting of objects and arrays accepted.
  int max_depth = 128;
};

// Parses JSON text: UTF-8 checked (escapes included: no lone surrogates),
// duplicate keys refused, nothing but whitespace after the value.
Result<boost::json::value> ParseJSON(std::string_view text, const JSONParseOptions& opts = {});

// Writes a value as canonical JSON. Integers are plain decimal; a double
// with an exact integral value in range is written as that integer. With
// strict_numbers a double that is not such an integer, or an integer out of
// range, fails; without it, such numbers are written in their shortest
// round-trip form.
Result<std::string> EncodeCanonicalJSON(const boost::json::value& v, bool strict_numbers = true);

// Parses and re-encodes text as canonical JSON, with strict numbers.
Result<std::string> CanonicalJSON(std::string_view text);
// As CanonicalJSON, but numbers outside the canonical rules are kept (for
// room versions that do not enforce canonical JSON).
Result<std::string> CanonicalJSONLax(std::string_view text);

// Writes a value as compact JSON (keys in stored order, integral doubles as
// integers): the form records use when they do not need to be canonical.
std::string EncodeJSON(const boost::json::value& v);

// Raw JSON text in a record's field (an event's content), travelling as
// the value itself: empty text, or text that does not parse, is null.
struct RawJSONText {
  static void Encode(boost::json::value& out, const std::string& raw);
  static Error Decode(const boost::json::value& in, std::string& out, std::string_view key);
};

}  // namespace hollowmere
