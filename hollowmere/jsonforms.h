#pragma once
// Forms the library's records travel in beside the walker's own ones.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <string_view>

#include "hollowmere/roomversion.h"
#include "internal/errors.h"
#include "internal/goformat.h"
#include "internal/json/record.h"

namespace hollowmere {

namespace formdetail {

inline korvalin::Error CheckNoNull(const boost::json::value& v, int depth, std::string_view key) {
  if (depth == 0) return korvalin::Error();
  auto one = [&](const boost::json::value& e) {
    if (e.is_null()) {
      return korvalin::NewError(fmt::format("json: {} entries must not be null", korvalin::GoQuote(key)));
    }
    return CheckNoNull(e, depth - 1, key);
  };
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) KV_TRY(one(e));
  } else if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) KV_TRY(one(kv.value()));
  }
  return korvalin::Error();
}

}  // namespace formdetail

// A list or map whose entries, Depth levels down, may not be null: another
// server's entry of null is a fault, not an empty entry. Inner (the
// walker's own form when void) writes and reads the rest. With DropEmpty,
// entries of the map that read as empty are left out.
template <int Depth, bool DropEmpty = false, class Inner = void>
struct NoNullEntries {
  template <class M>
  static void Encode(boost::json::value& out, const M& m) {
    if constexpr (std::is_void_v<Inner>) {
      korvalin::json::EncodeJSONInto(out, m);
    } else {
      Inner::Encode(out, m);
    }
  }
  template <class M>
  static korvalin::Error Decode(const boost::json::value& in, M& out, std::string_view key) {
    KV_TRY(formdetail::CheckNoNull(in, Depth, key));
    if constexpr (std::is_void_v<Inner>) {
      KV_TRY(korvalin::json::DecodeJSONInto(in, out, key));
    } else {
      KV_TRY(Inner::Decode(in, out, key));
    }
    if constexpr (DropEmpty) std::erase_if(out, [](const auto& kv) { return kv.second.empty(); });
    return korvalin::Error();
  }
};

// A room version as its string.
struct RoomVersionText {
  static void Encode(boost::json::value& out, const RoomVersion& v) { out = v.str(); }
  static korvalin::Error Decode(const boost::json::value& in, RoomVersion& out, std::string_view key) {
    std::string s;
    KV_TRY(korvalin::json::DecodeJSONInto(in, s, key));
    out = RoomVersion(std::move(s));
    return korvalin::Error();
  }
};

}  // namespace hollowmere
