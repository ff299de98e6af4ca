// Inbound transactions: any bytes as the body of PUT /send/{txnID} from a
// verified origin. Every signature verifies, so PDUs that parse go all the
// way through their recovery, whose remote answers are made of the
// transaction's own PDUs. Whatever comes in must be answered 200 with one
// result per event, or 400 with a Matrix error, and never end the process.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "federationapi/routing/send.h"
#include "hollowmere/event.h"
#include "internal/log.h"
#include "roomserver/api/fakeapi_test.h"

namespace {

using namespace korvalin;
namespace api = korvalin::roomserver::api;
namespace routing = korvalin::federationapi::routing;
namespace deps = korvalin::federationapi::deps;

constexpr const char* kOrigin = "remote.fuzz";
constexpr const char* kLocal = "local.fuzz";

// Hands back one default-constructed result for each request, in a list of the same length; a
// default result carries no error and so counts as a good signature.
class AcceptingVerifier final : public hollowmere::JSONVerifier {
 public:
  Result<std::vector<hollowmere::VerifyJSONResult>> VerifyJSONs(
      Context, const std::vector<hollowmere::VerifyJSONRequest>& requests) override {
    return std::vector<hollowmere::VerifyJSONResult>(requests.size());
  }
};

// Rooms of two versions, one that bans the origin, one this server has
// left; every event it has not been given is missing.
class FuzzRoomserver final : public api::testing::FakeRoomserverAPI {
 public:
  // The version follows from the room ID alone, so an input replays the same way each time.
  // "!v1:remote.fuzz" is version 1; other IDs go by their length: "!left:remote.fuzz" has 17 bytes
  // and gets "6", "!a:remote.fuzz" has 14 and gets "5".
  Error QueryRoomVersionForRoom(Context, const api::QueryRoomVersionForRoomRequest& req,
                                api::QueryRoomVersionForRoomResponse& res) override {
    if (req.RoomID == "!v1:remote.fuzz") {
      res.RoomVersion = "1";
    } else if (req.RoomID.size() > 1 && req.RoomID[0] == '!') {
      res.RoomVersion = req.RoomID.size() % 2 ? "6" : "5";
    } else {
      // An empty ID, a lone "!" and an ID that starts with another character end here, which
      // exercises the path of an unknown room.
      return NewError("unknown room");
    }
    return Error();
  }
  Error QueryServerBannedFromRoom(Context, const api::QueryServerBannedFromRoomRequest& req,
                                  api::QueryServerBannedFromRoomResponse& res) override {
    res.Banned = req.RoomID == "!banned:remote.fuzz";
    return Error();
  }
  Error QueryServerJoinedToRoom(Context, const api::QueryServerJoinedToRoomRequest& req,
                                api::QueryServerJoinedToRoomResponse& res) override {
    res.RoomExists = true;
    res.IsInRoom = req.RoomID != "!left:remote.fuzz";
    return Error();
  }
  // Reports as missing whatever InputRoomEvents has not stored since the last Reset, so an event
  // taken earlier in the same transaction satisfies the ones that name it afterwards.
  Error QueryMissingAuthPrevEvents(Context, const api::QueryMissingAuthPrevEventsRequest& req,
                                   api::QueryMissingAuthPrevEventsResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    res.RoomExists = true;
    res.RoomVersion = "6";
    for (const auto& id : req.AuthEventIDs) {
      if (!have_.count(id)) res.MissingAuthEventIDs.push_back(id);
    }
    for (const auto& id : req.PrevEventIDs) {
      if (!have_.count(id)) res.MissingPrevEventIDs.push_back(id);
    }
    return Error();
  }
  Error QueryLatestEventsAndState(Context, const api::QueryLatestEventsAndStateRequest&,
                                  api::QueryLatestEventsAndStateResponse& res) override {
    res.RoomExists = true;
    res.RoomVersion = "6";
    res.LatestEvents = {{"$front", std::string(32, 'x')}};
    return Error();
  }
  // Says that the previous events are not known here and hands over no state.
  Error QueryStateAfterEvents(Context, const api::QueryStateAfterEventsRequest&,
                              api::QueryStateAfterEventsResponse& res) override {
    res.RoomExists = true;
    res.PrevEventsExist = false;
    return Error();
  }
  // Finds nothing: the response stays as the caller passed it, with no error.
  Error QueryEventsByID(Context, const api::QueryEventsByIDRequest&, api::QueryEventsByIDResponse&) override {
    return Error();
  }
  // Refusals travel in the response, as the method returns nothing. The first refused event ends
  // the loop: events before it in the request stay in have_, those after it are not looked at.
  void InputRoomEvents(Context, const api::InputRoomEventsRequest& req, api::InputRoomEventsResponse& res) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& in : req.InputRoomEvents) {
      if (!in.Event || !in.Event->EventRef()) continue;
      const hollowmere::Event& e = in.Event->EventRef();
      // Some events are refused by the rules, the others kept.
      if (e.EventID().size() % 3 == 0) {
        // The length of the ID decides, so the choice is repeatable: "$ab:cd" has 6 bytes and is
        // refused, "$ab:c" has 5 and is kept. Hash-based IDs of later room versions have 44
        // characters, and 44 % 3 is 2, so they are kept.
        res.ErrMsg = "refused";
        res.NotAllowed = true;
        return;
      }
      have_.insert(e.EventID());
    }
  }
  // The roomserver outlives a single run, so this must come before each one; otherwise events kept
  // from an earlier input would change the result and a crash could not be reproduced from its
  // input alone.
  void Reset() {
    std::lock_guard<std::mutex> g(mu_);
    have_.clear();
  }

 private:
  std::mutex mu_;
  // IDs of the events accepted since the last Reset, guarded by mu_.
  std::set<std::string> have_;
};

// Remote answers made of the transaction's own PDUs.
class EchoClient final : public routing::txnFederationClient {
 public:
  // Replaces the PDUs that the lookups below answer with. They copy from this list under the same
  // lock.
  void Set(std::vector<std::string> pdus) {
    std::lock_guard<std::mutex> g(mu_);
    pdus_ = std::move(pdus);
  }
  Result<hollowmere::Transaction> GetEvent(Context, const hollowmere::ServerName&,
                                           const std::string& eventID) override {
    std::lock_guard<std::mutex> g(mu_);
    hollowmere::Transaction t;
    // The length of the asked ID picks the PDU, so the answer is often an event other than the one
    // asked for. With three PDUs and a 44-byte ID, 44 % 3 = 2 gives the third. The empty check
    // also keeps the modulo from dividing by zero.
    if (!pdus_.empty()) t.PDUs.push_back(pdus_[eventID.size() % pdus_.size()]);
    return t;
  }
  Result<hollowmere::RespMissingEvents> LookupMissingEvents(Context, const hollowmere::ServerName&, const std::string&,
                                                            const hollowmere::MissingEvents&,
                                                            const hollowmere::RoomVersion& v) override {
    std::lock_guard<std::mutex> g(mu_);
    hollowmere::RespMissingEvents out;
    for (const auto& p : pdus_) {
      auto e = hollowmere::NewEventFromUntrustedJSON(p, v);
      // One PDU that does not parse fails the whole answer, while LookupState skips such PDUs;
      // between them both a failing and a partial remote are covered.
      if (!e.ok()) return e.error();
      out.Events.push_back(*e);
    }
    return out;
  }
  Result<hollowmere::RespState> LookupState(Context, const hollowmere::ServerName&, const std::string&,
                                            const std::string&, const hollowmere::RoomVersion& v) override {
    std::lock_guard<std::mutex> g(mu_);
    hollowmere::RespState out;
    for (const auto& p : pdus_) {
      auto e = hollowmere::NewEventFromUntrustedJSON(p, v);
      // Events with a state key are given as state, the rest as auth events, without regard to the
      // room or event asked about.
      if (e.ok()) (e->StateKey() ? out.StateEvents : out.AuthEvents).push_back(*e);
    }
    return out;
  }
  Result<hollowmere::RespStateIDs> LookupStateIDs(Context, const hollowmere::ServerName&, const std::string&,
                                                  const std::string&) override {
    std::lock_guard<std::mutex> g(mu_);
    hollowmere::RespStateIDs out;
    // Invented IDs, six for each PDU: two PDUs give "$s0" to "$s11". The list thus grows with the
    // transaction and names far more events than it carries; without PDUs it is empty.
    for (size_t i = 0; i < pdus_.size() * 6; i++) out.StateEventIDs.push_back("$s" + std::to_string(i));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pdus_;
};

// Accepts receipts and typing events unseen. Only send-to-device content is looked at, so that
// content which is not JSON takes the error path.
class NullEDUServer final : public deps::EDUServerInputAPI {
 public:
  Error InputReceiptEvent(Context, const deps::InputReceiptEventRequest&, deps::InputReceiptEventResponse&) override {
    return Error();
  }
  Error InputSendToDeviceEvent(Context, const deps::InputSendToDeviceEventRequest& req,
                               deps::InputSendToDeviceEventResponse&) override {
    return req.InputSendToDeviceEvent.SendToDeviceEvent.Content.Valid() ? Error() : NewError("not JSON");
  }
  Error InputTypingEvent(Context, const deps::InputTypingEventRequest&, deps::InputTypingEventResponse&) override {
    return Error();
  }
};

// Leaves each response untouched; these methods return nothing, so the caller sees an empty answer
// without an error.
class NullKeyServer final : public deps::KeyInternalAPI {
 public:
  void PerformUploadKeys(Context, const keyserver::api::PerformUploadKeysRequest&,
                         keyserver::api::PerformUploadKeysResponse&) override {}
  void QueryKeyChanges(Context, const keyserver::api::QueryKeyChangesRequest&,
                       keyserver::api::QueryKeyChangesResponse&) override {}
  void QueryOneTimeKeys(Context, const keyserver::api::QueryOneTimeKeysRequest&,
                        keyserver::api::QueryOneTimeKeysResponse&) override {}
  void SetUserAPI(userapi::api::UserInternalAPI*) override {}
  void InputDeviceListUpdate(Context, const deps::InputDeviceListUpdateRequest&,
                             deps::InputDeviceListUpdateResponse&) override {}
  void PerformClaimKeys(Context, const deps::PerformClaimKeysRequest&, deps::PerformClaimKeysResponse&) override {}
  void QueryDeviceMessages(Context, const deps::QueryDeviceMessagesRequest&,
                           deps::QueryDeviceMessagesResponse&) override {}
  void QueryKeys(Context, const deps::QueryKeysRequest&, deps::QueryKeysResponse&) override {}
};

// Holds what Send is given pointers to. It is built once and shared by all runs, so rs and client
// must be set afresh for each input.
struct World {
  World() { SetLogLevel(Level::Panic); }
  FuzzRoomserver rs;
  EchoClient client;
  NullEDUServer edu;
  NullKeyServer keys;
  AcceptingVerifier verifier;
  transactions::MutexByRoom roomsMu;
};

World& TheWorld() {
  // Built on the first call and never deleted, so the pointers handed to Send stay valid until the
  // process ends.
  static auto* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  std::string body(reinterpret_cast<const char*>(data), size);
  w.rs.Reset();
  // The remote's answers: the transaction's PDUs as far as they can be told.
  std::vector<std::string> pdus;
  boost::system::error_code ec;
  // The overload with an error code reports bad JSON without throwing. Such a body still goes to
  // Send below, just with no PDUs for the remote to answer with.
  boost::json::value v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (const auto* p = v.get_object().if_contains("pdus"); p && p->is_array()) {
      // Serialized anew from the parsed value, so whitespace and escapes may differ from the bytes
      // in the body although the JSON value is the same.
      for (const auto& pdu : p->get_array()) pdus.push_back(boost::json::serialize(pdu));
    }
  }
  // Runs for an unparsable body too, which clears the PDUs of the previous input.
  w.client.Set(std::move(pdus));

  hollowmere::FederationRequest request("PUT", kOrigin, kLocal, "/_matrix/federation/v1/send/f", body);
  // Only the method is set here; the body travels in the FederationRequest.
  http::Request httpReq;
  httpReq.method = "PUT";
  util::JSONResponse res = routing::Send(httpReq, request, "f", kLocal, &w.rs, &w.edu, &w.keys, &w.verifier, &w.client,
                                         &w.roomsMu, nullptr, std::chrono::seconds(60));
  auto encoded = util::EncodeBody(res.JSON);
  // A trap stops the process, so the fuzzer records the input. The answer must encode and read
  // back as a JSON object whatever its status.
  if (!encoded.ok()) __builtin_trap();
  boost::json::value answer = boost::json::parse(*encoded, ec);
  if (ec || !answer.is_object()) __builtin_trap();
  if (res.Code == 200) {
    const auto* results = answer.get_object().if_contains("pdus");
    if (!results || !results->is_object()) __builtin_trap();
  } else if (res.Code == 400) {
    const auto* code = answer.get_object().if_contains("errcode");
    // Only these two codes may come with a 400; another errcode, or one that is not a string,
    // counts as a failure.
    if (!code || !code->is_string() || (code->get_string() != "M_NOT_JSON" && code->get_string() != "M_BAD_JSON")) {
      __builtin_trap();
    }
  } else {
    // Any status besides 200 and 400 is a failure, a 500 for instance.
    __builtin_trap();
  }
  return 0;
}
