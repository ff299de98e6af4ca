/*
 * Converts the library's identifiers, timestamps and byte strings to and from their text and JSON
 * forms. Readers check the shape first and return an error value on the first mismatch, so a
 * result that is ok has been filled in completely. Both base64 directions go through the crypto
 * helpers, and bytes are held decoded in memory.
 */
#include "hollowmere/identifiers.h"

#include <fmt/format.h>

#include "hollowmere/detail.h"
#include "internal/crypto.h"
#include "internal/goformat.h"

namespace hollowmere {

std::chrono::system_clock::time_point Time(Timestamp ts) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ts));
}

// Integer division drops the part below a millisecond: 1600000000123456789 ns gives 1600000000123.
Timestamp AsTimestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return static_cast<Timestamp>(ns / 1000000);
}

Timestamp TimestampNow() { return AsTimestamp(std::chrono::system_clock::now()); }

std::string Base64Bytes::Encode() const { return korvalin::crypto::Base64EncodeUnpadded(bytes); }

Result<Base64Bytes> Base64Bytes::Decode(std::string_view text) {
  // Padding is refused before an alphabet is chosen, so the outcome does not depend on how either
  // decoder treats "=".
  if (text.find('=') != std::string_view::npos) {
    return korvalin::NewError("hollowmere: base64 text must be unpadded");
  }
  std::optional<std::string> raw;
  // One "-" or "_" selects the URL-safe alphabet for the whole text, so "+_8" goes to that decoder
  // and fails on its "+".
  if (text.find_first_of("-_") != std::string_view::npos) {
    raw = korvalin::crypto::Base64URLDecode(text);
  } else {
    raw = korvalin::crypto::Base64Decode(text);
  }
  if (!raw) return korvalin::NewError("hollowmere: invalid base64 text");
  return Base64Bytes{std::move(*raw)};
}

Result<Base64Bytes> Base64Bytes::FromJSON(const boost::json::value& v) {
  if (!v.is_string()) return korvalin::NewError("hollowmere: base64 value must be a string");
  return Decode(v.get_string());
}

Result<SplitIDResult> SplitID(char sigil, std::string_view id) {
  // The empty test must come first, since id[0] may not be read from an empty view.
  if (id.empty() || id[0] != sigil) {
    return korvalin::NewError(fmt::format("hollowmere: invalid ID {} doesn't start with {}", korvalin::GoQuote(id),
                                          korvalin::GoQuote(std::string_view(&sigil, 1))));
  }
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) {
    return korvalin::NewError(fmt::format("hollowmere: invalid ID {} missing ':'", korvalin::GoQuote(id)));
  }
  // For "@a:b:c" the colon is at 2, giving substr(1, 1) = "a" and substr(3) = "b:c". In "#:x" it
  // is at 1, so the localpart is empty and still accepted.
  return SplitIDResult{std::string(id.substr(1, colon - 1)), std::string(id.substr(colon + 1))};
}

boost::json::value StateKeyTuple::ToJSON() const {
  return boost::json::object{{"EventType", EventType}, {"StateKey", StateKey}};
}

Result<StateKeyTuple> StateKeyTuple::FromJSON(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return korvalin::NewError("hollowmere: state key tuple must be an object");
  StateKeyTuple t;
  // Each JSON key is paired with a pointer to the member it fills. An absent key leaves that
  // member empty, while a present one of another type fails the whole read.
  for (auto [key, field] : {std::pair{"EventType", &t.EventType}, std::pair{"StateKey", &t.StateKey}}) {
    if (const auto* f = o->if_contains(key)) {
      if (!f->is_string())
        return korvalin::NewError(fmt::format("hollowmere: state key tuple {} must be a string", key));
      *field = std::string(f->get_string());
    }
  }
  return t;
}

boost::json::value EventReference::ToJSON() const {
  return boost::json::array{boost::json::value(EventID),
                            boost::json::object{{"sha256", korvalin::crypto::Base64EncodeUnpadded(EventSHA256)}}};
}

Result<EventReference> EventReference::FromJSON(const boost::json::value& v) {
  const auto* a = v.if_array();
  // The order matters: the null and size tests guard the two element accesses after them.
  if (!a || a->size() != 2 || !(*a)[0].is_string() || !(*a)[1].is_object()) {
    return korvalin::NewError("hollowmere: event reference must be [event ID, {\"sha256\": hash}]");
  }
  EventReference ref;
  ref.EventID = std::string((*a)[0].get_string());
  // A missing "sha256" is no error and leaves EventSHA256 empty; other keys of the object are
  // ignored.
  if (const auto* h = (*a)[1].get_object().if_contains("sha256")) {
    if (!h->is_string()) return korvalin::NewError("hollowmere: event reference hash must be a string");
    auto raw = korvalin::crypto::Base64Decode(h->get_string());
    if (!raw) return korvalin::NewError("hollowmere: event reference hash is not base64");
    ref.EventSHA256 = std::move(*raw);
  }
  return ref;
}

}  // namespace hollowmere
