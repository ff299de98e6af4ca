#pragma once
// Scalar types and identifiers shared by every part of the library.

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/errors.h"

namespace hollowmere {

using korvalin::Error;
using korvalin::Result;

// What stands after the first ":" of a user ID, room ID or alias; compared
// byte for byte.
using ServerName = std::string;

// "ed25519:" followed by the key's name.
using KeyID = std::string;

// Milliseconds since the Unix epoch. Unsigned: callers rely on unsigned
// comparison.
using Timestamp = uint64_t;

// The instant a Timestamp stands for (UTC, millisecond precision).
std::chrono::system_clock::time_point Time(Timestamp ts);
// The Timestamp of an instant (nanoseconds / 1000000).
Timestamp AsTimestamp(std::chrono::system_clock::time_point t);
// The current time as a Timestamp.
Timestamp TimestampNow();

// A byte string whose JSON form is unpadded standard base64. Reading takes
// unpadded URL-safe base64 when the text holds "-" or "_", else unpadded
// standard base64; anything else (padding included) fails.
struct Base64Bytes {
  std::string bytes;

  std::string Encode() const;  // unpadded standard base64
  static Result<Base64Bytes> Decode(std::string_view text);
  boost::json::value ToJSON() const { return boost::json::value(Encode()); }
  static Result<Base64Bytes> FromJSON(const boost::json::value& v);

  friend bool operator==(const Base64Bytes&, const Base64Bytes&) = default;
};

// Splits "<sigil><localpart>:<server>" at the first ":". The server part may
// itself contain ":". No other checks are made.
struct SplitIDResult {
  std::string localpart;
  ServerName server;
};
Result<SplitIDResult> SplitID(char sigil, std::string_view id);

// The string form of a state key: (event type, state key). JSON keys
// "EventType" and "StateKey".
struct StateKeyTuple {
  std::string EventType;
  std::string StateKey;

  friend bool operator==(const StateKeyTuple&, const StateKeyTuple&) = default;
  friend auto operator<=>(const StateKeyTuple& a, const StateKeyTuple& b) {
    return std::tie(a.EventType, a.StateKey) <=> std::tie(b.EventType, b.StateKey);
  }
  boost::json::value ToJSON() const;
  static Result<StateKeyTuple> FromJSON(const boost::json::value& v);
};

struct StateKeyTupleHash {
  size_t operator()(const StateKeyTuple& t) const {
    size_t h = std::hash<std::string>()(t.EventType);
    return h ^ (std::hash<std::string>()(t.StateKey) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// An event ID with the SHA-256 reference hash of the event (32 raw bytes).
// JSON: [event ID, {"sha256": unpadded base64 hash}].
struct EventReference {
  std::string EventID;
  std::string EventSHA256;

  friend bool operator==(const EventReference&, const EventReference&) = default;
  boost::json::value ToJSON() const;
  static Result<EventReference> FromJSON(const boost::json::value& v);
};

}  // namespace hollowmere
