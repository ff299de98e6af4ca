// Key upload: device keys of local devices (each change published on the
// key change topic) and one-time keys.

#include <fmt/format.h>

#include <boost/json.hpp>

#include "hollowmere/identifiers.h"
#include "keyserver/internal/api.h"
#include "util/json.h"

namespace korvalin::keyserver::internal {

namespace {

// "user_id" and "device_id" of a device keys object; a member that is
// missing, not a text or unreadable reads as empty.
std::pair<std::string, std::string> OwnerOf(const std::string& keyJSON) {
  // The error_code overload keeps malformed text from throwing. With ec set, o stays null and the
  // pair goes back empty, which uploadLocalDeviceKeys then reports as a mismatch with the user ID
  // it was sent.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(keyJSON, ec);
  std::pair<std::string, std::string> out;
  const boost::json::object* o = ec ? nullptr : v.if_object();
  if (o == nullptr) return out;
  if (const auto* u = o->if_contains("user_id"); u && u->is_string()) out.first = std::string(u->get_string());
  if (const auto* d = o->if_contains("device_id"); d && d->is_string()) out.second = std::string(d->get_string());
  return out;
}

api::KeyError KeyErr(std::string text) { return api::KeyError{std::move(text)}; }

}  // namespace

// Edits existing in place and returns that same vector, so the caller may take the address of the
// result. A row {PHONE, "old"} met by a new key {PHONE, "new"} becomes {PHONE, "new"} and keeps
// its KeyJSON; a row without a match keeps its name.
std::vector<api::DeviceMessage>& appendDisplayNames(std::vector<api::DeviceMessage>& existing,
                                                    const std::vector<api::DeviceMessage>& newKeys) {
  for (auto& e : existing) {
    for (const auto& k : newKeys) {
      if (k.DeviceID == e.DeviceID) e.DisplayName = k.DisplayName;
    }
  }
  return existing;
}

void KeyInternalAPI::PerformUploadKeys(Context ctx, const api::PerformUploadKeysRequest& req,
                                       api::PerformUploadKeysResponse& res) {
  // Both steps below add to this map, so it is emptied once, before the first of them.
  res.KeyErrors.clear();
  // Neither step returns a status: failures go into res, and the one-time keys are handled even
  // when the device keys failed.
  uploadLocalDeviceKeys(ctx, req, res);
  uploadOneTimeKeys(ctx, req, res);
}

// Works in four steps whose order matters: pick the acceptable keys, read the rows now stored for
// them, store the new ones, then publish by comparing old with new.
void KeyInternalAPI::uploadLocalDeviceKeys(Context ctx, const api::PerformUploadKeysRequest& req,
                                           api::PerformUploadKeysResponse& res) {
  std::vector<api::DeviceMessage> keysToStore;
  for (const auto& key : req.DeviceKeys) {
    auto split = hollowmere::SplitID('@', key.UserID);
    // A device whose user ID does not parse or belongs to another server is passed over without an
    // entry in KeyErrors.
    if (!split.ok() || split->server != ThisServer) continue;
    // Guards the dereference of KeyJSON. A message without keys has no owner to compare and goes
    // on as it is.
    if (key.HasKeys()) {
      auto [jsonUserID, jsonDeviceID] = OwnerOf(*key.KeyJSON);
      if (jsonUserID != key.UserID || jsonDeviceID != key.DeviceID) {
        // The error is filed under this user and device, and the other devices of the request are
        // still processed.
        res.KeyError(key.UserID, key.DeviceID,
                     KeyErr(fmt::format("user_id or device_id mismatch: users: {} - {}, devices: {} - {}", jsonUserID,
                                        key.UserID, jsonDeviceID, key.DeviceID)));
        continue;
      }
    }
    // Any stream ID the request carried is replaced by 0 before the store sees the key.
    keysToStore.push_back(key.WithStreamID(0));
  }

  // Nothing to store, nothing to publish: one-time keys alone.
  if (keysToStore.empty()) return;

  // DeviceKeysJSON takes these entries as both question and answer: they go in with just the two
  // IDs and come back with what is stored. This has to happen before StoreLocalDeviceKeys, or the
  // old rows could no longer be compared.
  std::vector<api::DeviceMessage> existing;
  existing.reserve(keysToStore.size());
  for (const auto& k : keysToStore) {
    api::DeviceMessage e;
    e.UserID = k.UserID;
    e.DeviceID = k.DeviceID;
    existing.push_back(std::move(e));
  }
  if (Error err = DB->DeviceKeysJSON(ctx, existing)) {
    res.Error = KeyErr("failed to query existing device keys: " + err.Message());
    return;
  }

  // A rename keeps the stored keys and takes the new names; what it
  // publishes is judged against the rows as they were stored.
  std::vector<api::DeviceMessage> stored;
  std::vector<api::DeviceMessage>* toStore = &keysToStore;
  if (req.OnlyDisplayNameUpdates) {
    // The copy must come before appendDisplayNames, which writes the new names into existing.
    // Without it old and new would be the same rows and no rename would show.
    stored = existing;
    toStore = &appendDisplayNames(existing, keysToStore);
  }
  if (Error err = DB->StoreLocalDeviceKeys(ctx, *toStore)) {
    res.Error = KeyErr("failed to store device keys: " + err.Message());
    return;
  }
  Error err = req.OnlyDisplayNameUpdates ? emitDeviceKeyChanges(*Producer, stored, *toStore, true)
                                         : emitDeviceKeyChanges(*Producer, existing, keysToStore);
  // The rows are stored by now, so a publishing failure goes to the log and leaves res.Error as it
  // was.
  if (err) util::GetLogger(ctx).WithError(err).Errorf("Failed to emitDeviceKeyChanges: {}", err);
}

void KeyInternalAPI::uploadOneTimeKeys(Context ctx, const api::PerformUploadKeysRequest& req,
                                       api::PerformUploadKeysResponse& res) {
  if (req.UserID.empty()) res.Error = KeyErr("user ID  missing");
  // A device ID without any one-time keys is a plain question for the current counts; nothing is
  // written.
  if (!req.DeviceID.empty() && req.OneTimeKeys.empty()) {
    auto counts = DB->OneTimeKeysCount(ctx, req.UserID, req.DeviceID);
    if (!counts.ok()) {
      res.Error = KeyErr("a.DB.OneTimeKeysCount: " + counts.error().Message());
    } else {
      res.OneTimeKeyCounts.push_back(std::move(*counts));
    }
    return;
  }
  for (const auto& set : req.OneTimeKeys) {
    // A name is "<algorithm>:<key ID>"; one without the colon names no
    // algorithm and could never be claimed.
    api::OneTimeKeys keys = set;
    // Works on a copy because req is const. The iterator moves on only past a kept name, since
    // erase already returns the next one; the error text is built first because it reads the name
    // about to go. "signed_curve25519:AAAA" stays, "AAAA" is dropped.
    for (auto it = keys.KeyJSON.begin(); it != keys.KeyJSON.end();) {
      if (it->first.find(':') != std::string::npos) {
        ++it;
        continue;
      }
      res.KeyError(req.UserID, req.DeviceID,
                   KeyErr(fmt::format("{} device {}: one-time key name {} is not algorithm:key_id", req.UserID,
                                      req.DeviceID, it->first)));
      it = keys.KeyJSON.erase(it);
    }
    // A set that lost all its names here is finished. One that arrived empty still goes to the
    // store, whose answer supplies the counts.
    if (keys.KeyJSON.empty() && !set.KeyJSON.empty()) continue;

    std::vector<std::string> names;
    names.reserve(keys.KeyJSON.size());
    for (const auto& [name, _] : keys.KeyJSON) names.push_back(name);
    auto existing = DB->ExistingOneTimeKeys(ctx, req.UserID, req.DeviceID, names);
    if (!existing.ok()) {
      res.KeyError(req.UserID, req.DeviceID,
                   KeyErr("failed to query existing one-time keys: " + existing.error().Message()));
      // Without knowing what is stored, this set is not written; the next set is still tried.
      continue;
    }
    for (const auto& [name, storedJSON] : *existing) {
      auto it = keys.KeyJSON.find(name);
      if (it != keys.KeyJSON.end() && it->second != storedJSON) {
        res.KeyError(req.UserID, req.DeviceID,
                     KeyErr(fmt::format("{} device {}: algorithm / key ID {} one-time key already exists", req.UserID,
                                        req.DeviceID, name)));
      }
    }
    auto counts = DB->StoreOneTimeKeys(ctx, keys);
    if (!counts.ok()) {
      res.KeyError(req.UserID, req.DeviceID,
                   KeyErr(fmt::format("{} device {} : failed to store one-time keys: {}", req.UserID, req.DeviceID,
                                      counts.error())));
      continue;
    }
    res.OneTimeKeyCounts.push_back(std::move(*counts));
  }
}

}  // namespace korvalin::keyserver::internal
