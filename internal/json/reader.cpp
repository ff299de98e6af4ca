/*
 * Reads typed members out of a JSON object through chained calls that share one error slot. Most
 * typed reads go through Member, which looks the key up, checks its kind and reports a mismatch
 * through Fail; Keep then stores the first error. Callers chain their reads and ask for Err at the
 * end. The reader holds a pointer to the object, not a copy, so the JSON value must outlive it.
 */
#include "internal/json/reader.h"

#include <cmath>
#include <limits>

#include "internal/goformat.h"

namespace korvalin::json {

namespace {

// The three numeric kinds share one name, so an error does not reveal how Boost.JSON stored the
// number.
const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

ObjectReader::ObjectReader(const boost::json::value& v, Dialect d) : dialect_(d) {
  // For null, obj_ stays nullptr without an error, so lookups find nothing and targets keep their
  // values.
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    err_ = Errorf("json: cannot decode {} into an object", KindName(v));
  }
}

const boost::json::value* ObjectReader::Raw(std::string_view key) const {
  return obj_ ? obj_->if_contains(key) : nullptr;
}

const boost::json::value* ObjectReader::Value(std::string_view key) const {
  const boost::json::value* v = Raw(key);
  return v && !v->is_null() ? v : nullptr;
}

// An err that holds no failure is ignored, so results can be passed in unchecked.
void ObjectReader::Keep(Error err) {
  if (!err_ && err) err_ = std::move(err);
}

void ObjectReader::Fail(std::string_view key, const boost::json::value& got, Want want) {
  // What each dialect calls the wanted type, by Want.
  struct Words {
    const char* records;
    const char* client;
  };
  // Indexed by the numeric value of Want, so a new or moved enumerator needs the same change here.
  static constexpr Words kWords[] = {
      {"a string", "string"},
      {"a boolean", "bool"},
      {"an integer", "integer"},
      {"a list of strings", "array"},
      {"an object of strings", "object"},
      {"a list", "array"},
      {"an object", "object"},
  };
  const Words& w = kWords[static_cast<int>(want)];
  if (dialect_ == Dialect::kClientBody) {
    return Keep(Errorf("json: cannot decode {} into the field \"{}\" of type {}", KindName(got), key, w.client));
  }
  Keep(Errorf("json: {} must be {}", GoQuote(key), w.records));
}

// The client dialect names the element's own kind, while the records dialect blames the whole
// member: for ["a",1] it says that the member must be a list of strings.
void ObjectReader::FailElement(std::string_view key, const boost::json::value& got, Want want) {
  if (dialect_ == Dialect::kClientBody) {
    return Keep(
        Errorf("json: cannot decode {} into an element of the field \"{}\" of type string", KindName(got), key));
  }
  Fail(key, got, want);
}

const boost::json::value* ObjectReader::Member(std::string_view key, Want want) {
  // This check is what makes the rest of a chain do nothing after a failure.
  if (err_) return nullptr;
  const boost::json::value* v = Value(key);
  if (!v) return nullptr;
  bool ok = false;
  switch (want) {
    case Want::kString:
      ok = v->is_string();
      break;
    case Want::kBool:
      ok = v->is_bool();
      break;
    case Want::kInteger:
      ok = v->is_number();  // the value itself is checked by ReadInt
      break;
    case Want::kStringList:
    case Want::kArray:
      ok = v->is_array();
      break;
    case Want::kStringMap:
    case Want::kObject:
      ok = v->is_object();
      break;
  }
  if (!ok) {
    Fail(key, *v, want);
    return nullptr;
  }
  return v;
}

// Writes n only when it returns true. False covers both a member with nothing to read and a number
// that was refused, and only the second leaves an error.
bool ObjectReader::ReadInt(std::string_view key, int64_t& n) {
  const boost::json::value* v = Member(key, Want::kInteger);
  if (!v) return false;
  if (v->is_int64()) {
    n = v->get_int64();
    return true;
  }
  if (dialect_ == Dialect::kClientBody) {
    // The parser yields uint64 just for values above the int64 range, but a value built in code
    // may hold a small number as uint64, and that is accepted here.
    if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n = static_cast<int64_t>(v->get_uint64());
      return true;
    }
  } else if (v->is_uint64()) {
    n = static_cast<int64_t>(v->get_uint64());
    return true;
  } else if (v->is_double()) {
    // 2^63 as a double: the first value outside int64.
    constexpr double kLimit = 9223372036854775808.0;
    double d = v->get_double();
    // The range is tested before the cast because converting a double outside int64 is undefined
    // behaviour. The lower bound is inclusive since -2^63 fits. 3.0 passes, 1.5 fails the trunc
    // test and 1e30 fails the range test.
    if (d >= -kLimit && d < kLimit && std::trunc(d) == d) {
      n = static_cast<int64_t>(d);
      return true;
    }
  }
  Fail(key, *v, Want::kInteger);
  return false;
}

ObjectReader& ObjectReader::String(std::string_view key, std::string* out) {
  if (const auto* v = Member(key, Want::kString)) *out = std::string(v->get_string());
  return *this;
}

ObjectReader& ObjectReader::String(std::string_view key, std::optional<std::string>* out) {
  if (const auto* v = Member(key, Want::kString)) *out = std::string(v->get_string());
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool* out) {
  if (const auto* v = Member(key, Want::kBool)) *out = v->get_bool();
  return *this;
}

ObjectReader& ObjectReader::StringList(std::string_view key, std::vector<std::string>* out) {
  const auto* v = Member(key, Want::kStringList);
  if (!v) return *this;
  // Built aside and moved at the end, so a bad element leaves out as it was.
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) {
      FailElement(key, e, Want::kStringList);
      return *this;
    }
    list.emplace_back(e.get_string());
  }
  *out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::StringMap(std::string_view key, std::map<std::string, std::string>* out) {
  const auto* v = Member(key, Want::kStringMap);
  if (!v) return *this;
  // Entries go straight into out, so those before a bad one remain there after a failure. A key
  // already in out is overwritten.
  for (const auto& [k, e] : v->get_object()) {
    if (!e.is_string()) {
      FailElement(key, e, Want::kStringMap);
      return *this;
    }
    (*out)[std::string(k)] = std::string(e.get_string());
  }
  return *this;
}

ObjectReader& ObjectReader::Object(std::string_view key, const std::function<Error(const boost::json::value&)>& fn) {
  // An error returned by fn becomes this reader's error and stops the reads chained after it.
  if (const auto* v = Member(key, Want::kObject)) Keep(fn(*v));
  return *this;
}

const boost::json::array* ObjectReader::Array(std::string_view key) {
  // Uses Value and not Member, so a list is still returned after an earlier failure; callers must
  // consult Err as well as the pointer. Obj works the same way.
  const boost::json::value* v = Value(key);
  if (!v) return nullptr;
  if (!v->is_array()) {
    Fail(key, *v, Want::kArray);
    return nullptr;
  }
  return &v->get_array();
}

const boost::json::object* ObjectReader::Obj(std::string_view key) {
  const boost::json::value* v = Value(key);
  if (!v) return nullptr;
  if (!v->is_object()) {
    Fail(key, *v, Want::kObject);
    return nullptr;
  }
  return &v->get_object();
}

Error ReadString(const boost::json::object& o, std::string_view key, std::string& out) {
  // The reader is a temporary, but Err returns the error by value, so nothing refers to it
  // afterwards.
  return ObjectReader(o).String(key, &out).Err();
}

Error ReadBool(const boost::json::object& o, std::string_view key, bool& out) {
  return ObjectReader(o).Bool(key, &out).Err();
}

Error ReadObject(const boost::json::object& o, std::string_view key, const boost::json::object*& out) {
  ObjectReader r(o);
  // out is assigned in every case, and is nullptr on a wrong type too. Otherwise it points into o
  // and is valid only as long as that object is.
  out = r.Obj(key);
  return r.Err();
}

}  // namespace korvalin::json
