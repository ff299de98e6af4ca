/*
 * Turns JSON text into boost::json values and writes such values back as compact text, with sorted
 * keys when the canonical form is wanted. Canonical encoding of text is a round trip: a recursive
 * parser builds a value tree, then a recursive writer appends it to one string, so spacing, key
 * order and escape style in the input leave no trace. Both halves turn whole numbers within plus
 * or minus kMaxCanonicalInt into plain integers, and in strict mode both refuse any other number.
 * Errors travel back as return values, and a default-constructed Error means success.
 */
#include "hollowmere/canonicaljson.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "hollowmere/detail.h"

namespace hollowmere {

namespace {

using korvalin::NewError;

// Recursive-descent parser for a single document. Value looks at one character and hands over to
// the method for that kind of value; each method starts on the first character of its item and, on
// success, leaves pos_ just past it. Strings are copied into the result, so the value does not
// refer to the input text.
class Parser {
 public:
  Parser(std::string_view text, const JSONParseOptions& opts) : s_(text), opts_(opts) {}

  Result<boost::json::value> Run() {
    boost::json::value v;
    SkipSpace();
    if (Error err = Value(v, 0)) return err;
    SkipSpace();
    // Value stops after one complete value, so this check is what rejects input such as "1 2" or
    // "truex".
    if (pos_ != s_.size()) return Fail("unexpected data after the JSON value");
    return v;
  }

 private:
  // The offset is the zero-based byte position at the moment of the call, so moving pos_ before
  // failing changes what the message points at.
  Error Fail(std::string_view what) const { return NewError(fmt::format("json: {} at offset {}", what, pos_)); }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos_++;
    }
  }

  bool Literal(std::string_view lit) {
    // substr clamps at the end of the input, so a cut-off word such as "tru" compares unequal and
    // nothing is read out of bounds.
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // Does not skip leading whitespace, so callers must do that first. The depth passed in is that
  // of the enclosing container, 0 at the top: with max_depth 1, [] is accepted and [[]] is
  // refused.
  Error Value(boost::json::value& out, int depth) {
    if (pos_ >= s_.size()) return Fail("unexpected end of input");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string str;
        KV_TRY(String(str));
        out = boost::json::string(str);
        return Error();
      }
      case 't':
        if (Literal("true")) {
          out = true;
          return Error();
        }
        return Fail("invalid literal");
      case 'f':
        if (Literal("false")) {
          out = false;
          return Error();
        }
        return Fail("invalid literal");
      case 'n':
        if (Literal("null")) {
          out = nullptr;
          return Error();
        }
        return Fail("invalid literal");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Fail("unexpected character");
    }
  }

  Error Object(boost::json::value& out, int depth) {
    // Checked before any recursion into members, so hostile or accidental deep nesting ends in an
    // error and does not exhaust the stack.
    if (depth > opts_.max_depth) return Fail("nesting too deep");
    pos_++;  // '{'
    boost::json::object obj;
    SkipSpace();
    // The empty object is handled only here. After a comma the loop insists on another key, so
    // {"a":1,} fails.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      out = std::move(obj);
      return Error();
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected an object key");
      std::string key;
      KV_TRY(String(key));
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
      pos_++;
      SkipSpace();
      boost::json::value v;
      KV_TRY(Value(v, depth));
      if (!obj.emplace(key, std::move(v)).second) return Fail(fmt::format("duplicate key \"{}\"", key));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == '}') {
        pos_++;
        out = std::move(obj);
        return Error();
      }
      return Fail("expected ',' or '}'");
    }
  }

  Error Array(boost::json::value& out, int depth) {
    if (depth > opts_.max_depth) return Fail("nesting too deep");
    pos_++;  // '['
    boost::json::array arr;
    SkipSpace();
    // The empty array is handled only here; in [1,] the loop calls Value on the closing bracket,
    // which is refused as an unexpected character.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      out = std::move(arr);
      return Error();
    }
    for (;;) {
      SkipSpace();
      boost::json::value v;
      KV_TRY(Value(v, depth));
      arr.push_back(std::move(v));
      SkipSpace();
      if (pos_ >= s_.size()) return Fail("unexpected end of input");
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == ']') {
        pos_++;
        out = std::move(arr);
        return Error();
      }
      return Fail("expected ',' or ']'");
    }
  }

  // Expects a code point that is no surrogate and is at most 0x10FFFF, which the escape handling
  // in String ensures. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
  static void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool Hex4(uint32_t& out) {
    // Checks that all four digits are present first, so the loop can read without further bounds
    // tests.
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; i++) {
      char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= c - '0';
      else if (c >= 'a' && c <= 'f')
        out |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        out |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }

  // One UTF-8 sequence starting at pos_, validated (no overlongs, no
  // surrogates, nothing above U+10FFFF).
  bool UTF8Sequence(std::string& out) {
    // char may be signed, so the byte is converted before the range comparison; otherwise bytes
    // from 0x80 up could look negative and pass as ASCII.
    auto b0 = static_cast<unsigned char>(s_[pos_]);
    size_t len;
    uint32_t cp;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (pos_ + len > s_.size()) return false;
    for (size_t i = 1; i < len; i++) {
      auto b = static_cast<unsigned char>(s_[pos_ + i]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by len. The bytes C0 80 decode
    // to 0, which is below 0x80, so that overlong form is refused.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.append(s_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // Appends the decoded text to out, so callers pass an empty string. pos_ must be on the opening
  // quote.
  Error String(std::string& out) {
    pos_++;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        pos_++;
        return Error();
      }
      // Must come before the steps below: a raw control byte ends the plain run at length zero and
      // would then be accepted by UTF8Sequence as a one-byte character.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
      // Plain ASCII runs are copied at once.
      size_t run = pos_;
      while (run < s_.size()) {
        auto u = static_cast<unsigned char>(s_[run]);
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
        run++;
      }
      if (run > pos_) {
        out.append(s_.substr(pos_, run - pos_));
        pos_ = run;
        continue;
      }
      // With an empty run, the byte here is either a backslash or the start of a multi-byte
      // sequence.
      if (c != '\\') {
        if (!UTF8Sequence(out)) return Fail("invalid UTF-8 in string");
        continue;
      }
      pos_++;
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(cp)) return Fail("invalid \\u escape");
          // A low half may appear only after a high half, where it is read below, so meeting one
          // first is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone surrogate in \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return Fail("lone surrogate in \\u escape");
            }
            pos_ += 2;
            if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return Fail("lone surrogate in \\u escape");
            // Each half carries ten bits. Example: D83D and DE00 give 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return Fail("invalid escape");
      }
    }
  }

  // First walks the JSON number grammar, then converts the matched text, because from_chars alone
  // would accept forms JSON forbids, such as leading zeros.
  Error Number(boost::json::value& out) {
    size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size()) return Fail("invalid number");
    // A zero ends the integer part, so in 01 the 1 is left over and the caller rejects it.
    if (s_[pos_] == '0') {
      pos_++;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    } else {
      return Fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      pos_++;
      size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
      if (pos_ == digits) return Fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      size_t digits = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
      if (pos_ == digits) return Fail("invalid number");
    }
    std::string_view text = s_.substr(start, pos_ - start);
    if (integral) {
      int64_t i;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && p == text.data() + text.size()) {
        if (opts_.strict_numbers && (i > kMaxCanonicalInt || i < -kMaxCanonicalInt)) {
          return Fail(fmt::format("integer {} out of range", text));
        }
        out = i;
        return Error();
      }
      // Lax mode tries wider types in turn: 9223372036854775808 does not fit int64 but fits
      // uint64, while 18446744073709551616 fits neither and becomes a double. A negative number
      // too low for int64 also ends as a double, since the unsigned conversion does not take a
      // minus sign.
      if (opts_.strict_numbers) return Fail(fmt::format("integer {} out of range", text));
      uint64_t u;
      auto [p2, ec2] = std::from_chars(text.data(), text.data() + text.size(), u);
      if (ec2 == std::errc() && p2 == text.data() + text.size()) {
        out = u;
        return Error();
      }
    }
    double d;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(d)) {
      return Fail(fmt::format("number {} out of range", text));
    }
    // Whole values written with a fraction or exponent become integers, so 1e2 and 100 yield the
    // same value, and -0.0 yields 0. The magnitude test comes before the cast to keep it within
    // the integer range.
    if (d == std::trunc(d) && std::fabs(d) <= static_cast<double>(kMaxCanonicalInt)) {
      out = static_cast<int64_t>(d);
      return Error();
    }
    if (opts_.strict_numbers) return Fail(fmt::format("number {} is not an integer in range", text));
    out = d;
    return Error();
  }

  std::string_view s_;
  // Held by reference, so the options must outlive the parser.
  const JSONParseOptions& opts_;
  // Next unread byte, shared by all methods. It never exceeds s_.size(), which the substr calls
  // rely on.
  size_t pos_ = 0;
};

// Appends a value tree to out_ without any whitespace. Write recurses through arrays and objects,
// and a failure part-way leaves the text written so far in out_.
class Writer {
 public:
  Writer(bool sort, bool strict) : sort_(sort), strict_(strict) {}

  Error Write(const boost::json::value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        out_ += "null";
        return Error();
      case boost::json::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        return Error();
      case boost::json::kind::int64:
        return Int(v.get_int64());
      case boost::json::kind::uint64: {
        uint64_t u = v.get_uint64();
        // Small unsigned values go through Int, so the text does not depend on which integer kind
        // holds the number.
        if (u <= static_cast<uint64_t>(kMaxCanonicalInt)) return Int(static_cast<int64_t>(u));
        if (strict_) return NewError(fmt::format("json: integer {} out of range", u));
        fmt::format_to(std::back_inserter(out_), "{}", u);
        return Error();
      }
      case boost::json::kind::double_: {
        double d = v.get_double();
        if (!std::isfinite(d)) return NewError("json: non-finite number");
        // A double holding 3.0 is written as 3, matching what the parser does with that spelling.
        if (d == std::trunc(d) && std::fabs(d) <= static_cast<double>(kMaxCanonicalInt)) {
          return Int(static_cast<int64_t>(d));
        }
        if (strict_) return NewError(fmt::format("json: number {} is not an integer in range", d));
        fmt::format_to(std::back_inserter(out_), "{}", d);
        return Error();
      }
      case boost::json::kind::string:
        Str(v.get_string());
        return Error();
      case boost::json::kind::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v.get_array()) {
          if (!first) out_ += ',';
          first = false;
          KV_TRY(Write(e));
        }
        out_ += ']';
        return Error();
      }
      case boost::json::kind::object: {
        const auto& o = v.get_object();
        out_ += '{';
        if (sort_) {
          std::vector<const boost::json::key_value_pair*> kvs;
          kvs.reserve(o.size());
          for (const auto& kv : o) kvs.push_back(&kv);
          // Orders keys by bytes, not by locale or numeric value: "10" comes before "9", and "B"
          // before "a". Keys within an object are unique, so there is just one possible order.
          // Sorting pointers avoids copying the members.
          std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
          for (size_t i = 0; i < kvs.size(); i++) {
            if (i) out_ += ',';
            Str(kvs[i]->key());
            out_ += ':';
            KV_TRY(Write(kvs[i]->value()));
          }
        } else {
          bool first = true;
          for (const auto& kv : o) {
            if (!first) out_ += ',';
            first = false;
            Str(kv.key());
            out_ += ':';
            KV_TRY(Write(kv.value()));
          }
        }
        out_ += '}';
        return Error();
      }
    }
    // Each case above returns, so this is reached only for a kind the switch does not list.
    return Error();
  }

  // Moves the buffer out, so it is meant as the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  Error Int(int64_t i) {
    if (strict_ && (i > kMaxCanonicalInt || i < -kMaxCanonicalInt)) {
      return NewError(fmt::format("json: integer {} out of range", i));
    }
    fmt::format_to(std::back_inserter(out_), "{}", i);
    return Error();
  }

  // Copies unescaped stretches in one go; start marks the first byte not yet written. For a"b, the
  // quote at index 1 flushes a, start becomes 2, and the final append adds b. Bytes from 0x80 up
  // pass through unchanged, as does the slash.
  void Str(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    size_t start = 0;
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s.substr(start, i - start));
      start = i + 1;
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (u < 0x20) {
            out_ += "\\u00";
            out_ += kHex[u >> 4];
            out_ += kHex[u & 0xF];
          }
      }
    }
    out_.append(s.substr(start));
    out_ += '"';
  }

  bool sort_;
  bool strict_;
  std::string out_;
};

}  // namespace

Result<boost::json::value> ParseJSON(std::string_view text, const JSONParseOptions& opts) {
  return Parser(text, opts).Run();
}

// The writer applies the strict number rule itself, since v may have been built by other means
// than ParseJSON.
Result<std::string> EncodeCanonicalJSON(const boost::json::value& v, bool strict_numbers) {
  Writer w(true, strict_numbers);
  KV_TRY(w.Write(v));
  return w.Take();
}

// Example: {"b": 1.0, "a": [ ]} becomes {"a":[],"b":1}.
Result<std::string> CanonicalJSON(std::string_view text) {
  KV_ASSIGN_OR_RETURN(auto v, ParseJSON(text));
  return EncodeCanonicalJSON(v, true);
}

Result<std::string> CanonicalJSONLax(std::string_view text) {
  JSONParseOptions opts;
  // Both steps need the lax setting: a strict parser would refuse 1.5 before the writer saw it.
  // Keys are still sorted.
  opts.strict_numbers = false;
  KV_ASSIGN_OR_RETURN(auto v, ParseJSON(text, opts));
  return EncodeCanonicalJSON(v, false);
}

// Keeps members in the order the object holds them and applies no strict number limit, so the
// result is compact but not canonical.
std::string EncodeJSON(const boost::json::value& v) {
  Writer w(false, false);
  (void)w.Write(v);
  return w.Take();
}

void RawJSONText::Encode(boost::json::value& out, const std::string& raw) { out = detail::ParseRaw(raw); }

Error RawJSONText::Decode(const boost::json::value& in, std::string& out, std::string_view) {
  // The text is rebuilt from the parsed value, so spacing and number spelling can differ from the
  // source: 2.0 held as a double comes out as 2.
  out = EncodeJSON(in);
  return Error();
}

}  // namespace hollowmere
