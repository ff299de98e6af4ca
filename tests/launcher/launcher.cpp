// korvalin-launcher: the node the entry point builds, from a YAML
// configuration file instead of the entry point's built-in one, for tests
// that need settings the entry point has no flag for (application-service
// registrations, databases, two nodes side by side).
//
//   korvalin-launcher -config FILE [-name NAME] [-dir DIR] [-port N] [-peer URI] [-multicast false]
//
// The overlay node's file is DIR/NAME-yggdrasil.conf (DIR defaults to the
// working directory); the node decides the server name and the signing
// key, the file everything else. -port 0 takes a free port. -multicast
// false leaves discovery off: the node links only to its peer and to
// whoever dials it. Beside the
// node's listeners a hook listener on 127.0.0.1 lets a test put events
// into rooms directly through the room server:
//
//   POST /rooms                {"creator": user ID}            -> {"room_id", "event_ids"}
//   POST /rooms/{roomID}/send  {"sender", "type", "content"[, "state_key"]} -> {"event_id"}
//                              (403 {"error", "event_id"} when the room server
//                              stored it as rejected)
//   GET  /profile/{userID}     the profile, asking the application services -> 200 or 404
//
// Once everything listens it prints one JSON line on standard output:
// {"server_name", "client" (host:port of the client listener), "link" (the
// overlay link listener, as a -peer URI for a second node), "hooks"}.
// It stops on SIGINT or SIGTERM.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appservice/query/query.h"
#include "cmd/korvalin-demo-yggdrasil/democonfig.h"
#include "cmd/korvalin-demo-yggdrasil/node.h"
#include "hollowmere/auth.h"
#include "hollowmere/event.h"
#include "internal/allocator.h"
#include "internal/eventutil/eventutil.h"
#include "internal/http/message.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "internal/http/tcp.h"
#include "internal/log.h"
#include "internal/task.h"
#include "util/util.h"

namespace korvalin::launcher {
namespace {

namespace json = boost::json;
namespace rsapi = roomserver::api;

constexpr const char* kRoomVersion = "6";

struct Flags {
  std::string config, name = "launcher", dir = ".", peer, multicast = "true";
  int port = 0;
};

std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  std::map<std::string, std::string*> text = {
      {"-config", &f.config}, {"-name", &f.name}, {"-dir", &f.dir}, {"-peer", &f.peer}, {"-multicast", &f.multicast}};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (flag == "-port") {
      f.port = std::stoi(value);
    } else if (auto it = text.find(flag); it != text.end()) {
      *it->second = value;
    } else {
      return std::nullopt;
    }
  }
  if (f.config.empty() || (f.multicast != "true" && f.multicast != "false")) return std::nullopt;
  return f;
}

http::Response JSON(int status, const json::value& body) {
  http::Response res;
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = json::serialize(body);
  return res;
}
http::Response Fail(int status, const std::string& message) { return JSON(status, json::object{{"error", message}}); }

// Puts events into rooms through the room server, built and signed as this
// server's own; one room at a time, so that each event's prev events are
// the room's front.
class Hooks {
 public:
  explicit Hooks(demo::RunningNode& node) : node_(node) {}

  void Mount(http::Router& r) {
    r.Handle("/rooms", [this](http::Request& req) { return CreateRoom(req); }).Methods("POST");
    r.Handle("/rooms/{roomID}/send", [this](http::Request& req) { return Send(req); }).Methods("POST");
    r.Handle("/profile/{userID}", [this](http::Request& req) { return Profile(req); }).Methods("GET");
  }

 private:
  Result<std::string> Input(const hollowmere::HeaderedEvent& ev) {
    rsapi::InputRoomEventsRequest req;
    rsapi::InputRoomEvent in;
    in.Kind = rsapi::KindNew;
    in.Event = ev;
    in.AuthEventIDs = ev->AuthEventIDs();
    in.SendAsServer = node_.base->Cfg.Global.ServerName;
    req.InputRoomEvents.push_back(std::move(in));
    rsapi::InputRoomEventsResponse res;
    node_.rsAPI->InputRoomEvents(Context::Background(), req, res);
    KV_TRY(res.Err());
    return ev->EventID();
  }
  Result<hollowmere::HeaderedEvent> BuildEvent(const std::string& roomID, const std::string& sender,
                                               const std::string& type, std::optional<std::string> stateKey,
                                               const json::value& content) {
    hollowmere::EventBuilder b;
    b.Sender = sender;
    b.RoomID = roomID;
    b.Type = type;
    b.StateKey = std::move(stateKey);
    KV_TRY(b.SetContent(content));
    return eventutil::QueryAndBuildEvent(Context::Background(), b, node_.base->Cfg.Global.SigningIdentity(),
                                         std::chrono::system_clock::now(), *node_.rsAPI, nullptr);
  }
  Result<std::string> Build(const std::string& roomID, const std::string& sender, const std::string& type,
                            std::optional<std::string> stateKey, const json::value& content) {
    KV_ASSIGN_OR_RETURN(hollowmere::HeaderedEvent ev, BuildEvent(roomID, sender, type, std::move(stateKey), content));
    return Input(ev);
  }

  http::Response CreateRoom(http::Request& req) {
    json::value body = json::parse(req.body);
    std::string creator(body.at("creator").as_string());
    const config::Global& g = node_.base->Cfg.Global;
    std::string roomID = "!" + util::RandomString(18) + ":" + g.ServerName;
    std::lock_guard lock(mu_);
    hollowmere::EventBuilder create;
    create.Sender = creator;
    create.RoomID = roomID;
    create.Type = "m.room.create";
    create.StateKey = "";
    create.PrevEvents = json::array();
    create.AuthEvents = json::array();
    create.Depth = 1;
    (void)create.SetContent(json::object{{"creator", creator}, {"room_version", kRoomVersion}});
    auto ev = create.Build(std::chrono::system_clock::now(), g.SigningIdentity(), kRoomVersion);
    if (!ev.ok()) return Fail(500, ev.error().Message());
    json::array ids;
    auto add = [&](Result<std::string> id) {
      if (id.ok()) ids.emplace_back(*id);
      return id.error();
    };
    Error err = add(Input(ev->Headered(kRoomVersion)));
    if (!err) err = add(Build(roomID, creator, "m.room.member", creator, json::object{{"membership", "join"}}));
    if (!err) {
      err = add(Build(roomID, creator, "m.room.power_levels", "",
                      json::object{{"users", json::object{{creator, 100}}}, {"state_default", 50}}));
    }
    if (!err) err = add(Build(roomID, creator, "m.room.join_rules", "", json::object{{"join_rule", "public"}}));
    if (err) return Fail(500, err.Message());
    return JSON(200, json::object{{"room_id", roomID}, {"event_ids", ids}});
  }

  http::Response Send(http::Request& req) {
    auto roomID = http::PathUnescape(req.vars["roomID"]);
    if (!roomID) return Fail(400, "bad room ID");
    json::value body = json::parse(req.body);
    std::optional<std::string> stateKey;
    if (const json::value* sk = body.as_object().if_contains("state_key")) stateKey = std::string(sk->as_string());
    std::lock_guard lock(mu_);
    auto ev = BuildEvent(*roomID, std::string(body.at("sender").as_string()), std::string(body.at("type").as_string()),
                         stateKey, body.at("content"));
    if (!ev.ok()) return Fail(500, ev.error().Message());
    auto id = Input(*ev);
    if (!id.ok() && As<hollowmere::NotAllowed>(id.error())) {
      return JSON(403, json::object{{"error", id.error().Message()}, {"event_id", (*ev)->EventID()}});
    }
    if (!id.ok()) return Fail(500, id.error().Message());
    return JSON(200, json::object{{"event_id", *id}});
  }

  http::Response Profile(http::Request& req) {
    auto userID = http::PathUnescape(req.vars["userID"]);
    if (!userID) return Fail(400, "bad user ID");
    auto profile = appservice::query::RetrieveUserProfile(req.ctx, *userID, *node_.asAPI, *node_.accountDB);
    if (!profile.ok()) return Fail(404, profile.error().Message());
    return JSON(200, json::object{{"local_part", profile->Localpart},
                                  {"display_name", profile->DisplayName},
                                  {"avatar_url", profile->AvatarURL}});
  }

  demo::RunningNode& node_;
  std::mutex mu_;
};

int Run(int argc, char** argv) {
  allocator::ReleaseZeroPages();  // as the entry point does, while alone
  demo::StopSignals stopSignals;
  allocator::Configure(allocator::Options{});  // as the entry point does
  std::optional<Flags> flags = ParseFlags(argc, argv);
  if (!flags) {
    std::cerr << "usage: " << argv[0]
              << " -config FILE [-name NAME] [-dir DIR] [-port N] [-peer URI] [-multicast false]\n";
    return 2;
  }
  auto node = demo::StartOverlayNode(flags->name, flags->dir, flags->peer, flags->multicast == "true");
  if (!node.ok()) Log().WithError(node.error()).Fatal("Failed to start the overlay node");
  auto cfg = config::LoadFromFile(flags->config);
  if (!cfg.ok()) Log().WithError(cfg.error()).Fatal("Failed to read the configuration");
  demo::ApplyNodeIdentity(*cfg, (*node)->DerivedServerName(), (*node)->SigningPrivateKey());
  if (Error err = cfg->Derive()) Log().WithError(err).Fatal("Failed to build the configuration");

  std::unique_ptr<demo::RunningNode> running = demo::StartNode(std::move(*cfg), **node, flags->port);

  Hooks hooks(*running);
  http::Router router;
  hooks.Mount(router);
  http::Server hookServer(router.AsHandler());
  auto hookListener = http::TcpListener::Listen("127.0.0.1:0");
  if (!hookListener.ok()) Log().WithError(hookListener.error()).Fatal("Failed to listen for hooks");
  WaitGroup served;
  served.Add(1);
  Go("launcher hooks", [&] {
    (void)hookServer.Serve(**hookListener);
    served.Done();
  });

  // The client listener binds every interface; tests reach it on loopback.
  std::string client = running->LocalAddress();
  client = "127.0.0.1:" + client.substr(client.rfind(':') + 1);
  // The overlay link listener binds every interface too; another node
  // peers with it as "-peer tcp://127.0.0.1:<port>".
  std::string link = (*node)->LinkAddress();
  link = "tcp://127.0.0.1:" + link.substr(link.rfind(':') + 1);
  std::cout << json::serialize(json::object{{"server_name", running->base->Cfg.Global.ServerName},
                                            {"client", client},
                                            {"link", link},
                                            {"hooks", (*hookListener)->Address()}})
            << std::endl;

  demo::ReleaseStartUpMemory();  // as the entry point does once started
  stopSignals.Wait();
  (void)hookServer.Shutdown();
  served.Wait();
  running->Shutdown();
  (*node)->Close();
  Log().Info("Stopped");
  FlushLogs();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace korvalin::launcher

int main(int argc, char** argv) {
  try {
    return korvalin::launcher::Run(argc, argv);
  } catch (const korvalin::PanicException&) {
    korvalin::FlushLogs();
    std::fflush(nullptr);
    std::_Exit(1);
  } catch (const std::exception& e) {
    std::cerr << "korvalin-launcher: " << e.what() << "\n";
    std::_Exit(1);
  }
}
