/*
 * Reads and edits Boost.JSON trees by dotted path, and converts between values and text with
 * errors returned as results. Get, Set and Delete first cut the path with SplitPath, which yields
 * at least one segment. Get and Delete then walk with Step, which changes nothing, while Set has a
 * loop of its own because it creates what is missing. RawJSON and Marshal stand apart from paths
 * and deal with whole texts.
 */
#include "internal/json/json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace korvalin::json {

namespace {

// Nine digits at most keep the value below 2^32, so the std::stoul calls made after this check
// cannot overflow. Leading zeros pass: "007" is index 7.
bool IsIndex(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The container decides what a segment means: "1" is a key in an object and an index in an array.
// A scalar or null has no children, so the walk ends there.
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

}  // namespace

// A backslash that precedes neither a dot nor a backslash is kept as it is. Empty segments are
// kept too: "" gives one empty key and "a." gives "a" and "".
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
  // The cast is sound because the walk does not write and the result becomes const again on
  // return.
  return Get(const_cast<boost::json::value&>(root), path);
}

// When this fails, root is unchanged: once a step has created a member or element, everything
// below it is new and cannot be refused.
Error Set(boost::json::value& root, std::string_view path, boost::json::value v) {
  auto segs = SplitPath(path);
  boost::json::value* cur = &root;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    bool last = i + 1 == segs.size();
    // A null turns into an object, be it the root, an existing member or one just created by the
    // step before. Setting "unsigned.age" without "unsigned" inserts a null there, and the next
    // round makes it the object that takes "age".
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
    // Later elements move down by one, so indexes taken before the call no longer match.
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
  // A default-constructed RawJSON has no text and stands for null; the parser would reject the
  // empty string.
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

}  // namespace korvalin::json
