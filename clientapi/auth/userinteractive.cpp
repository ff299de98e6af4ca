/*
 * Makes a logged-in user prove their password again before a sensitive request goes ahead. A body
 * without "auth" gets a 401 challenge with a new session ID; a body with it is sent to the stage
 * named by its type, and the proven login must belong to the calling device's user. Sessions live
 * in a map guarded by mu_, expire after kSessionLifetime and are removed on success. The lock is
 * held only around map access, not while a stage runs.
 */
#include "clientapi/auth/userinteractive.h"

#include <algorithm>

#include "clientapi/auth/auth.h"
#include "clientapi/userutil/userutil.h"
#include "hollowmere/identifiers.h"
#include "internal/log.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::auth {

namespace {
// The text of a member: a string's value, "" when absent or null, else its
// JSON text.
std::string MemberText(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return "";
  if (it->value().is_string()) return std::string(it->value().as_string());
  // A number is turned into its JSON text, so a type of 5 is reported as "unknown auth.type: 5"
  // rather than as missing.
  return boost::json::serialize(it->value());
}
}  // namespace

boost::json::value FlowsToJSON(const std::vector<config::AuthFlow>& flows) {
  boost::json::array a;
  for (const auto& f : flows) {
    boost::json::array stages;
    for (const auto& s : f.Stages) stages.emplace_back(s);
    a.push_back(boost::json::object{{"stages", std::move(stages)}});
  }
  return a;
}

UserInteractive::UserInteractive(GetAccountByPasswordFunc getAccountByPassword, const config::ClientAPI* cfg,
                                 std::shared_ptr<clocks::Clock> clock)
    : cfg_(cfg), clock_(clocks::OrSystem(std::move(clock))) {
  auto pw = std::make_unique<LoginTypePassword>(std::move(getAccountByPassword), cfg);
  // Flows and Types use the same name, so the stage offered to clients is one that Verify can
  // find.
  Flows.push_back(config::AuthFlow{{pw->Name()}});
  std::string name = pw->Name();
  Types.emplace(name, std::move(pw));
}

bool UserInteractive::IsSingleStageFlow(const std::string& authType) const {
  for (const auto& f : Flows) {
    if (f.Stages.size() == 1 && f.Stages[0] == authType) return true;
  }
  return false;
}

// The caller must hold mu_. The scan runs at most once a minute, so an expired session can stay in
// the map for a while; code that finds one must check its age itself.
void UserInteractive::SweepLocked() {
  auto now = clock_->Steady();
  if (now - lastSweep_ < std::chrono::minutes(1)) return;
  lastSweep_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.created >= kSessionLifetime) {
      // erase returns the next element, so the iterator is advanced only in the other branch.
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t UserInteractive::SessionCountForTest() {
  std::lock_guard<std::mutex> g(mu_);
  SweepLocked();
  return sessions_.size();
}

// Locks mu_ itself, and the mutex is not recursive, so callers must have released it. An unknown
// ID is echoed with an empty completed list.
boost::json::object UserInteractive::Challenge(const std::string& sessionID) {
  boost::json::array completed;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(sessionID);
    if (it != sessions_.end()) {
      for (const auto& s : it->second.completed) completed.emplace_back(s);
    }
  }
  return boost::json::object{
      {"completed", std::move(completed)},
      {"flows", FlowsToJSON(Flows)},
      {"session", sessionID},
      {"params", boost::json::object{}},
  };
}

util::JSONResponse UserInteractive::NewSession() {
  auto session = GenerateAccessToken();
  if (!session.ok()) {
    Log().WithError(session.error()).Error("failed to generate session ID");
    return jsonerror::InternalServerError();
  }
  {
    // This scope ends before Challenge is called below, which takes the same lock.
    std::lock_guard<std::mutex> g(mu_);
    SweepLocked();
    sessions_[*session] = Session{{}, clock_->Steady()};
  }
  return util::JSONResponse{401, Challenge(*session), {}};
}

util::JSONResponse UserInteractive::ResponseWithChallenge(const std::string& sessionID,
                                                          const boost::json::value& errBody) {
  // The map sorts the keys, so the merged body comes out alphabetically: completed, errcode,
  // error, flows, params, session. The challenge is written second and replaces members of the
  // same name.
  std::map<std::string, boost::json::value> merged;
  if (errBody.is_object()) {
    for (const auto& kv : errBody.as_object()) merged[std::string(kv.key())] = kv.value();
  }
  for (const auto& kv : Challenge(sessionID)) merged[std::string(kv.key())] = kv.value();
  boost::json::object out;
  for (auto& [k, v] : merged) out[k] = std::move(v);
  return util::JSONResponse{401, std::move(out), {}};
}

std::variant<Login, util::JSONResponse> UserInteractive::Verify(Context ctx, const std::string& body,
                                                                const ::korvalin::httputil::Device& device) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  // An empty body, invalid JSON, a non-object and a missing "auth" all count as a first attempt
  // and get a challenge instead of a 400.
  if (ec || !v.is_object() || !v.as_object().contains("auth")) return NewSession();
  const boost::json::value& authValue = v.as_object().at("auth");
  // A null or otherwise non-object "auth" becomes an empty object, whose stage is "", and is
  // refused as an unknown type.
  boost::json::object authObj = authValue.is_object() ? authValue.as_object() : boost::json::object{};

  std::string stage = MemberText(authObj, "type");
  auto type = Types.find(stage);
  if (type == Types.end()) return jsonerror::Respond(400, "M_BAD_JSON", "unknown auth.type: " + stage);

  std::string session = MemberText(authObj, "session");
  bool known;
  {
    std::lock_guard<std::mutex> g(mu_);
    SweepLocked();
    auto it = sessions_.find(session);
    // The age is checked as well as the presence, because SweepLocked may have skipped its scan
    // within the last minute.
    known = it != sessions_.end() && clock_->Steady() - it->second.created < kSessionLifetime;
  }
  // A stage that forms a flow by itself completes it in one request, so it may arrive without a
  // session; other stages need a live one.
  if (!known && !IsSingleStageFlow(stage)) {
    return jsonerror::Respond(400, "M_UNKNOWN", "missing or unknown auth.session");
  }
  // Decoding first keeps malformed requests at 400. Left to Login, the same error would come back
  // through the challenge below as a 401.
  if (Error err = type->second->DecodeRequest(authValue)) {
    return jsonerror::Respond(400, "M_BAD_JSON",
                              "The request body could not be decoded into valid JSON. " + err.Message());
  }

  auto result = type->second->Login(ctx, authObj);
  if (auto* answer = std::get_if<util::JSONResponse>(&result)) {
    // Only the JSON body of the stage's answer is kept; its status is replaced, so the 403 for a
    // wrong password reaches the client as 401.
    const boost::json::value* errBody = std::get_if<boost::json::value>(&answer->JSON);
    return ResponseWithChallenge(session, errBody ? *errBody : boost::json::value());
  }
  Login login = std::get<Login>(std::move(result));

  // A correct password is not enough: it must be for the caller's own account. Otherwise alice's
  // device could be used with bob's credentials. The refusal has the same text as a wrong
  // password.
  auto callerLocal = hollowmere::SplitID('@', device.UserID);
  auto loginLocal = userutil::ParseUsernameParam(login.Username(), cfg_->Matrix->ServerName);
  if (!callerLocal.ok() || !loginLocal.ok() || *loginLocal != callerLocal->localpart) {
    return ResponseWithChallenge(
        session,
        jsonerror::MatrixError{"M_FORBIDDEN", "username or password was incorrect, or the account does not exist"}
            .ToJSON());
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // Reached only on success, so a failed attempt leaves its session usable for another try.
    // Erasing an ID that is not in the map does nothing.
    sessions_.erase(session);
  }
  return login;
}

// Both lists are taken by value because they are sorted here. With completed {a, c} and required
// {a, b}, "a" moves next to 1, "c" does not match "b", and the result is false. An empty required
// list is satisfied at once.
bool checkFlows(std::vector<std::string> completed, std::vector<std::string> required) {
  std::sort(completed.begin(), completed.end());
  std::sort(required.begin(), required.end());
  size_t next = 0;
  for (const auto& c : completed) {
    if (next == required.size()) break;
    if (c == required[next]) ++next;
  }
  return next == required.size();
}

bool checkFlowCompleted(const std::vector<std::string>& completed, const std::vector<config::AuthFlow>& flows) {
  for (const auto& f : flows) {
    if (checkFlows(completed, f.Stages)) return true;
  }
  return false;
}

}  // namespace korvalin::clientapi::auth
