// A user's account data (global or per room), the fully-read marker and
// room tags. The user API stores them; every change is announced on the
// client-data topic for the sync API.

#include <boost/json.hpp>
#include <charconv>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace uapi = userapi::api;
using Resp = util::JSONResponse;

namespace {

// Success is answered with an empty JSON object, so clients still get a body they can parse.
Resp ok() { return Resp{200, boost::json::object{}, {}}; }

Resp notSameUser() { return jsonerror::Respond(403, "M_FORBIDDEN", "userID does not match the current user"); }

// ---- Tags ----

// A tag's "order", a 32-bit float: written in its shortest form, as the
// float it is, and left out when zero.
struct TagProperties {
  // Zero doubles as "not set": FromJSON leaves it for a missing or null order, and ToJSON then
  // drops the member. A tag sent with "order":0 is therefore stored as {}.
  float Order = 0;

  boost::json::value ToJSON() const {
    boost::json::object o;
    if (Order != 0) {
      char buf[32];
      // to_chars on a float gives the shortest digits that read back as that float. 0.1f becomes
      // the text 0.1, which parse turns into the double nearest 0.1; assigning the float directly
      // would widen it to 0.10000000149011612.
      auto end = std::to_chars(buf, buf + sizeof buf, Order).ptr;
      o["order"] = boost::json::parse(std::string_view(buf, end - buf));
    }
    return o;
  }
  // Reads both the body of a PUT and the tags already stored, so a stricter check here would also
  // make saved tags unreadable. Members other than "order" are dropped.
  static Result<TagProperties> FromJSON(const boost::json::value& v) {
    TagProperties p;
    if (!v.is_object()) return NewError("json: cannot unmarshal a non-object into the tag");
    if (const auto* order = v.as_object().if_contains("order"); order && !order->is_null()) {
      // is_number covers signed, unsigned and floating values, and to_number<double> converts
      // whichever it is before the narrowing to float.
      if (!order->is_number()) return NewError("json: cannot unmarshal a non-number into the field \"order\"");
      p.Order = static_cast<float>(order->to_number<double>());
    }
    return p;
  }
};
using TagMap = std::map<std::string, TagProperties>;

// The room's saved tags; absent when the room was never tagged.
Result<std::optional<TagMap>> obtainSavedTags(http::Request& req, const std::string& userID, const std::string& roomID,
                                              uapi::UserInternalAPI* userAPI) {
  uapi::QueryAccountDataResponse res;
  KV_TRY(userAPI->QueryAccountData(req.ctx, {userID, roomID, "m.tag"}, res));
  auto room = res.RoomAccountData.find(roomID);
  // A missing room and a room without an "m.tag" item both count as never tagged, which is a
  // success with an empty optional and not an error.
  if (room == res.RoomAccountData.end()) return std::optional<TagMap>();
  auto item = room->second.find("m.tag");
  if (item == room->second.end()) return std::optional<TagMap>();
  boost::system::error_code ec;
  boost::json::value content = boost::json::parse(item->second, ec);
  // Unreadable content is an error and not an empty map; otherwise PutTag would save a map holding
  // just the new tag over it.
  if (ec) return Errorf("json.Unmarshal: {}", ec.message());
  TagMap tags;
  if (const auto* obj = content.if_object()) {
    // Content without a "tags" object yields a present but empty map, which GetTags shows as {}
    // where a room never tagged gives null.
    if (const auto* list = obj->if_contains("tags"); list && list->is_object()) {
      for (const auto& [name, props] : list->as_object()) {
        // One saved tag that FromJSON refuses fails the whole read.
        KV_ASSIGN_OR_RETURN(tags[name], TagProperties::FromJSON(props));
      }
    }
  }
  return std::optional<TagMap>(std::move(tags));
}

boost::json::value tagsJSON(const TagMap& tags) {
  boost::json::object o;
  for (const auto& [name, props] : tags) o[name] = props.ToJSON();
  return o;
}

// Writes the complete map as the room's "m.tag" item, so callers first read the saved tags, change
// that map and pass all of it back.
Error saveTagData(http::Request& req, const std::string& userID, const std::string& roomID,
                  uapi::UserInternalAPI* userAPI, const TagMap& tags) {
  uapi::InputAccountDataRequest in;
  in.UserID = userID;
  in.RoomID = roomID;
  in.DataType = "m.tag";
  in.AccountData = boost::json::serialize(boost::json::object{{"tags", tagsJSON(tags)}});
  uapi::InputAccountDataResponse res;
  return userAPI->InputAccountData(req.ctx, in, res);
}

// The tags are already stored when this runs, so a failed notice is logged and the request still
// succeeds. storeAccountData differs: there it turns into a 500.
void announceTags(http::Request& req, producers::SyncAPIProducer& syncProducer, const std::string& userID,
                  const std::string& roomID) {
  if (Error err = syncProducer.SendData(userID, roomID, "m.tag")) {
    util::GetLogger(req.ctx).WithError(err).Error("Failed to send m.tag account data update to syncapi");
  }
}

// Stores one account data item and announces it.
Resp storeAccountData(http::Request& req, uapi::UserInternalAPI* userAPI, const std::string& userID,
                      const std::string& roomID, const std::string& dataType, std::string content,
                      producers::SyncAPIProducer& syncProducer) {
  uapi::InputAccountDataRequest in{userID, roomID, dataType, std::move(content)};
  uapi::InputAccountDataResponse res;
  if (Error err = userAPI->InputAccountData(req.ctx, in, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("userAPI.InputAccountData failed");
    return Resp{500, util::MessageBody(err.Message()), {}};
  }
  // Sent after the store has succeeded, so the sync API isn't told of a change that was never
  // saved. If the notice fails, the client gets a 500 although the data is stored; repeating the
  // request stores and announces it again.
  if (Error err = syncProducer.SendData(userID, roomID, dataType)) {
    util::GetLogger(req.ctx).WithError(err).Error("syncProducer.SendData failed");
    return jsonerror::InternalServerError();
  }
  return ok();
}

}  // namespace

Resp GetAccountData(http::Request& req, uapi::UserInternalAPI* userAPI, const Device& dev, const std::string& userID,
                    const std::string& roomID, const std::string& dataType) {
  // userID is the one named by the request and dev is the caller's device; the two must agree
  // before anything is read.
  if (userID != dev.UserID) return notSameUser();
  uapi::QueryAccountDataResponse res;
  if (Error err = userAPI->QueryAccountData(req.ctx, {userID, roomID, dataType}, res)) {
    util::GetLogger(req.ctx).WithError(err).Error("userAPI.QueryAccountData failed");
    return Resp{500, util::MessageBody("userAPI.QueryAccountData: " + err.Message()), {}};
  }
  // items points into res and copies nothing, so res must outlive it. It becomes null when a room
  // was asked for and has no data, which ends in the same 404 as a missing type.
  const std::map<std::string, uapi::RawJSON>* items = &res.GlobalAccountData;
  if (!roomID.empty()) {
    auto room = res.RoomAccountData.find(roomID);
    items = room == res.RoomAccountData.end() ? nullptr : &room->second;
  }
  if (items) {
    // The stored text goes out as raw JSON, without being parsed and written again.
    if (auto it = items->find(dataType); it != items->end()) return Resp{200, json::RawJSON(it->second), {}};
  }
  return jsonerror::Respond(404, "M_NOT_FOUND", "data not found");
}

Resp SaveAccountData(http::Request& req, uapi::UserInternalAPI* userAPI, const Device& dev, const std::string& userID,
                     const std::string& roomID, const std::string& dataType, producers::SyncAPIProducer& syncProducer) {
  if (userID != dev.UserID) return notSameUser();
  // An empty body is told apart from a malformed one: M_NOT_JSON here, M_BAD_JSON below.
  if (req.body.empty()) return jsonerror::Respond(400, "M_NOT_JSON", "Content not JSON");
  // Set only through read_markers, which checks the room.
  if (dataType == "m.fully_read") return jsonerror::Respond(403, "M_FORBIDDEN", "Unable to set read marker");
  // Placed before the parse so that an oversized body is refused without the work of parsing it.
  if (auto tooLarge = httputil::CheckBodySize(req)) return *tooLarge;
  // The parse is a syntax check and its result is discarded. What gets stored is req.body as sent,
  // so the client's spacing and number forms are kept.
  boost::system::error_code ec;
  (void)boost::json::parse(req.body, ec);
  if (ec) return jsonerror::Respond(400, "M_BAD_JSON", "Bad JSON content");
  return storeAccountData(req, userAPI, userID, roomID, dataType, req.body, syncProducer);
}

Resp SaveReadMarker(http::Request& req, uapi::UserInternalAPI* userAPI, RoomserverAPI& rsAPI, EDUAPI& eduAPI,
                    producers::SyncAPIProducer& syncProducer, const Device& dev, const std::string& roomID,
                    clocks::Clock& clock) {
  // Membership is checked before the body is read, so a non-member gets that answer even when the
  // body is malformed too.
  if (auto notMember = checkMemberInRoom(req.ctx, rsAPI, dev.UserID, roomID)) return *notMember;
  std::string fullyRead, read;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).String("m.fully_read", &fullyRead).String("m.read", &read).Err();
      })) {
    return *bad;
  }
  // Both strings start empty, so an absent member and an empty one look alike. m.fully_read is
  // required, while m.read may be missing.
  if (fullyRead.empty()) return jsonerror::Respond(400, "M_BAD_JSON", "Missing m.fully_read mandatory field");
  // Calls the store directly, since SaveAccountData refuses the m.fully_read type.
  Resp stored = storeAccountData(req, userAPI, dev.UserID, roomID, "m.fully_read",
                                 boost::json::serialize(boost::json::object{{"event_id", fullyRead}}), syncProducer);
  // The receipt is sent after the marker is stored and announced. A failure there reaches the
  // client, but the marker stays saved.
  if (stored.Code != 200 || read.empty()) return stored;
  return SetReceipt(req, eduAPI, rsAPI, dev, roomID, "m.read", read, clock);
}

Resp GetTags(http::Request& req, uapi::UserInternalAPI* userAPI, const Device& dev, const std::string& userID,
             const std::string& roomID) {
  if (userID != dev.UserID) return jsonerror::Respond(403, "M_FORBIDDEN", "Cannot retrieve another user's tags");
  auto tags = obtainSavedTags(req, userID, roomID, userAPI);
  if (!tags.ok()) {
    util::GetLogger(req.ctx).WithError(tags.error()).Error("obtainSavedTags failed");
    return jsonerror::InternalServerError();
  }
  // Null stands for a room never tagged; a room whose last tag was deleted has a saved empty map
  // and gives {}.
  boost::json::value list = *tags ? tagsJSON(**tags) : boost::json::value(nullptr);
  return Resp{200, boost::json::object{{"tags", std::move(list)}}, {}};
}

Resp PutTag(http::Request& req, uapi::UserInternalAPI* userAPI, const Device& dev, const std::string& userID,
            const std::string& roomID, const std::string& tag, producers::SyncAPIProducer& syncProducer) {
  if (userID != dev.UserID) return jsonerror::Respond(403, "M_FORBIDDEN", "Cannot modify another user's tags");
  TagProperties props;
  // The lambda names Error as its return type because "return {}" alone gives the compiler nothing
  // to deduce it from.
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) -> Error {
        KV_ASSIGN_OR_RETURN(props, TagProperties::FromJSON(v));
        return {};
      })) {
    return *bad;
  }
  auto saved = obtainSavedTags(req, userID, roomID, userAPI);
  if (!saved.ok()) {
    util::GetLogger(req.ctx).WithError(saved.error()).Error("obtainSavedTags failed");
    return jsonerror::InternalServerError();
  }
  // The first tag in a room starts from an empty map.
  TagMap tags = saved->value_or(TagMap{});
  // Replaces the tag's properties as a whole: with "order":0.5 saved, a PUT of {} leaves the tag
  // without an order.
  tags[tag] = props;
  if (Error err = saveTagData(req, userID, roomID, userAPI, tags)) {
    util::GetLogger(req.ctx).WithError(err).Error("saveTagData failed");
    return jsonerror::InternalServerError();
  }
  announceTags(req, syncProducer, userID, roomID);
  return ok();
}

Resp DeleteTag(http::Request& req, uapi::UserInternalAPI* userAPI, const Device& dev, const std::string& userID,
               const std::string& roomID, const std::string& tag, producers::SyncAPIProducer& syncProducer) {
  if (userID != dev.UserID) return jsonerror::Respond(403, "M_FORBIDDEN", "Cannot modify another user's tags");
  auto saved = obtainSavedTags(req, userID, roomID, userAPI);
  if (!saved.ok()) {
    util::GetLogger(req.ctx).WithError(saved.error()).Error("obtainSavedTags failed");
    return jsonerror::InternalServerError();
  }
  // Deleting a tag that isn't there succeeds without a write or a notice, so a repeated DELETE is
  // answered like the first.
  if (!*saved || !(*saved)->count(tag)) return ok();
  TagMap tags = **saved;
  tags.erase(tag);
  if (Error err = saveTagData(req, userID, roomID, userAPI, tags)) {
    util::GetLogger(req.ctx).WithError(err).Error("saveTagData failed");
    return jsonerror::InternalServerError();
  }
  announceTags(req, syncProducer, userID, roomID);
  return ok();
}

}  // namespace korvalin::clientapi::routing
