/*
 * The room server's failure records become error values and client replies here, and the two state
 * responses with tuple keys are written to and read from flat JSON objects. Both directions of the
 * JSON share one separator and one splitting function, so the key format must be changed in ToJSON
 * and FromJSON together. PerformError is wrapped in an ErrorInfo class private to this code, which
 * makes ToError and FindPerformError a matching pair.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hollowmere/auth.h"
#include "internal/log.h"
#include "roomserver/api/input.h"
#include "roomserver/api/perform.h"
#include "roomserver/api/query.h"
#include "util/jsonerror.h"

namespace korvalin::roomserver::api {

namespace {

// Joins the parts of a flat key. It is a control character, so ordinary room IDs, event types and
// state keys do not contain it.
constexpr char kUnitSeparator = '\x1f';

// Splits at every 0x1F.
std::vector<std::string_view> SplitKey(std::string_view key) {
  // The parts are views into key and not copies, so they must be used or copied while the key's
  // text is alive. Both readers copy them into strings.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = key.find(kUnitSeparator, start);
    // The rest is added even when empty: "m.room.name" followed by the separator gives two parts,
    // the second empty. An empty state key depends on this, and the result has at least one part.
    if (pos == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, pos - start));
    start = pos + 1;
  }
}

// Lets the plain record travel in an error chain. As finds it again by this type, so it works
// through errors wrapped around it.
class PerformErrorInfo final : public ErrorInfo {
 public:
  explicit PerformErrorInfo(PerformError e) : record(std::move(e)) {}
  std::string Message() const override { return record.Error(); }
  PerformError record;
};

}  // namespace

namespace {
// Has to match the text that hollowmere::MakeNotAllowed puts before its reason; otherwise the
// prefix would appear twice in the message.
constexpr std::string_view kRefusalPrefix = "eventauth: ";
}  // namespace

// An empty ErrMsg alone means success, even if NotAllowed is set.
korvalin::Error InputRoomEventsResponse::Err() const {
  if (ErrMsg.empty()) return korvalin::Error();
  if (NotAllowed) {
    // ErrMsg is the refusal's whole text; its reason is what follows the
    // rules' prefix, which the refusal's own text adds again.
    std::string_view reason = ErrMsg;
    // "eventauth: sender not in room" is cut to "sender not in room"; a text without the prefix is
    // kept whole.
    if (reason.starts_with(kRefusalPrefix)) reason.remove_prefix(kRefusalPrefix.size());
    return hollowmere::MakeNotAllowed(std::string(reason));
  }
  // Any other failure loses its original type on the way and comes back as text, so IsNotAllowed
  // is false for it.
  return NewError(fmt::format("InputRoomEventsResponse: {}", ErrMsg));
}

// The cast prints the number, as in "3 : room is gone".
std::string PerformError::Error() const { return fmt::format("{} : {}", static_cast<int64_t>(Code), Msg); }

korvalin::Error PerformError::ToError() const { return MakeError<PerformErrorInfo>(*this); }

// The pointer leads into the error value, so it must not be used after err and its chain are gone.
const PerformError* FindPerformError(const korvalin::Error& err) {
  const auto* info = As<PerformErrorInfo>(err);
  return info ? &info->record : nullptr;
}

util::JSONResponse PerformError::JSONResponse() const {
  util::JSONResponse res;
  switch (Code) {
    case PerformErrorNotAllowed:
      res = jsonerror::Respond(403, "M_FORBIDDEN", Msg);
      break;
    case PerformErrorBadRequest:
      res = jsonerror::Respond(400, "M_UNKNOWN", Msg);
      break;
    case PerformErrorNoRoom:
      res = jsonerror::Respond(404, "M_NOT_FOUND", Msg);
      break;
    case PerformErrorNoOperation:
      res = jsonerror::Respond(403, "M_FORBIDDEN", Msg);
      break;
    case PerformErrRemote:
      // A status of 0 means that no answer from the remote is known, so Msg cannot be taken for a
      // JSON body and the client gets the general 500.
      if (RemoteCode != 0) {
        // The remote server's own error body, passed through.
        res.Code = static_cast<int>(RemoteCode);
        res.JSON = json::RawJSON(Msg);
      } else {
        res = util::InternalServerError();
      }
      break;
    // Code can hold numbers outside the enumerators, such as the default 0, so this case is
    // reachable.
    default:
      res = util::InternalServerError();
      break;
  }
  // The failure's own text stays in the log.
  if (res.Code == 500) Log().WithField("error", Error()).Error("Room server request failed");
  return res;
}

std::vector<std::string> PerformBackfillRequest::PrevEventIDs() const {
  std::vector<std::string> ids;
  for (const auto& [eventID, prevIDs] : BackwardsExtremities) ids.insert(ids.end(), prevIDs.begin(), prevIDs.end());
  // unique drops only neighbouring repeats, so the sort must come first: $y, $x, $x becomes $x,
  // $x, $y and then $x, $y.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

boost::json::value QueryBulkStateContentResponse::ToJSON() const {
  boost::json::object out;
  for (const auto& [roomID, tuples] : Rooms) {
    for (const auto& [tuple, value] : tuples) {
      std::string key = roomID;
      key += kUnitSeparator;
      key += tuple.EventType;
      key += kUnitSeparator;
      // The separator before the state key is written even when that key is empty, which keeps the
      // count at three parts.
      key += tuple.StateKey;
      out[key] = value;
    }
  }
  return out;
}

Result<QueryBulkStateContentResponse> QueryBulkStateContentResponse::FromJSON(const boost::json::value& v) {
  const auto* obj = v.if_object();
  if (!obj) return NewError("json: bulk state content must be an object");
  QueryBulkStateContentResponse res;
  for (const auto& kv : *obj) {
    std::vector<std::string_view> parts = SplitKey(kv.key());
    // More than three parts are accepted and the surplus is dropped, as when a state key itself
    // holds the separator.
    if (parts.size() < 3) {
      return NewError(fmt::format("json: bulk state content key {} has fewer than 3 parts", json::GoQuote(kv.key())));
    }
    if (!kv.value().is_string()) {
      return NewError(fmt::format("json: bulk state content value of {} must be a string", json::GoQuote(kv.key())));
    }
    hollowmere::StateKeyTuple tuple{std::string(parts[1]), std::string(parts[2])};
    res.Rooms[std::string(parts[0])][std::move(tuple)] = std::string(kv.value().get_string());
  }
  return res;
}

boost::json::value QueryCurrentStateResponse::ToJSON() const {
  boost::json::object out;
  for (const auto& [tuple, ev] : StateEvents) {
    std::string key = tuple.EventType;
    key += kUnitSeparator;
    key += tuple.StateKey;
    // The event is encoded straight into the new member of the object.
    EncodeJSONInto(out[key], ev);
  }
  return out;
}

Result<QueryCurrentStateResponse> QueryCurrentStateResponse::FromJSON(const boost::json::value& v) {
  const auto* obj = v.if_object();
  if (!obj) return NewError("json: current state must be an object");
  QueryCurrentStateResponse res;
  for (const auto& kv : *obj) {
    std::vector<std::string_view> parts = SplitKey(kv.key());
    if (parts.size() < 2) {
      return NewError(fmt::format("json: current state key {} has fewer than 2 parts", json::GoQuote(kv.key())));
    }
    // A fresh event per key, so nothing carries over from the one before.
    hollowmere::HeaderedEvent ev;
    // KV_TRY returns the decoder's error at once, so a single bad event fails the whole response
    // and no partial state is handed out.
    KV_TRY(DecodeJSONInto(kv.value(), ev, kv.key()));
    res.StateEvents[hollowmere::StateKeyTuple{std::string(parts[0]), std::string(parts[1])}] = std::move(ev);
  }
  return res;
}

}  // namespace korvalin::roomserver::api
