#pragma once
// Reading typed members of a JSON object. A member that is absent or null
// leaves its target unchanged; the first member of the wrong type is kept
// as the error, and later typed reads do nothing.

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/errors.h"

namespace korvalin::json {

// How a reader words a failure and which numbers count as integers.
enum class Dialect {
  // Our records and the documents of other servers: json: "key" must be a
  // string; a whole number written as a float and any unsigned value read
  // as integers.
  kRecords,
  // Client request bodies, in the words clients have always been answered
  // with: json: cannot decode number into the field "key" of type string;
  // integers only within int64.
  kClientBody,
};

class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::object& o, Dialect d = Dialect::kRecords) : obj_(&o), dialect_(d) {}
  // A value read as an object: null has no members, any other value that
  // is not an object fails.
  explicit ObjectReader(const boost::json::value& v, Dialect d = Dialect::kRecords);

  ObjectReader& String(std::string_view key, std::string* out);
  ObjectReader& String(std::string_view key, std::optional<std::string>* out);
  ObjectReader& Bool(std::string_view key, bool* out);
  template <class N>
  requires std::is_integral_v<N> ObjectReader& Int(std::string_view key, N* out) {
    int64_t n = 0;
    if (ReadInt(key, n)) *out = static_cast<N>(n);
    return *this;
  }
  // A list of strings, replacing out.
  ObjectReader& StringList(std::string_view key, std::vector<std::string>* out);
  // An object of strings, added to out.
  ObjectReader& StringMap(std::string_view key, std::map<std::string, std::string>* out);
  // A nested object read by fn (absent or null: fn is not called).
  ObjectReader& Object(std::string_view key, const std::function<Error(const boost::json::value&)>& fn);

  // The member as it is, null included; nullptr when absent.
  const boost::json::value* Raw(std::string_view key) const;
  bool Has(std::string_view key) const { return Raw(key) != nullptr; }
  // The member; nullptr when absent or null.
  const boost::json::value* Value(std::string_view key) const;
  // The member as a list or an object; nullptr when absent, null or of
  // another type (which fails).
  const boost::json::array* Array(std::string_view key);
  const boost::json::object* Obj(std::string_view key);

  // Keeps err unless a failure is kept already.
  void Keep(Error err);
  Error Err() const { return err_; }

 private:
  // In the order of the words for each in reader.cpp.
  enum class Want { kString, kBool, kInteger, kStringList, kStringMap, kArray, kObject };
  // The member to read as want; nullptr (and a failure kept) when it is of
  // another type, nullptr when absent, null or after a failure.
  const boost::json::value* Member(std::string_view key, Want want);
  bool ReadInt(std::string_view key, int64_t& n);
  void Fail(std::string_view key, const boost::json::value& got, Want want);
  // An element of a list or object member that is not a string.
  void FailElement(std::string_view key, const boost::json::value& got, Want want);

  const boost::json::object* obj_ = nullptr;
  Dialect dialect_;
  Error err_;
};

// One member read on its own, in the records' words.
Error ReadString(const boost::json::object& o, std::string_view key, std::string& out);
Error ReadBool(const boost::json::object& o, std::string_view key, bool& out);
// out is nullptr when the member is absent or null.
Error ReadObject(const boost::json::object& o, std::string_view key, const boost::json::object*& out);

}  // namespace korvalin::json
