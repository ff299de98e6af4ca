#include "keyserver/api/api.h"

#include <fmt/format.h>

#include "internal/crypto.h"

namespace korvalin::keyserver::api {

namespace json = boost::json;

namespace {

// Raw JSON written as the value itself; text that does not parse is null.
json::value RawValue(const std::string& raw) {
  if (raw.empty()) return nullptr;
  boost::system::error_code ec;
  json::value v = json::parse(raw, ec);
  return ec ? json::value(nullptr) : v;
}

json::value ErrorValue(const std::optional<api::KeyError>& e) { return e ? e->ToJSON() : json::value(nullptr); }

json::value StringsValue(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

json::value RawMapValue(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = RawValue(v);
  return o;
}

json::value FailuresValue(const std::map<std::string, json::value>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <class T>
json::value ListValue(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  json::array a;
  for (const auto& i : items) a.push_back(i.ToJSON());
  return a;
}

// Reads the members of one object by field name, keeping the first failure.
// Absent and null members leave the field as it is.
class Reader {
 public:
  Reader(const json::value& v, const char* record) {
    if (const json::object* o = v.if_object()) {
      o_ = o;
    } else {
      err_ = Errorf("json: cannot read {} from a non-object", record);
    }
  }
  Error Err() const { return err_; }

  void Str(const char* key, std::string& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, "a string");
    out = std::string(v->get_string());
  }
  void Bool(const char* key, bool& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_bool()) return fail(key, "a boolean");
    out = v->get_bool();
  }
  template <class N>
  void Int(const char* key, N& out) {
    const json::value* v = find(key);
    if (!v) return;
    int64_t n = 0;
    if (!integer(*v, n)) return fail(key, "an integer");
    out = static_cast<N>(n);
  }
  void Duration(const char* key, std::chrono::nanoseconds& out) {
    int64_t n = out.count();
    Int(key, n);
    out = std::chrono::nanoseconds(n);
  }
  // Padded standard base64; null leaves the bytes absent.
  void Bytes(const char* key, std::optional<std::string>& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, "a base64 string");
    auto raw = crypto::Base64Decode(std::string(v->get_string()));
    if (!raw) return fail(key, "standard base64");
    out = std::string(raw->begin(), raw->end());
  }
  void KeyErr(const char* key, std::optional<api::KeyError>& out) {
    const json::value* v = find(key);
    if (!v) return;
    auto e = api::KeyError::FromJSON(*v);
    if (!e.ok()) return keep(e.error());
    out = std::move(*e);
  }
  void Strings(const char* key, std::vector<std::string>& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!readStrings(*v, out)) fail(key, "a list of strings");
  }
  // An object whose members are read by fn(name, value) -> Error.
  template <class F>
  void Each(const char* key, F&& fn) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_object()) return fail(key, "an object");
    for (const auto& [k, member] : v->get_object()) {
      if (err_) return;
      keep(fn(std::string(k), member));
    }
  }
  template <class T>
  void List(const char* key, std::vector<T>& out) {
    const json::value* v = find(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list");
    for (const auto& item : v->get_array()) {
      auto r = T::FromJSON(item);
      if (!r.ok()) return keep(r.error());
      out.push_back(std::move(*r));
    }
  }

  static bool integer(const json::value& v, int64_t& n) {
    if (v.is_int64()) {
      n = v.get_int64();
    } else if (v.is_uint64()) {
      n = static_cast<int64_t>(v.get_uint64());
    } else if (v.is_double() && v.get_double() == static_cast<double>(static_cast<int64_t>(v.get_double()))) {
      n = static_cast<int64_t>(v.get_double());
    } else {
      return false;
    }
    return true;
  }
  static bool readStrings(const json::value& v, std::vector<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (const auto& s : v.get_array()) {
      if (!s.is_string()) return false;
      out.emplace_back(s.get_string());
    }
    return true;
  }

 private:
  const json::value* find(const char* key) {
    if (err_ || o_ == nullptr) return nullptr;
    const json::value* v = o_->if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail(const char* key, const char* want) { keep(Errorf("json: field \"{}\" must be {}", key, want)); }
  void keep(Error e) {
    if (!err_ && e) err_ = std::move(e);
  }
  const json::object* o_ = nullptr;
  Error err_;
};

Error NotAnObject(const char* what) { return Errorf("json: field \"{}\" entries must be objects", what); }

Error ReadRawMap(const json::value& v, std::map<std::string, std::string>& out, const char* what) {
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(what);
  for (const auto& [k, raw] : v.get_object()) out[std::string(k)] = json::serialize(raw);
  return {};
}

}  // namespace

json::value KeyError::ToJSON() const { return json::object{{"Err", Err}}; }

Result<KeyError> KeyError::FromJSON(const json::value& v) {
  KeyError out;
  Reader r(v, "KeyError");
  r.Str("Err", out.Err);
  KV_TRY(r.Err());
  return out;
}

DeviceMessage DeviceKeys::WithStreamID(int64_t streamID) const {
  DeviceMessage m;
  m.UserID = UserID;
  m.DeviceID = DeviceID;
  m.DisplayName = DisplayName;
  m.KeyJSON = KeyJSON;
  m.StreamID = streamID;
  return m;
}

DeviceMessage DeviceMessage::WithStreamID(int64_t streamID) const { return DeviceKeys::WithStreamID(streamID); }

json::value DeviceMessage::ToJSON() const {
  json::object o;
  o["UserID"] = UserID;
  o["DeviceID"] = DeviceID;
  o["DisplayName"] = DisplayName;
  o["KeyJSON"] = KeyJSON ? json::value(crypto::Base64Encode(*KeyJSON)) : json::value(nullptr);
  o["StreamID"] = StreamID;
  return o;
}

Result<DeviceMessage> DeviceMessage::FromJSON(const json::value& v) {
  DeviceMessage out;
  Reader r(v, "DeviceMessage");
  r.Str("UserID", out.UserID);
  r.Str("DeviceID", out.DeviceID);
  r.Str("DisplayName", out.DisplayName);
  r.Bytes("KeyJSON", out.KeyJSON);
  r.Int("StreamID", out.StreamID);
  KV_TRY(r.Err());
  return out;
}

std::pair<std::string, std::string> OneTimeKeys::Split(const std::string& keyIDWithAlgo) const {
  size_t first = keyIDWithAlgo.find(':');
  if (first == std::string::npos) return {keyIDWithAlgo, ""};
  size_t second = keyIDWithAlgo.find(':', first + 1);
  std::string keyID =
      keyIDWithAlgo.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return {keyIDWithAlgo.substr(0, first), keyID};
}

json::value OneTimeKeys::ToJSON() const {
  return json::object{{"UserID", UserID}, {"DeviceID", DeviceID}, {"KeyJSON", RawMapValue(KeyJSON)}};
}

Result<OneTimeKeys> OneTimeKeys::FromJSON(const json::value& v) {
  OneTimeKeys out;
  Reader r(v, "OneTimeKeys");
  r.Str("UserID", out.UserID);
  r.Str("DeviceID", out.DeviceID);
  r.Each("KeyJSON", [&](const std::string& k, const json::value& raw) -> korvalin::Error {
    out.KeyJSON[k] = json::serialize(raw);
    return {};
  });
  KV_TRY(r.Err());
  return out;
}

json::value OneTimeKeysCount::ToJSON() const {
  json::object counts;
  for (const auto& [alg, n] : KeyCount) counts[alg] = n;
  return json::object{{"UserID", UserID}, {"DeviceID", DeviceID}, {"KeyCount", std::move(counts)}};
}

Result<OneTimeKeysCount> OneTimeKeysCount::FromJSON(const json::value& v) {
  OneTimeKeysCount out;
  Reader r(v, "OneTimeKeysCount");
  r.Str("UserID", out.UserID);
  r.Str("DeviceID", out.DeviceID);
  r.Each("KeyCount", [&](const std::string& alg, const json::value& n) -> korvalin::Error {
    int64_t count = 0;
    if (!Reader::integer(n, count)) return NewError("json: field \"KeyCount\" values must be integers");
    out.KeyCount[alg] = count;
    return {};
  });
  KV_TRY(r.Err());
  return out;
}

json::value InputDeviceListUpdateRequest::ToJSON() const { return json::object{{"Event", Event.ToJSON()}}; }

Result<InputDeviceListUpdateRequest> InputDeviceListUpdateRequest::FromJSON(const json::value& v) {
  InputDeviceListUpdateRequest out;
  Reader r(v, "InputDeviceListUpdateRequest");
  KV_TRY(r.Err());
  if (const json::value* e = v.get_object().if_contains("Event"); e && !e->is_null()) {
    KV_ASSIGN_OR_RETURN(out.Event, hollowmere::DeviceListUpdateEvent::FromJSON(*e));
  }
  return out;
}

json::value InputDeviceListUpdateResponse::ToJSON() const { return json::object{{"Error", ErrorValue(Error)}}; }

Result<InputDeviceListUpdateResponse> InputDeviceListUpdateResponse::FromJSON(const json::value& v) {
  InputDeviceListUpdateResponse out;
  Reader r(v, "InputDeviceListUpdateResponse");
  r.KeyErr("Error", out.Error);
  KV_TRY(r.Err());
  return out;
}

json::value PerformUploadKeysRequest::ToJSON() const {
  json::value keys = nullptr;
  if (!DeviceKeys.empty()) {
    json::array a;
    for (const auto& k : DeviceKeys) {
      json::value m = k.WithStreamID(0).ToJSON();
      m.get_object().erase("StreamID");
      a.push_back(std::move(m));
    }
    keys = std::move(a);
  }
  return json::object{{"UserID", UserID},
                      {"DeviceID", DeviceID},
                      {"DeviceKeys", std::move(keys)},
                      {"OneTimeKeys", ListValue(OneTimeKeys)},
                      {"OnlyDisplayNameUpdates", OnlyDisplayNameUpdates}};
}

Result<PerformUploadKeysRequest> PerformUploadKeysRequest::FromJSON(const json::value& v) {
  PerformUploadKeysRequest out;
  Reader r(v, "PerformUploadKeysRequest");
  r.Str("UserID", out.UserID);
  r.Str("DeviceID", out.DeviceID);
  std::vector<DeviceMessage> keys;
  r.List("DeviceKeys", keys);
  for (const auto& k : keys) out.DeviceKeys.push_back(k);
  r.List("OneTimeKeys", out.OneTimeKeys);
  r.Bool("OnlyDisplayNameUpdates", out.OnlyDisplayNameUpdates);
  KV_TRY(r.Err());
  return out;
}

void PerformUploadKeysResponse::KeyError(const std::string& userID, const std::string& deviceID,
                                         const api::KeyError& err) {
  KeyErrors[userID][deviceID] = err;
}

namespace {

json::value KeyErrorsValue(const KeyErrorMap& m) {
  json::object o;
  for (const auto& [user, devices] : m) {
    json::object d;
    for (const auto& [device, err] : devices) d[device] = err.ToJSON();
    o[user] = std::move(d);
  }
  return o;
}

// user -> device -> fn(inner value)
template <class F>
Error ReadNested(const json::value& v, const char* what, F&& fn) {
  if (v.is_null()) return {};
  if (!v.is_object()) return NotAnObject(what);
  for (const auto& [user, devices] : v.get_object()) {
    if (devices.is_null()) continue;
    if (!devices.is_object()) return NotAnObject(what);
    for (const auto& [device, inner] : devices.get_object()) KV_TRY(fn(std::string(user), std::string(device), inner));
  }
  return {};
}

template <class Inner, class F>
json::value NestedValue(const std::map<std::string, std::map<std::string, Inner>>& m, F&& fn) {
  json::object o;
  for (const auto& [user, devices] : m) {
    json::object d;
    for (const auto& [device, inner] : devices) d[device] = fn(inner);
    o[user] = std::move(d);
  }
  return o;
}

}  // namespace

json::value PerformUploadKeysResponse::ToJSON() const {
  return json::object{{"Error", ErrorValue(Error)},
                      {"KeyErrors", KeyErrorsValue(KeyErrors)},
                      {"OneTimeKeyCounts", ListValue(OneTimeKeyCounts)}};
}

Result<PerformUploadKeysResponse> PerformUploadKeysResponse::FromJSON(const json::value& v) {
  PerformUploadKeysResponse out;
  Reader r(v, "PerformUploadKeysResponse");
  r.KeyErr("Error", out.Error);
  r.Each("KeyErrors", [&](const std::string& user, const json::value& devices) -> korvalin::Error {
    if (!devices.is_object()) return NotAnObject("KeyErrors");
    auto& byDevice = out.KeyErrors[user];
    for (const auto& [device, e] : devices.get_object()) {
      KV_ASSIGN_OR_RETURN(byDevice[std::string(device)], api::KeyError::FromJSON(e));
    }
    return {};
  });
  r.List("OneTimeKeyCounts", out.OneTimeKeyCounts);
  KV_TRY(r.Err());
  return out;
}

json::value PerformClaimKeysRequest::ToJSON() const {
  return json::object{{"OneTimeKeys", NestedValue(OneTimeKeys, [](const std::string& s) { return json::value(s); })},
                      {"Timeout", Timeout.count()}};
}

Result<PerformClaimKeysRequest> PerformClaimKeysRequest::FromJSON(const json::value& v) {
  PerformClaimKeysRequest out;
  Reader r(v, "PerformClaimKeysRequest");
  KV_TRY(r.Err());
  if (const json::value* m = v.get_object().if_contains("OneTimeKeys")) {
    KV_TRY(
        ReadNested(*m, "OneTimeKeys",
                   [&](const std::string& user, const std::string& device, const json::value& alg) -> korvalin::Error {
                     if (!alg.is_string()) return NewError("json: field \"OneTimeKeys\" values must be strings");
                     out.OneTimeKeys[user][device] = std::string(alg.get_string());
                     return {};
                   }));
  }
  r.Duration("Timeout", out.Timeout);
  KV_TRY(r.Err());
  return out;
}

json::value PerformClaimKeysResponse::ToJSON() const {
  return json::object{{"OneTimeKeys", NestedValue(OneTimeKeys, RawMapValue)},
                      {"Failures", FailuresValue(Failures)},
                      {"Error", ErrorValue(Error)}};
}

Result<PerformClaimKeysResponse> PerformClaimKeysResponse::FromJSON(const json::value& v) {
  PerformClaimKeysResponse out;
  Reader r(v, "PerformClaimKeysResponse");
  KV_TRY(r.Err());
  if (const json::value* m = v.get_object().if_contains("OneTimeKeys")) {
    KV_TRY(
        ReadNested(*m, "OneTimeKeys",
                   [&](const std::string& user, const std::string& device, const json::value& keys) -> korvalin::Error {
                     return ReadRawMap(keys, out.OneTimeKeys[user][device], "OneTimeKeys");
                   }));
  }
  r.Each("Failures", [&](const std::string& server, const json::value& f) -> korvalin::Error {
    out.Failures[server] = f;
    return {};
  });
  r.KeyErr("Error", out.Error);
  KV_TRY(r.Err());
  return out;
}

json::value QueryKeysRequest::ToJSON() const {
  json::object users;
  for (const auto& [user, devices] : UserToDevices) users[user] = StringsValue(devices);
  return json::object{{"UserToDevices", std::move(users)}, {"Timeout", Timeout.count()}};
}

Result<QueryKeysRequest> QueryKeysRequest::FromJSON(const json::value& v) {
  QueryKeysRequest out;
  Reader r(v, "QueryKeysRequest");
  r.Each("UserToDevices", [&](const std::string& user, const json::value& devices) -> korvalin::Error {
    if (!Reader::readStrings(devices, out.UserToDevices[user])) {
      return NewError("json: field \"UserToDevices\" values must be lists of strings");
    }
    return {};
  });
  r.Duration("Timeout", out.Timeout);
  KV_TRY(r.Err());
  return out;
}

json::value QueryKeysResponse::ToJSON() const {
  return json::object{{"Failures", FailuresValue(Failures)},
                      {"DeviceKeys", NestedValue(DeviceKeys, RawValue)},
                      {"Error", ErrorValue(Error)}};
}

Result<QueryKeysResponse> QueryKeysResponse::FromJSON(const json::value& v) {
  QueryKeysResponse out;
  Reader r(v, "QueryKeysResponse");
  r.Each("Failures", [&](const std::string& server, const json::value& f) -> korvalin::Error {
    out.Failures[server] = f;
    return {};
  });
  r.Each("DeviceKeys", [&](const std::string& user, const json::value& devices) -> korvalin::Error {
    return ReadRawMap(devices, out.DeviceKeys[user], "DeviceKeys");
  });
  r.KeyErr("Error", out.Error);
  KV_TRY(r.Err());
  return out;
}

json::value QueryOneTimeKeysRequest::ToJSON() const { return json::object{{"UserID", UserID}, {"DeviceID", DeviceID}}; }

Result<QueryOneTimeKeysRequest> QueryOneTimeKeysRequest::FromJSON(const json::value& v) {
  QueryOneTimeKeysRequest out;
  Reader r(v, "QueryOneTimeKeysRequest");
  r.Str("UserID", out.UserID);
  r.Str("DeviceID", out.DeviceID);
  KV_TRY(r.Err());
  return out;
}

json::value QueryOneTimeKeysResponse::ToJSON() const {
  return json::object{{"Count", Count.ToJSON()}, {"Error", ErrorValue(Error)}};
}

Result<QueryOneTimeKeysResponse> QueryOneTimeKeysResponse::FromJSON(const json::value& v) {
  QueryOneTimeKeysResponse out;
  Reader r(v, "QueryOneTimeKeysResponse");
  KV_TRY(r.Err());
  if (const json::value* c = v.get_object().if_contains("Count"); c && !c->is_null()) {
    KV_ASSIGN_OR_RETURN(out.Count, OneTimeKeysCount::FromJSON(*c));
  }
  r.KeyErr("Error", out.Error);
  KV_TRY(r.Err());
  return out;
}

json::value QueryDeviceMessagesRequest::ToJSON() const { return json::object{{"UserID", UserID}}; }

Result<QueryDeviceMessagesRequest> QueryDeviceMessagesRequest::FromJSON(const json::value& v) {
  QueryDeviceMessagesRequest out;
  Reader r(v, "QueryDeviceMessagesRequest");
  r.Str("UserID", out.UserID);
  KV_TRY(r.Err());
  return out;
}

json::value QueryDeviceMessagesResponse::ToJSON() const {
  return json::object{{"StreamID", StreamID}, {"Devices", ListValue(Devices)}, {"Error", ErrorValue(Error)}};
}

Result<QueryDeviceMessagesResponse> QueryDeviceMessagesResponse::FromJSON(const json::value& v) {
  QueryDeviceMessagesResponse out;
  Reader r(v, "QueryDeviceMessagesResponse");
  r.Int("StreamID", out.StreamID);
  r.List("Devices", out.Devices);
  r.KeyErr("Error", out.Error);
  KV_TRY(r.Err());
  return out;
}

json::value QueryKeyChangesRequest::ToJSON() const {
  return json::object{{"Partition", Partition}, {"Offset", Offset}, {"ToOffset", ToOffset}};
}

Result<QueryKeyChangesRequest> QueryKeyChangesRequest::FromJSON(const json::value& v) {
  QueryKeyChangesRequest out;
  Reader r(v, "QueryKeyChangesRequest");
  r.Int("Partition", out.Partition);
  r.Int("Offset", out.Offset);
  r.Int("ToOffset", out.ToOffset);
  KV_TRY(r.Err());
  return out;
}

json::value QueryKeyChangesResponse::ToJSON() const {
  return json::object{
      {"UserIDs", StringsValue(UserIDs)}, {"Partition", Partition}, {"Offset", Offset}, {"Error", ErrorValue(Error)}};
}

Result<QueryKeyChangesResponse> QueryKeyChangesResponse::FromJSON(const json::value& v) {
  QueryKeyChangesResponse out;
  Reader r(v, "QueryKeyChangesResponse");
  r.Strings("UserIDs", out.UserIDs);
  r.Int("Partition", out.Partition);
  r.Int("Offset", out.Offset);
  r.KeyErr("Error", out.Error);
  KV_TRY(r.Err());
  return out;
}

}  // namespace korvalin::keyserver::api
