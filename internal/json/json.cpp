#include "internal/json/json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace korvalin::json {

namespace {

bool IsIndex(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

boost::json::value* Step(boost::json::value* v, const std::string& seg) {
  if (auto* o = v->if_object()) {
    auto it = o->find(seg);
    return it == o->end() ? nullptr : &it->value();
  }
  if (auto* a = v->if_array()) {
    if (!IsIndex(seg)) return nullptr;
    size_t i = std::stoul(seg);
    return i < a->size() ? &(*a)[i] : nullptr;
  }
  return nullptr;
}

bool HasNonFinite(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (HasNonFinite(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (HasNonFinite(kv.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// byte there does not start a valid sequence.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    *r = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *r = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t v = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *r = v;
    return 4;
  }
  return 0;
}

// Go's unicode.IsPrint for the code points that occur in practice: controls,
// format characters, separators other than the space, private use and
// non-characters are not printable.
bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x180E) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

}  // namespace

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\\' && i + 1 < path.size() && (path[i + 1] == '.' || path[i + 1] == '\\')) {
      cur.push_back(path[++i]);
    } else if (c == '.') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

std::string EscapeKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

boost::json::value* Get(boost::json::value& root, std::string_view path) {
  boost::json::value* v = &root;
  for (const auto& seg : SplitPath(path)) {
    v = Step(v, seg);
    if (!v) return nullptr;
  }
  return v;
}

const boost::json::value* Get(const boost::json::value& root, std::string_view path) {
  return Get(const_cast<boost::json::value&>(root), path);
}

Error Set(boost::json::value& root, std::string_view path, boost::json::value v) {
  auto segs = SplitPath(path);
  boost::json::value* cur = &root;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    bool last = i + 1 == segs.size();
    if (cur->is_null()) cur->emplace_object();
    if (auto* o = cur->if_object()) {
      if (last) {
        (*o)[seg] = std::move(v);
        return {};
      }
      cur = &(*o)[seg];
      continue;
    }
    if (auto* a = cur->if_array()) {
      if (!IsIndex(seg)) return Errorf("json: {} is not an array index", GoQuote(seg));
      size_t idx = std::stoul(seg);
      if (idx > a->size()) return Errorf("json: index {} out of range", idx);
      if (idx == a->size()) a->emplace_back(nullptr);
      if (last) {
        (*a)[idx] = std::move(v);
        return {};
      }
      cur = &(*a)[idx];
      continue;
    }
    return Errorf("json: cannot set {} in a {}", GoQuote(seg), boost::json::to_string(cur->kind()));
  }
  return {};
}

bool Delete(boost::json::value& root, std::string_view path) {
  auto segs = SplitPath(path);
  boost::json::value* parent = &root;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    parent = Step(parent, segs[i]);
    if (!parent) return false;
  }
  const std::string& seg = segs.back();
  if (auto* o = parent->if_object()) return o->erase(seg) > 0;
  if (auto* a = parent->if_array()) {
    if (!IsIndex(seg)) return false;
    size_t idx = std::stoul(seg);
    if (idx >= a->size()) return false;
    a->erase(a->begin() + static_cast<std::ptrdiff_t>(idx));
    return true;
  }
  return false;
}

RawJSON::RawJSON(std::string text) : text_(std::move(text)) {
  boost::system::error_code ec;
  boost::json::parse(text_, ec);
  valid_ = !ec;
}

Result<RawJSON> RawJSON::Parse(std::string text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  if (ec) return Errorf("json: invalid raw JSON: {}", ec.message());
  return RawJSON(std::move(text));
}

RawJSON RawJSON::FromValue(const boost::json::value& v) {
  RawJSON r;
  r.text_ = boost::json::serialize(v);
  return r;
}

Result<boost::json::value> RawJSON::Value() const {
  if (text_.empty()) return boost::json::value(nullptr);
  boost::system::error_code ec;
  auto v = boost::json::parse(text_, ec);
  if (ec) return Errorf("json: invalid raw JSON: {}", ec.message());
  return v;
}

Result<std::string> Marshal(const boost::json::value& v) {
  if (HasNonFinite(v)) return NewError("json: unsupported value: non-finite number");
  return boost::json::serialize(v);
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string GoBytes(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out.push_back(']');
  return out;
}

std::string GoStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace korvalin::json
