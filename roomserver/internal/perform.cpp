/*
 * Passes forget and publish requests on to the database. Forgetting returns the database's error
 * directly, while publishing copies its message into the response.
 */
#include "roomserver/internal/perform.h"

namespace korvalin::roomserver::internal {

Error Forgetter::PerformForget(Context ctx, const api::PerformForgetRequest& req, api::PerformForgetResponse&) {
  return DB->ForgetRoom(ctx, req.UserID, req.RoomID, true);
}

void Publisher::PerformPublish(Context ctx, const api::PerformPublishRequest& req, api::PerformPublishResponse& res) {
  // Any other visibility, including an empty one, passes false.
  if (Error err = DB->PublishRoom(ctx, req.RoomID, req.Visibility == "public")) {
    api::PerformError perr;
    perr.Msg = err.Message();
    res.Error = std::move(perr);
  }
}

}  // namespace korvalin::roomserver::internal
