// The sync filter routes: a user stores filters and reads them back by ID.

#include "hollowmere/identifiers.h"
#include "internal/json/json.h"
#include "internal/log.h"
#include "syncapi/routing/routing.h"
#include "util/jsonerror.h"

namespace korvalin::syncapi::routing {

// Stores a user's sync filters and reads them back, keyed by the localpart of the user ID plus a
// filter ID. Both handlers first require the path's user to be the device's own, then split that
// ID. PutFilter decodes the body, fills in a missing timeline limit, validates and stores, and the
// ID it returns is the one GetFilter takes later.
util::JSONResponse GetFilter(http::Request& req, const userapi::api::Device& device, storage::Database& db,
                             const std::string& userID, const std::string& filterID) {
  // The whole user ID is compared here because only its localpart goes on to the store.
  if (userID != device.UserID) return jsonerror::Respond(403, "M_FORBIDDEN", "Cannot get filters for other users");
  auto local = hollowmere::SplitID('@', userID);
  if (!local.ok()) {
    util::GetLogger(req.ctx).WithError(local.error()).Error("hollowmere.SplitID failed");
    return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
  }
  auto filter = db.GetFilter(req.ctx, local->localpart, filterID);
  if (!filter.ok()) return jsonerror::Respond(400, "M_NOT_FOUND", "No such filter");
  return util::JSONResponse{200, boost::json::value(filter->ToJSON()), {}};
}

util::JSONResponse PutFilter(http::Request& req, const userapi::api::Device& device, storage::Database& db,
                             const std::string& userID) {
  if (userID != device.UserID) return jsonerror::Respond(403, "M_FORBIDDEN", "Cannot create filters for other users");
  auto local = hollowmere::SplitID('@', userID);
  if (!local.ok()) {
    util::GetLogger(req.ctx).WithError(local.error()).Error("hollowmere.SplitID failed");
    return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
  }
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(req.body, ec);
  hollowmere::Filter filter;
  // A syntax error skips UpdateFromJSON, so the filter is decoded only from a parsed body; both
  // kinds of failure share the 400 below.
  Error decodeErr = ec ? NewError(ec.message()) : filter.UpdateFromJSON(body);
  if (decodeErr) {
    return jsonerror::Respond(400, "M_BAD_JSON",
                              "The request body could not be decoded into valid JSON. " + decodeErr.Message());
  }
  // Looks in the request body, not the decoded filter, for the limit: a body of {} gets 20. This
  // must follow the decoding, which fills the filter, and precede Validate, so that the default is
  // checked too.
  if (!json::Get(body, "room.timeline.limit")) {
    util::GetLogger(req.ctx).Info("missing timeline limit, using default");
    filter.Room.Timeline.Limit = 20;
  }
  if (Error err = filter.Validate()) return jsonerror::Respond(400, "M_BAD_JSON", "Invalid filter: " + err.Message());
  auto id = db.PutFilter(req.ctx, local->localpart, filter);
  if (!id.ok()) {
    util::GetLogger(req.ctx).WithError(id.error()).Error("syncDB.PutFilter failed");
    return jsonerror::Respond(500, "M_UNKNOWN", "Internal Server Error");
  }
  return util::JSONResponse{200, boost::json::object{{"filter_id", *id}}, {}};
}

}  // namespace korvalin::syncapi::routing
