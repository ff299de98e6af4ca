#pragma once
// User-interactive authentication for routes that make a logged-in user
// prove their password again (deactivation, device deletion).

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "clientapi/auth/password.h"
#include "internal/clock.h"
#include "internal/context.h"
#include "internal/httputil/interfaces.h"
#include "setup/config/config.h"
#include "util/json.h"

namespace korvalin::clientapi::auth {

class UserInteractive {
 public:
  // Sessions never completed are forgotten after this long.
  static constexpr std::chrono::minutes kSessionLifetime{30};

  // The single flow ["m.login.password"] over getAccountByPassword.
  UserInteractive(GetAccountByPasswordFunc getAccountByPassword, const config::ClientAPI* cfg,
                  std::shared_ptr<clocks::Clock> clock = nullptr);

  std::vector<config::AuthFlow> Flows;
  std::map<std::string, std::unique_ptr<Type>> Types;

  // The login the "auth" object of body proved for device, or the answer.
  std::variant<Login, util::JSONResponse> Verify(Context ctx, const std::string& body,
                                                 const ::korvalin::httputil::Device& device);
  // 401 with a new session, or 500.
  util::JSONResponse NewSession();
  // 401: errBody merged with the challenge of session (challenge keys win).
  util::JSONResponse ResponseWithChallenge(const std::string& sessionID, const boost::json::value& errBody);
  bool IsSingleStageFlow(const std::string& authType) const;

  size_t SessionCountForTest();

 private:
  boost::json::object Challenge(const std::string& sessionID);
  void SweepLocked();

  const config::ClientAPI* cfg_;
  std::shared_ptr<clocks::Clock> clock_;
  struct Session {
    std::vector<std::string> completed;
    std::chrono::steady_clock::time_point created;
  };
  std::mutex mu_;
  std::map<std::string, Session> sessions_;            // guarded by mu_
  std::chrono::steady_clock::time_point lastSweep_{};  // guarded by mu_
};

// True when completed covers every stage of required (sorted walk;
// duplicates in required need as many completed entries).
bool checkFlows(std::vector<std::string> completed, std::vector<std::string> required);
// True when checkFlows holds for some flow.
bool checkFlowCompleted(const std::vector<std::string>& completed, const std::vector<config::AuthFlow>& flows);

boost::json::value FlowsToJSON(const std::vector<config::AuthFlow>& flows);

}  // namespace korvalin::clientapi::auth
