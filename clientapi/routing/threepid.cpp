#include "clientapi/threepid/threepid.h"

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "hollowmere/identifiers.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace {

util::JSONResponse Untrusted(const std::string& server) {
  return jsonerror::Respond(400, "M_SERVER_NOT_TRUSTED", "Untrusted server '" + server + "'");
}

util::JSONResponse InUse() {
  return jsonerror::Respond(400, "M_THREEPID_IN_USE", "This third-party identifier is already in use");
}

}  // namespace

util::JSONResponse RequestEmailToken(http::Request& req, userutil::AccountDatabase* accountDB,
                                     threepid::IdentityClient& ids) {
  threepid::EmailAssociationRequest body;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v)
            .String("id_server", &body.IDServer)
            .String("client_secret", &body.Secret)
            .String("email", &body.Email)
            .Int("send_attempt", &body.SendAttempt)
            .Err();
      })) {
    return *bad;
  }
  auto bound = accountDB->GetLocalpartForThreePID(req.ctx, body.Email, "email");
  if (!bound.ok()) {
    util::GetLogger(req.ctx).WithError(bound.error()).Error("accountDB.GetLocalpartForThreePID failed");
    return jsonerror::InternalServerError();
  }
  if (!bound->empty()) return InUse();
  auto sid = ids.CreateSession(req.ctx, body);
  if (!sid.ok()) {
    if (Is(sid.error(), threepid::ErrNotTrusted)) return Untrusted(body.IDServer);
    util::GetLogger(req.ctx).WithError(sid.error()).Error("threepid.CreateSession failed");
    return jsonerror::InternalServerError();
  }
  return util::JSONResponse{200, boost::json::object{{"sid", *sid}}, {}};
}

util::JSONResponse CheckAndSave3PIDAssociation(http::Request& req, userutil::AccountDatabase* accountDB,
                                               const Device& dev, threepid::IdentityClient& ids) {
  threepid::EmailAssociationCheckRequest body;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v)
            .Object("threePidCreds",
                    [&](const boost::json::value& c) {
                      return httputil::ObjectReader(c)
                          .String("sid", &body.Creds.SID)
                          .String("id_server", &body.Creds.IDServer)
                          .String("client_secret", &body.Creds.Secret)
                          .Err();
                    })
            .Bool("bind", &body.Bind)
            .Err();
      })) {
    return *bad;
  }
  auto assoc = ids.CheckAssociation(req.ctx, body.Creds);
  if (!assoc.ok()) {
    if (Is(assoc.error(), threepid::ErrNotTrusted)) return Untrusted(body.Creds.IDServer);
    util::GetLogger(req.ctx).WithError(assoc.error()).Error("threepid.CheckAssociation failed");
    return jsonerror::InternalServerError();
  }
  if (!assoc->verified) return jsonerror::Respond(400, "M_THREEPID_AUTH_FAILED", "Failed to auth 3pid");

  // Nothing is published for an identifier that is bound here already.
  auto bound = accountDB->GetLocalpartForThreePID(req.ctx, assoc->address, assoc->medium);
  if (!bound.ok()) {
    util::GetLogger(req.ctx).WithError(bound.error()).Error("accountDB.GetLocalpartForThreePID failed");
    return jsonerror::InternalServerError();
  }
  if (!bound->empty()) return InUse();

  if (body.Bind) {
    if (Error err = ids.PublishAssociation(body.Creds, dev.UserID)) {
      if (Is(err, threepid::ErrNotTrusted)) return Untrusted(body.Creds.IDServer);
      util::GetLogger(req.ctx).WithError(err).Error("threepid.PublishAssociation failed");
      return jsonerror::InternalServerError();
    }
  }
  auto split = hollowmere::SplitID('@', dev.UserID);
  if (!split.ok()) {
    util::GetLogger(req.ctx).WithError(split.error()).Error("hollowmere.SplitID failed");
    return jsonerror::InternalServerError();
  }
  if (Error err = accountDB->SaveThreePIDAssociation(req.ctx, assoc->address, split->localpart, assoc->medium)) {
    if (accountDB->IsThreePIDInUse(err)) return InUse();
    util::GetLogger(req.ctx).WithError(err).Error("accountsDB.SaveThreePIDAssociation failed");
    return jsonerror::InternalServerError();
  }
  return util::JSONResponse{200, boost::json::object{}, {}};
}

util::JSONResponse GetAssociated3PIDs(http::Request& req, userutil::AccountDatabase* accountDB, const Device& dev) {
  auto split = hollowmere::SplitID('@', dev.UserID);
  if (!split.ok()) {
    util::GetLogger(req.ctx).WithError(split.error()).Error("hollowmere.SplitID failed");
    return jsonerror::InternalServerError();
  }
  auto list = accountDB->GetThreePIDsForLocalpart(req.ctx, split->localpart);
  if (!list.ok()) {
    util::GetLogger(req.ctx).WithError(list.error()).Error("accountDB.GetThreePIDsForLocalpart failed");
    return jsonerror::InternalServerError();
  }
  boost::json::array out;
  for (const auto& t : *list) out.push_back(boost::json::object{{"address", t.Address}, {"medium", t.Medium}});
  return util::JSONResponse{200, boost::json::object{{"threepids", std::move(out)}}, {}};
}

util::JSONResponse Forget3PID(http::Request& req, const Device& dev, userutil::AccountDatabase* accountDB) {
  userapi::api::ThreePID body;
  if (auto bad = httputil::UnmarshalJSONRequest(req, [&](const boost::json::value& v) {
        return httputil::ObjectReader(v).String("address", &body.Address).String("medium", &body.Medium).Err();
      })) {
    return *bad;
  }
  auto bound = accountDB->GetLocalpartForThreePID(req.ctx, body.Address, body.Medium);
  if (!bound.ok()) {
    util::GetLogger(req.ctx).WithError(bound.error()).Error("accountDB.GetLocalpartForThreePID failed");
    return jsonerror::InternalServerError();
  }
  auto split = hollowmere::SplitID('@', dev.UserID);
  if (!split.ok()) {
    util::GetLogger(req.ctx).WithError(split.error()).Error("hollowmere.SplitID failed");
    return jsonerror::InternalServerError();
  }
  if (!bound->empty() && *bound != split->localpart) {
    return jsonerror::Respond(403, "M_FORBIDDEN", "This third-party identifier is bound to another account");
  }
  if (Error err = accountDB->RemoveThreePIDAssociation(req.ctx, body.Address, body.Medium)) {
    util::GetLogger(req.ctx).WithError(err).Error("accountDB.RemoveThreePIDAssociation failed");
    return jsonerror::InternalServerError();
  }
  return util::JSONResponse{200, boost::json::object{}, {}};
}

}  // namespace korvalin::clientapi::routing
