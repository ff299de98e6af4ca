#pragma once
// The JSON form of the records that cross components: the record walker of
// internal/json/record.h, with the forms of the server library's types that
// records carry (room versions, headered events, server keys).

#include <fmt/format.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "hollowmere/event.h"
#include "hollowmere/keys.h"
#include "hollowmere/roomversion.h"
#include "internal/errors.h"
#include "internal/json/json.h"
#include "internal/json/record.h"

namespace korvalin::json {

template <>
struct JSONForm<hollowmere::RoomVersion> {
  static void Encode(boost::json::value& out, const hollowmere::RoomVersion& v) { out = v.str(); }
  static void Append(std::string& out, const hollowmere::RoomVersion& v) { AppendJSONString(out, v.str()); }
  static Error Decode(const boost::json::value& in, hollowmere::RoomVersion& out, std::string_view key) {
    if (!in.is_string()) return recorddetail::TypeError(key, "a string");
    out = hollowmere::RoomVersion(std::string(in.get_string()));
    return Error();
  }
};

// A headered event as its JSON object; an empty one as null.
template <>
struct JSONForm<hollowmere::HeaderedEvent> {
  static void Encode(boost::json::value& out, const hollowmere::HeaderedEvent& ev) {
    if (!ev.EventRef()) {
      out = nullptr;
      return;
    }
    boost::system::error_code ec;
    out = boost::json::parse(ev.ToJSON(), ec);
    if (ec) out = nullptr;  // stored events are JSON; nothing else reaches here
  }
  // The event goes in as its own bytes rather than parsed and written out
  // again.
  static void Append(std::string& out, const hollowmere::HeaderedEvent& ev) {
    out += ev.EventRef() ? ev.ToJSON() : "null";
  }
  static Error Decode(const boost::json::value& in, hollowmere::HeaderedEvent& out, std::string_view key) {
    if (!in.is_object()) return recorddetail::TypeError(key, "an event object");
    auto parsed = hollowmere::HeaderedEvent::FromJSON(boost::json::serialize(in));
    if (!parsed.ok()) return Errorf("json: {}: {}", GoQuote(key), parsed.error());
    if (parsed->RoomVersion.empty())
      return NewError(fmt::format("json: {}: event without a room version", GoQuote(key)));
    out = std::move(parsed).value();
    return Error();
  }
};

// The document as received, signatures and all.
template <>
struct JSONForm<hollowmere::ServerKeys> {
  static void Encode(boost::json::value& out, const hollowmere::ServerKeys& v) {
    boost::system::error_code ec;
    out = boost::json::parse(v.ToJSON(), ec);
    if (ec) out = nullptr;
  }
  static Error Decode(const boost::json::value& in, hollowmere::ServerKeys& out, std::string_view key) {
    auto parsed = hollowmere::ServerKeys::FromJSON(boost::json::serialize(in));
    if (!parsed.ok()) return Errorf("json: {}: {}", GoQuote(key), parsed.error());
    out = std::move(parsed).value();
    return Error();
  }
};

template <>
struct JSONMapKey<hollowmere::RoomVersion> {
  static const std::string& Text(const hollowmere::RoomVersion& k) { return k.str(); }
  static Result<hollowmere::RoomVersion> From(std::string_view text) {
    return hollowmere::RoomVersion(std::string(text));
  }
};

template <>
struct JSONMapKey<hollowmere::PublicKeyLookupRequest> {
  static std::string Text(const hollowmere::PublicKeyLookupRequest& k) { return k.String(); }
  static Result<hollowmere::PublicKeyLookupRequest> From(std::string_view text) {
    return hollowmere::PublicKeyLookupRequest::Parse(text);
  }
};

}  // namespace korvalin::json

namespace korvalin::eventutil {

namespace jsondetail = json::recorddetail;
using json::AppendJSONMember;
using json::AppendJSONString;
using json::AppendJSONText;
using json::DecodeJSONInto;
using json::EncodeJSONInto;
using json::Field;
using json::FromJSON;
using json::FromJSONText;
using json::JSONField;
using json::ToJSON;

}  // namespace korvalin::eventutil
