/*
 * Converts the EDU server's output messages to and from JSON, and builds the "m.read" objects for
 * receipts. Each FromJSON first checks that the value is an object, then fills a
 * default-constructed message key by key and returns the first error it meets. Typing expiry times
 * travel as RFC 3339 text, which the format and parse functions here translate to and from the
 * system clock without using the local time zone.
 */
#include "eduserver/api/output.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "internal/json/reader.h"

namespace korvalin::eduserver::api {

namespace bj = boost::json;

namespace {

// The pointer borrows from v, so v must outlive it. The error quotes at most 32 bytes of the
// offending JSON, which keeps a large value out of the message.
Result<const bj::object*> asObject(const bj::value& v, std::string_view what) {
  const bj::object* o = v.if_object();
  if (!o) return Errorf("json: cannot unmarshal {} into {}: not an object", bj::serialize(v).substr(0, 32), what);
  return o;
}

// A missing key or null keeps the default.
Error readTimestamp(const bj::object& o, std::string_view key, hollowmere::Timestamp& out) {
  const bj::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so both
  // kinds are accepted. -1, 1.0 and "1" are all errors.
  if (v->is_uint64()) {
    out = v->as_uint64();
  } else if (v->is_int64() && v->as_int64() >= 0) {
    out = static_cast<hollowmere::Timestamp>(v->as_int64());
  } else {
    return Errorf("json: \"{}\" must be a non-negative integer", key);
  }
  return {};
}

// Reads exactly n decimal digits at pos, with no sign or space allowed. The length check makes it
// usable on text of any length; out is meaningful only when the result is true.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. For 2023-11-14: era 5, yoe 23, doy 258, doe 8658, giving 730485 +
  // 8658 - 719468 = 19675 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string FormatRFC3339(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives 0 and -500000000, which becomes -1 s plus 500000000 ns and
  // prints as 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 1000 ns
    // becomes "000001000", then "000001". The fraction is not zero here, so a digit is left after
    // trimming.
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time {}: not an RFC 3339 date-time", bj::serialize(bj::value(s))); };
  int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
  // The size test must stay ahead of the single-character tests: it guarantees indexes 0 to 18,
  // and || stops at the first failure.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds; the sum below turns it into second 0 of the next
  // minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    // Missing digits are filled with zeros up to nanoseconds, so ".5" gives 500000000.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    // The bounds check on pos + 3 has to precede the read of the colon, since the text may end
    // right after the hours.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    // The offset is local time minus UTC, hence subtracted below: 00:13:20+02:00 has offset 7200
    // and means 22:13:20Z on the previous day.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone, as in "Zjunk", rejects the whole text.
  if (pos != s.size()) return bad();
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                 min * 60 + sec - offset;
  // The cast drops whatever is finer than the system clock's tick, which differs between standard
  // libraries.
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

bj::value OutputTypingEvent::ToJSON() const {
  bj::object ev{{"type", Event.Type}, {"room_id", Event.RoomID}, {"user_id", Event.UserID}, {"typing", Event.Typing}};
  // The key is written even without an expiry, with null as its value.
  bj::value expire = nullptr;
  if (ExpireTime) expire = FormatRFC3339(*ExpireTime);
  return bj::object{{"event", std::move(ev)}, {"ExpireTime", std::move(expire)}};
}

Result<OutputTypingEvent> OutputTypingEvent::FromJSON(const bj::value& v) {
  KV_ASSIGN_OR_RETURN(const bj::object* o, asObject(v, "OutputTypingEvent"));
  OutputTypingEvent out;
  // Without an "event" object the event keeps its defaults, including the type "m.typing".
  if (const bj::value* e = o->if_contains("event"); e && !e->is_null()) {
    KV_ASSIGN_OR_RETURN(const bj::object* eo, asObject(*e, "TypingEvent"));
    KV_TRY(json::ReadString(*eo, "type", out.Event.Type));
    KV_TRY(json::ReadString(*eo, "room_id", out.Event.RoomID));
    KV_TRY(json::ReadString(*eo, "user_id", out.Event.UserID));
    KV_TRY(json::ReadBool(*eo, "typing", out.Event.Typing));
  }
  std::string expire;
  KV_TRY(json::ReadString(*o, "ExpireTime", expire));
  // A null "ExpireTime" leaves the text empty, and so ExpireTime unset; other text must parse or
  // the whole message is refused.
  if (!expire.empty()) {
    KV_ASSIGN_OR_RETURN(TimePoint t, ParseRFC3339(expire));
    out.ExpireTime = t;
  }
  return out;
}

bj::value OutputSendToDeviceEvent::ToJSON() const {
  bj::value content = nullptr;
  // Empty content is written as null, so the "content" key is present in every message.
  if (!SendToDeviceEvent.Content.Empty()) {
    auto parsed = SendToDeviceEvent.Content.Value();
    if (parsed.ok()) content = std::move(*parsed);
  }
  return bj::object{{"user_id", UserID},
                    {"device_id", DeviceID},
                    {"sender", SendToDeviceEvent.Sender},
                    {"type", SendToDeviceEvent.Type},
                    {"content", std::move(content)}};
}

Result<OutputSendToDeviceEvent> OutputSendToDeviceEvent::FromJSON(const bj::value& v) {
  KV_ASSIGN_OR_RETURN(const bj::object* o, asObject(v, "OutputSendToDeviceEvent"));
  OutputSendToDeviceEvent out;
  KV_TRY(json::ReadString(*o, "user_id", out.UserID));
  KV_TRY(json::ReadString(*o, "device_id", out.DeviceID));
  KV_TRY(json::ReadString(*o, "sender", out.SendToDeviceEvent.Sender));
  KV_TRY(json::ReadString(*o, "type", out.SendToDeviceEvent.Type));
  // An absent key leaves Content empty, which ToJSON writes back as null.
  if (const bj::value* c = o->if_contains("content")) {
    out.SendToDeviceEvent.Content = json::RawJSON::FromValue(*c);
  }
  return out;
}

bj::value OutputReceiptEvent::ToJSON() const {
  return bj::object{
      {"user_id", UserID}, {"room_id", RoomID}, {"event_id", EventID}, {"type", Type}, {"timestamp", Timestamp}};
}

Result<OutputReceiptEvent> OutputReceiptEvent::FromJSON(const bj::value& v) {
  KV_ASSIGN_OR_RETURN(const bj::object* o, asObject(v, "OutputReceiptEvent"));
  OutputReceiptEvent out;
  KV_TRY(json::ReadString(*o, "user_id", out.UserID));
  KV_TRY(json::ReadString(*o, "room_id", out.RoomID));
  KV_TRY(json::ReadString(*o, "event_id", out.EventID));
  KV_TRY(json::ReadString(*o, "type", out.Type));
  KV_TRY(readTimestamp(*o, "timestamp", out.Timestamp));
  return out;
}

// One user gives {"m.read": {"@u:a": {"ts": 1234}}}; with no users the inner object is still
// there, empty.
bj::value ReceiptMRead::ToJSON() const {
  bj::object users;
  for (const auto& [user, ts] : User) users[user] = bj::object{{"ts", ts.TS}};
  return bj::object{{"m.read", std::move(users)}};
}

// Unlike the client form, the time sits one level down, beside the event IDs: {"@u:a": {"data":
// {"ts": 1234}, "event_ids": ["$e"]}} under "m.read".
bj::value FederationReceiptMRead::ToJSON() const {
  bj::object users;
  for (const auto& [user, d] : User) {
    bj::array ids;
    for (const auto& id : d.EventIDs) ids.emplace_back(id);
    users[user] = bj::object{{"data", bj::object{{"ts", d.Data.TS}}}, {"event_ids", std::move(ids)}};
  }
  return bj::object{{"m.read", std::move(users)}};
}

}  // namespace korvalin::eduserver::api
