#pragma once
// Servers for the tests and benchmarks of the experimental features: the
// process base over a directory of their own, a real room server, both
// features mounted, and, when asked, an overlay node that serves the
// federation routes and carries the federation calls to other such
// servers in the same process. Also rooms whose events are signed by the
// servers' keys and handed to chosen room servers.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "federationsender/api/nofederation.h"
#include "hollowmere/client.h"
#include "hollowmere/event.h"
#include "hollowmere/keyring.h"
#include "internal/http/server.h"
#include "internal/httputil/interfaces.h"
#include "mscs/federation.h"
#include "mscs/msc2836/msc2836.h"
#include "mscs/msc2946/msc2946.h"
#include "overlay/yggconn/node.h"
#include "roomserver/api/internal_api.h"
#include "setup/base.h"

namespace korvalin::mscs::testing {

// Access tokens of devices made up on the spot.
class Tokens final : public httputil::UserInternalAPI {
 public:
  // A device of the user; its token.
  std::string Add(const std::string& userID);
  Error QueryAccessToken(Context ctx, const httputil::QueryAccessTokenRequest& req,
                         httputil::QueryAccessTokenResponse& res) override;

 private:
  std::mutex mu_;
  std::map<std::string, httputil::Device> devices_;  // guarded by mu_
};

// Federation calls answered by functions the test sets, each call
// recorded; the joined servers are the room server's, as the direct
// stand-in gives them, unless Hosts is set.
class ScriptedFederation final : public FederationAPI {
 public:
  using ThreadAnswer = std::function<Result<hollowmere::MSC2836EventRelationshipsResponse>(
      const hollowmere::MSC2836EventRelationshipsRequest&)>;
  using SpacesAnswer = std::function<Result<hollowmere::MSC2946SpacesResponse>(
      const std::string& roomID, const hollowmere::MSC2946SpacesRequest&)>;
  struct ThreadCall {
    hollowmere::ServerName Server;
    hollowmere::MSC2836EventRelationshipsRequest Request;
  };
  struct SpacesCall {
    hollowmere::ServerName Server;
    std::string RoomID;
    hollowmere::MSC2946SpacesRequest Request;
  };

  void SetRoomserver(roomserver::api::RoomserverInternalAPI* rs) { rs_ = rs; }

  Error QueryJoinedHostServerNamesInRoom(Context ctx, const QueryJoinedHostServerNamesInRoomRequest& req,
                                         QueryJoinedHostServerNamesInRoomResponse& res) override;
  Result<hollowmere::MSC2836EventRelationshipsResponse> MSC2836EventRelationships(
      Context ctx, const hollowmere::ServerName& destination, const hollowmere::MSC2836EventRelationshipsRequest& r,
      const hollowmere::RoomVersion& roomVersion) override;
  Result<hollowmere::MSC2946SpacesResponse> MSC2946Spaces(Context ctx, const hollowmere::ServerName& destination,
                                                          const std::string& roomID,
                                                          const hollowmere::MSC2946SpacesRequest& r) override;

  std::vector<ThreadCall> ThreadCalls();
  std::vector<SpacesCall> SpacesCalls();

  // Set before the calls begin.
  std::function<Result<std::vector<hollowmere::ServerName>>(const std::string& roomID)> Hosts;
  std::map<hollowmere::ServerName, ThreadAnswer> Threads;
  std::map<hollowmere::ServerName, SpacesAnswer> Spaces;

 private:
  roomserver::api::RoomserverInternalAPI* rs_ = nullptr;
  std::mutex mu_;
  std::vector<ThreadCall> threadCalls_;  // guarded by mu_
  std::vector<SpacesCall> spacesCalls_;  // guarded by mu_
};

// Who signs an event.
struct Signer {
  std::string Name;
  std::string KeyID;
  std::string PrivateKey;
};

struct NodeOptions {
  // Its SQLite files (the stores unless given) and its overlay
  // configuration.
  std::string Dir;
  std::string RoomServerDSN;
  std::string MSCsDSN;
  // Without an overlay node: its name, key, and the key database of its key
  // ring.
  std::string Name;
  std::string PrivateKey;
  std::shared_ptr<hollowmere::KeyDatabase> Keys;
  // With one, the name and key are the node's; Peer (its link address) is
  // the node it links to, when set.
  bool Overlay = false;
  std::string Peer;
  // The features' federation calls, when not those of the overlay.
  FederationAPI* Federation = nullptr;
  config::MSC2836Limits Limits;
};

class Node {
 public:
  static Result<std::unique_ptr<Node>> Start(NodeOptions o);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& Name() const { return Base->Cfg.Global.ServerName; }
  Signer Key() const;
  // The overlay link address, for another node to link to.
  std::string LinkAddress() const { return Overlay ? Overlay->LinkAddress() : ""; }
  // Whether this node can reach the other node over the overlay yet.
  bool Reaches(const Node& other) const;

  // A request through the process's router; token, when set, as a bearer
  // token.
  http::Response Do(const std::string& method, const std::string& target, const std::string& token = "",
                    const std::string& body = "");

  std::unique_ptr<setup::BaseKorvalin> Base;
  std::shared_ptr<hollowmere::KeyRing> KeyRing;
  federationsender::api::NoFederation Sender;
  std::unique_ptr<roomserver::api::RoomserverInternalAPI> RS;
  std::shared_ptr<testing::Tokens> Tokens = std::make_shared<testing::Tokens>();
  std::shared_ptr<msc2836::Feature> Threads;
  std::shared_ptr<msc2946::Feature> Spaces;
  FederationAPI* Federation = nullptr;

  // The overlay parts, when there are any.
  std::unique_ptr<yggconn::Node> Overlay;
  std::shared_ptr<http::Client> Transport;
  std::shared_ptr<hollowmere::FederationClient> FedClient;

 private:
  Node() = default;
  struct HookTarget;
  std::shared_ptr<HookTarget> hook_;
  std::unique_ptr<DirectFederation> direct_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::StreamListener> listener_;
  std::thread serving_;
};

// A room of room version 6 whose events the test builds and hands over.
class RoomBuilder {
 public:
  explicit RoomBuilder(std::string roomID) : RoomID(std::move(roomID)) {}

  // The next event: on the room's front, with the auth events the rules
  // need from the state accepted so far, signed by `by`.
  Result<hollowmere::Event> Make(const Signer& by, const std::string& sender, const std::string& type,
                                 std::optional<std::string> stateKey, const boost::json::value& content,
                                 const boost::json::value& unsignedData = nullptr);
  // Make, then hand the event to each room server as a new event. When
  // shared it becomes the room's front (and part of its state); an event
  // that only some servers get is left off the front, so later shared
  // events never name it.
  Result<hollowmere::Event> Send(const Signer& by, const std::string& sender, const std::string& type,
                                 std::optional<std::string> stateKey, const boost::json::value& content,
                                 const std::vector<roomserver::api::RoomserverInternalAPI*>& to, bool shared = true,
                                 const boost::json::value& unsignedData = nullptr);
  // Hands a made event over, as Send does.
  Error Submit(const hollowmere::Event& ev, const std::vector<roomserver::api::RoomserverInternalAPI*>& to,
               bool shared = true);
  // create (with extra content), the creator's join, power levels that let
  // every member send state, public join rules; each to every server.
  Error Create(const Signer& by, const std::string& creator,
               const std::vector<roomserver::api::RoomserverInternalAPI*>& to, boost::json::object createExtra = {});
  Error Join(const Signer& by, const std::string& user, const std::vector<roomserver::api::RoomserverInternalAPI*>& to);

  const std::string RoomID;

 private:
  void accept(const hollowmere::Event& ev);

  std::vector<hollowmere::Event> front_;
  std::map<std::pair<std::string, std::string>, hollowmere::Event> state_;
};

// "m.relationship" content of a reply to parent.
boost::json::object ReplyTo(const std::string& parentID, const std::string& body = "reply");

}  // namespace korvalin::mscs::testing
