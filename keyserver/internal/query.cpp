// Key queries and claims, one-time key counts, device messages, key
// changes and received device list updates.

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>

#include "hollowmere/identifiers.h"
#include "internal/goformat.h"
#include "internal/json/json.h"
#include "internal/task.h"
#include "keyserver/internal/api.h"
#include "userapi/api/api.h"
#include "util/json.h"

namespace korvalin::keyserver::internal {

namespace {

api::KeyError KeyErr(std::string text) { return api::KeyError{std::move(text)}; }

// The shape of an entry in Failures, for example {"message":"server unreachable"}.
boost::json::value FailureOf(const Error& err) { return boost::json::object{{"message", err.Message()}}; }

// One answer per remote server at most; the queue has room for all, so a
// server task never waits on it. Shared with the server tasks, which may
// outlive nothing: the caller reads until the queue closes, and the queue
// closes once every server task has ended.
template <class Answer>
struct remoteCalls {
  explicit remoteCalls(size_t servers) : answers(servers) {}
  Channel<std::pair<std::set<std::string>, Answer>> answers;  // the users asked, the answer
  std::mutex mu;  // the response lock (queries) or the failure lock (claims)
  // Server tasks that have not ended yet; the queue may close only when this reaches zero.
  WaitGroup running;
};

// Starts fn(server, users) for every server in a task of its own, and one
// more task that closes the answer queue once they have all ended.
template <class Answer, class Grouping, class F>
std::shared_ptr<remoteCalls<Answer>> StartPerServer(const Grouping& byServer, const char* name, F fn) {
  auto calls = std::make_shared<remoteCalls<Answer>>(byServer.size());
  // The full count is added before any task starts. Adding one at a time could let the count touch
  // zero early, and the queue would close while servers were still to answer.
  calls->running.Add(static_cast<int>(byServer.size()));
  for (const auto& [server, users] : byServer) {
    // Each task owns copies of the server name and its users, and the lambda is mutable so that fn
    // may strike users off its copy.
    Go(fmt::format("keyserver-{}-{}", name, server), [calls, fn, server = server, users = users]() mutable {
      fn(*calls, server, users);
      // Comes after fn, and so after any Send that fn makes; nothing is sent to a closed queue.
      calls->running.Done();
    });
  }
  // The waiting has a task of its own because the caller is busy reading answers. With no servers
  // the queue closes at once and the caller's loop ends without an answer.
  Go(fmt::format("keyserver-{}-wait", name), [calls] {
    calls->running.Wait();
    calls->answers.Close();
  });
  return calls;
}

// The users of the request by server; user IDs that are not are left out.
template <class Wanted>
std::map<hollowmere::ServerName, std::map<std::string, Wanted>> GroupByServer(
    const std::map<std::string, Wanted>& byUser) {
  std::map<hollowmere::ServerName, std::map<std::string, Wanted>> out;
  for (const auto& [userID, wanted] : byUser) {
    auto split = hollowmere::SplitID('@', userID);
    // With "@a:s1", "@b:s1" and "junk" the result has the one server s1 with two users; "junk" is
    // dropped without an error.
    if (split.ok()) out[split->server][userID] = wanted;
  }
  return out;
}

// A request's time-out as a clock duration, kept clear of overflow.
Clock::duration Limit(std::chrono::nanoseconds timeout) {
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365);
  // A time-out of 1000 days, for example, is cut to 365.
  return std::chrono::duration_cast<Clock::duration>(std::min(timeout, kLongest));
}

// call() unless ctx has ended already (a time-out of 0 has).
template <class Answer, class F>
Result<Answer> CallUnlessDone(Context ctx, F&& call) {
  // The context's error is returned as the result, so callers treat a spent time limit just like a
  // call that failed.
  if (Error err = ctx.Err()) return err;
  return call();
}

template <class Users>
std::set<std::string> UsersOf(const Users& users) {
  std::set<std::string> out;
  for (const auto& [userID, _] : users) out.insert(userID);
  return out;
}

}  // namespace

// Sets the key's "unsigned" member to hold just the display name, or to an empty object if there
// is no name. Text that is not a JSON object comes back unchanged.
std::string WithDisplayName(std::string keyJSON, const std::string& displayName) {
  constexpr const char* kBlank = " \t\r\n";
  size_t open = keyJSON.find_first_not_of(kBlank);
  size_t close = keyJSON.find_last_not_of(kBlank);
  if (open == std::string::npos || keyJSON[open] != '{' || keyJSON[close] != '}') return keyJSON;
  // Stored keys were read as JSON objects when they came in, so the usual
  // one, without escapes or an "unsigned" of its own, takes the member
  // before its closing brace and keeps every other byte.
  constexpr std::string_view kUnsigned = "unsigned";
  // An escape could spell "unsigned" in a way the byte search misses, so a backslash anywhere
  // sends the key to the parser. So does the word itself, even inside a value, which costs time
  // but does no harm.
  if (keyJSON.find('\\') == std::string::npos &&
      memmem(keyJSON.data(), keyJSON.size(), kUnsigned.data(), kUnsigned.size()) == nullptr) {
    // Decides whether a comma is needed: {} becomes {"unsigned":{...}}, while {"a":1} becomes
    // {"a":1,"unsigned":{...}}. Blanks between the braces still count as empty.
    bool empty = keyJSON.find_first_not_of(kBlank, open + 1) == close;
    std::string name = displayName;
    // A name without control characters, quotes or backslashes needs no JSON escaping and is
    // simply put in quotes; others go through the serializer.
    bool plain =
        std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; });
    name = plain ? '"' + name + '"' : boost::json::serialize(boost::json::string_view(displayName));
    std::string out;
    // The fixed text added is at most 36 bytes, so 40 spares a second allocation.
    out.reserve(keyJSON.size() + name.size() + 40);
    out.append(keyJSON, 0, close);
    out += empty ? "\"unsigned\":{" : ",\"unsigned\":{";
    if (!displayName.empty()) {
      out += "\"device_display_name\":";
      out += name;
    }
    out += '}';
    // Copies the closing brace and whatever blanks follow it.
    out.append(keyJSON, close, std::string::npos);
    return out;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(keyJSON, ec);
  if (ec || !v.is_object()) return keyJSON;
  boost::json::object unsignedData;
  if (!displayName.empty()) unsignedData["device_display_name"] = displayName;
  // Replaces an "unsigned" that came with the key, dropping its other members.
  v.get_object()["unsigned"] = std::move(unsignedData);
  return boost::json::serialize(v);
}

// Takes the cheapest source first: this server's own users from the store, then remote users whose
// devices are all stored, and only the rest from their servers.
void KeyInternalAPI::QueryKeys(Context ctx, const api::QueryKeysRequest& req, api::QueryKeysResponse& res) {
  res.DeviceKeys.clear();
  res.Failures.clear();
  QueryGrouping byServer = GroupByServer(req.UserToDevices);
  if (auto local = byServer.find(ThisServer); local != byServer.end()) {
    for (const auto& [userID, deviceIDs] : local->second) {
      // A store failure for one local user ends the whole query, so no remote user is looked up.
      if (!queryLocalKeys(ctx, userID, deviceIDs, res)) return;
    }
    // What stays in the grouping is treated as remote, so leaving this entry in would have the
    // server query itself.
    byServer.erase(local);
  }
  QueryGrouping toFetch = remoteKeysFromDatabase(ctx, res, byServer);
  if (!toFetch.empty()) queryRemoteKeys(ctx, req.Timeout, res, toFetch);
}

bool KeyInternalAPI::queryLocalKeys(Context ctx, const std::string& userID, const std::vector<std::string>& deviceIDs,
                                    api::QueryKeysResponse& res) {
  auto keys = DB->DeviceKeysForUser(ctx, userID, deviceIDs);
  if (!keys.ok()) {
    res.Error = KeyErr("failed to query local device keys: " + keys.error().Message());
    return false;
  }
  userapi::api::QueryDeviceInfosResponse infos;
  if (!keys->empty()) {
    userapi::api::QueryDeviceInfosRequest infoReq;
    for (const auto& k : *keys) infoReq.DeviceIDs.push_back(k.DeviceID);
    // The pointer is read once, so the null test and the call use the same value.
    userapi::api::UserInternalAPI* userAPI = UserAPI.load();
    Error err = userAPI != nullptr ? userAPI->QueryDeviceInfos(ctx, infoReq, infos) : NewError("no user API");
    if (err) {
      // Drops a partly filled answer. The query goes on with the display names held in the key
      // store, so a user API failure does not cost the caller the keys.
      infos.DeviceInfo.clear();
      util::GetLogger(ctx).WithError(err).Warn(
          "Failed to QueryDeviceInfos for device IDs, display names will be missing");
    }
  }
  // Creates the user's entry even if no device has keys, so a known user without devices shows as
  // an empty map.
  auto& byDevice = res.DeviceKeys[userID];
  for (auto& k : *keys) {
    if (!k.HasKeys()) continue;
    std::string name = k.DisplayName;
    // The user API finds devices by ID alone; another user's device of the
    // same ID says nothing about this one.
    auto info = infos.DeviceInfo.find(k.DeviceID);
    if (info != infos.DeviceInfo.end() && info->second.UserID == userID && !info->second.DisplayName.empty()) {
      name = info->second.DisplayName;
    }
    // The device ID is moved away here, so the lookup by that ID has to come first.
    byDevice.insert_or_assign(std::move(k.DeviceID), WithDisplayName(std::move(*k.KeyJSON), name));
  }
  return true;
}

// Fills in what the store can answer in full and returns the rest to be fetched. An empty device
// list means all devices, and the store alone cannot tell whether it has them all, so those users
// go straight to the fetch.
KeyInternalAPI::QueryGrouping KeyInternalAPI::remoteKeysFromDatabase(Context ctx, api::QueryKeysResponse& res,
                                                                     const QueryGrouping& wanted) {
  QueryGrouping fetch;
  for (const auto& [server, users] : wanted) {
    for (const auto& [userID, deviceIDs] : users) {
      if (!deviceIDs.empty()) {
        Error err = populateResponseWithDeviceKeysFromDatabase(ctx, res, userID, deviceIDs);
        if (!err) continue;
        util::GetLogger(ctx).WithError(err).Error("populateResponseWithDeviceKeysFromDatabase");
      }
      // Makes the entry even for an empty list, which keeps its meaning of all devices.
      auto& list = fetch[server][userID];
      list.insert(list.end(), deviceIDs.begin(), deviceIDs.end());
    }
  }
  return fetch;
}

Error KeyInternalAPI::populateResponseWithDeviceKeysFromDatabase(Context ctx, api::QueryKeysResponse& res,
                                                                 const std::string& userID,
                                                                 const std::vector<std::string>& deviceIDs,
                                                                 bool partial) {
  auto keys = DB->DeviceKeysForUser(ctx, userID, deviceIDs);
  if (!keys.ok()) return Errorf("DeviceKeysForUser {} {} failed: {}", userID, GoStrings(deviceIDs), keys.error());
  if (partial) {
    // Returns before the user's entry is created, so a fallback that finds nothing leaves no empty
    // map in the response.
    if (keys->empty()) return {};
  } else if (keys->size() < deviceIDs.size()) {
    return Errorf("DeviceKeysForUser {} returned fewer devices than requested, falling back to remote", userID);
  } else if (deviceIDs.empty() && keys->empty()) {
    return Errorf("DeviceKeysForUser {} returned no keys but wanted all keys, falling back to remote", userID);
  }
  // Writes to the shared response without locking; while server tasks run, the caller must hold
  // their mutex.
  auto& byDevice = res.DeviceKeys[userID];
  for (auto& k : *keys) {
    if (k.HasKeys()) byDevice[k.DeviceID] = WithDisplayName(std::move(*k.KeyJSON), k.DisplayName);
  }
  return {};
}

void KeyInternalAPI::queryRemoteKeys(Context ctx, std::chrono::nanoseconds timeout, api::QueryKeysResponse& res,
                                     QueryGrouping& byServer) {
  using Calls = remoteCalls<hollowmere::RespQueryKeys>;
  Clock::duration limit = Limit(timeout);
  // Runs in a task per server and holds res by reference. That is sound because this method does
  // not return until the queue has closed, after the last task's work.
  auto onServer = [this, ctx, limit, &res](Calls& calls, const hollowmere::ServerName& server,
                                           std::map<std::string, std::vector<std::string>>& users) {
    Context fedCtx = Context::Background();
    CancelFunc cancel;
    // The clock starts before the manual updates, so the time they take comes off what is left for
    // the query below.
    std::tie(fedCtx, cancel) = WithTimeout(ctx, limit);
    ScopeGuard end([&] { cancel(); });
    Logger logger = util::GetLogger(ctx);
    std::vector<std::string> wantAll;
    for (const auto& [userID, deviceIDs] : users) {
      if (deviceIDs.empty()) wantAll.push_back(userID);
    }
    // A second pass, because erasing inside the loop above would invalidate its iterator. Users
    // asked for by device stay in the map for the query.
    for (const auto& userID : wantAll) users.erase(userID);
    for (const auto& userID : wantAll) {
      // Detached from the request's cancellation, so an update that has begun is not cut short
      // when the caller gives up.
      Error err = Updater->ManualUpdate(WithoutCancel(ctx), server, userID);
      if (!err) {
        // Taken only after the update, so a slow server does not hold up the others while it is
        // being fetched from.
        std::lock_guard<std::mutex> g(calls.mu);
        err = populateResponseWithDeviceKeysFromDatabase(ctx, res, userID, {});
      }
      if (err) {
        logger.WithError(err)
            .WithField("user_id", userID)
            .WithField("server", server)
            .Error("Failed to manually update device lists for user");
        // Puts the user back with an empty list, so the direct query below asks for all of their
        // devices.
        users[userID] = {};
      }
    }
    // Everyone was answered from the store. Sending nothing is fine, since the reader waits for
    // the queue to close and not for a number of answers.
    if (users.empty()) return;
    auto answer =
        CallUnlessDone<hollowmere::RespQueryKeys>(fedCtx, [&] { return FedClient->QueryKeys(fedCtx, server, users); });
    if (answer.ok()) {
      // By now users lacks those served after a manual update, so the reader will not let this
      // answer overwrite them.
      calls.answers.Send({UsersOf(users), std::move(*answer)});
      return;
    }
    std::lock_guard<std::mutex> g(calls.mu);
    res.Failures[server] = FailureOf(answer.error());
    for (const auto& [userID, deviceIDs] : users) {
      // Whatever the store holds, even of only some of the devices asked
      // for, is better than nothing.
      (void)populateResponseWithDeviceKeysFromDatabase(ctx, res, userID, deviceIDs, true);
    }
  };
  auto calls = StartPerServer<hollowmere::RespQueryKeys>(byServer, "querykeys", onServer);
  // Ends when the queue is closed and drained, not at the first slow or failed server.
  while (auto answer = calls->answers.Recv()) {
    const auto& [asked, resp] = *answer;
    // Other server tasks may still be writing stored keys into the same response.
    std::lock_guard<std::mutex> g(calls->mu);
    for (const auto& [userID, devices] : resp.DeviceKeys) {
      // A server is believed only about users it was asked for; keys it sends for others are
      // ignored.
      if (asked.count(userID) == 0) continue;
      auto& byDevice = res.DeviceKeys[userID];
      // The server's answer replaces the user's devices as a whole rather than being merged in.
      byDevice.clear();
      for (const auto& [deviceID, keys] : devices) {
        auto keyJSON = json::Marshal(keys.ToJSON());
        if (keyJSON.ok()) byDevice[deviceID] = std::move(*keyJSON);
      }
    }
  }
}

void KeyInternalAPI::PerformClaimKeys(Context ctx, const api::PerformClaimKeysRequest& req,
                                      api::PerformClaimKeysResponse& res) {
  res.OneTimeKeys.clear();
  res.Failures.clear();
  ClaimGrouping byServer = GroupByServer(req.OneTimeKeys);
  if (auto local = byServer.find(ThisServer); local != byServer.end()) {
    std::vector<api::OneTimeKeys> claimed;
    if (Error err = DB->ClaimKeys(ctx, local->second, claimed)) {
      // Unlike a failed local query, this does not end the request: remote claims are still made,
      // so the response can carry both an error and keys.
      res.Error = KeyErr("failed to ClaimKeys locally: " + err.Message());
    }
    util::GetLogger(ctx)
        .WithField("keys_claimed", claimed.size())
        .WithField("num_users", local->second.size())
        .Info("Claimed local keys");
    for (auto& key : claimed) {
      auto& byName = res.OneTimeKeys[key.UserID][key.DeviceID];
      // Adds to the device's map, so several claimed entries for one device are joined.
      for (auto& [name, keyJSON] : key.KeyJSON) byName[name] = std::move(keyJSON);
    }
    byServer.erase(local);
  }
  if (!byServer.empty()) claimRemoteKeys(ctx, req.Timeout, res, byServer);
}

void KeyInternalAPI::claimRemoteKeys(Context ctx, std::chrono::nanoseconds timeout, api::PerformClaimKeysResponse& res,
                                     const ClaimGrouping& byServer) {
  using Calls = remoteCalls<hollowmere::RespClaimKeys>;
  Logger logger = util::GetLogger(ctx);
  logger.WithField("num_servers", byServer.size()).Info("Claiming remote keys from servers");
  Clock::duration limit = Limit(timeout);
  auto onServer = [this, ctx, limit, logger, &res](
                      Calls& calls, const hollowmere::ServerName& server,
                      const std::map<std::string, std::map<std::string, std::string>>& users) {
    Context fedCtx = Context::Background();
    CancelFunc cancel;
    std::tie(fedCtx, cancel) = WithTimeout(ctx, limit);
    ScopeGuard end([&] { cancel(); });
    auto answer =
        CallUnlessDone<hollowmere::RespClaimKeys>(fedCtx, [&] { return FedClient->ClaimKeys(fedCtx, server, users); });
    if (answer.ok()) {
      calls.answers.Send({UsersOf(users), std::move(*answer)});
      return;
    }
    logger.WithError(answer.error()).WithField("server", server).Error("ClaimKeys failed");
    // Guards Failures among the server tasks. The reading loop below writes only OneTimeKeys, so
    // it needs no lock.
    std::lock_guard<std::mutex> g(calls.mu);
    res.Failures[server] = FailureOf(answer.error());
  };
  auto calls = StartPerServer<hollowmere::RespClaimKeys>(byServer, "claimkeys", onServer);
  size_t numKeys = 0;
  while (auto answer = calls->answers.Recv()) {
    const auto& [asked, resp] = *answer;
    for (const auto& [userID, devices] : resp.OneTimeKeys) {
      if (asked.count(userID) == 0) continue;
      auto& byDevice = res.OneTimeKeys[userID];
      byDevice.clear();
      for (const auto& [deviceID, keys] : devices) {
        auto& byName = byDevice[deviceID];
        for (const auto& [name, raw] : keys) {
          boost::system::error_code ec;
          boost::json::value v = boost::json::parse(raw, ec);
          // A key that is not valid JSON is skipped and not counted, while the device's other keys
          // are kept.
          if (ec) continue;
          byName[name] = boost::json::serialize(v);
          ++numKeys;
        }
      }
    }
  }
  logger.WithField("num_keys", numKeys).Info("Claimed remote keys");
}

void KeyInternalAPI::QueryOneTimeKeys(Context ctx, const api::QueryOneTimeKeysRequest& req,
                                      api::QueryOneTimeKeysResponse& res) {
  auto counts = DB->OneTimeKeysCount(ctx, req.UserID, req.DeviceID);
  if (!counts.ok()) {
    res.Error = KeyErr("Failed to query OTK counts: " + counts.error().Message());
    return;
  }
  res.Count = std::move(*counts);
}

void KeyInternalAPI::QueryDeviceMessages(Context ctx, const api::QueryDeviceMessagesRequest& req,
                                         api::QueryDeviceMessagesResponse& res) {
  auto devices = DB->DeviceKeysForUser(ctx, req.UserID, {});
  if (!devices.ok()) {
    res.Error = KeyErr("failed to query DB for device keys: " + devices.error().Message());
    return;
  }
  res.StreamID = 0;
  for (auto& d : *devices) {
    // Taken over all devices, including those left out below: with keys at stream 3 and a record
    // without KeyJSON at 7, StreamID is 7 and Devices holds just the first.
    if (d.StreamID > res.StreamID) res.StreamID = d.StreamID;
    if (d.KeyJSON) res.Devices.push_back(std::move(d));
  }
}

void KeyInternalAPI::QueryKeyChanges(Context ctx, const api::QueryKeyChangesRequest& req,
                                     api::QueryKeyChangesResponse& res) {
  // A negative partition, such as -1, stands for the default one, and the response names the
  // partition really used, even on failure.
  int32_t partition = req.Partition < 0 ? producers::kDefaultPartition : req.Partition;
  auto changes = DB->KeyChanges(ctx, partition, req.Offset, req.ToOffset);
  res.Partition = partition;
  if (!changes.ok()) {
    res.Error = KeyErr(changes.error().Message());
    // Clears the position and users, so a failed call does not leave results from earlier use of
    // the response.
    res.Offset = 0;
    res.UserIDs.clear();
    return;
  }
  res.Offset = changes->LatestOffset;
  res.UserIDs = std::move(changes->UserIDs);
}

void KeyInternalAPI::InputDeviceListUpdate(Context ctx, const api::InputDeviceListUpdateRequest& req,
                                           api::InputDeviceListUpdateResponse& res) {
  // The updater does the work; its failure reaches the caller only through res.Error.
  if (Error err = Updater->Update(ctx, req.Event)) {
    res.Error = KeyErr("failed to update device list: " + err.Message());
  }
}

}  // namespace korvalin::keyserver::internal
