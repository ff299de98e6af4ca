#include "hollowmere/devicetypes.h"

#include "hollowmere/canonicaljson.h"
#include "hollowmere/detail.h"

namespace hollowmere {

namespace json = boost::json;
using korvalin::NewError;
using korvalin::json::ObjectReader;

namespace {

json::object StringMapJSON(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

void RespUserDeviceKeys::AddJSON(json::object& o) const {
  o["user_id"] = UserID;
  o["device_id"] = DeviceID;
  o["algorithms"] = detail::StringsJSON(Algorithms);
  o["keys"] = StringMapJSON(Keys);
  json::object sigs;
  for (const auto& [signer, byKey] : Signatures) sigs[signer] = StringMapJSON(byKey);
  o["signatures"] = std::move(sigs);
}

json::value RespUserDeviceKeys::ToJSON() const {
  json::object o;
  AddJSON(o);
  return o;
}

Result<RespUserDeviceKeys> RespUserDeviceKeys::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a device keys object", err);
  if (!o) return err;
  ObjectReader r(*o);
  RespUserDeviceKeys out;
  r.String("user_id", &out.UserID);
  r.String("device_id", &out.DeviceID);
  r.StringList("algorithms", &out.Algorithms);
  r.StringMap("keys", &out.Keys);
  if (const json::object* sigs = r.Obj("signatures")) {
    for (const auto& [signer, byKey] : *sigs) {
      if (!byKey.is_object()) return NewError("json: \"signatures\" entries must be objects");
      for (const auto& [id, sig] : byKey.get_object()) {
        if (!sig.is_string()) return NewError("json: signatures must be strings");
        out.Signatures[std::string(signer)][std::string(id)] = std::string(sig.get_string());
      }
    }
  }
  KV_TRY(r.Err());
  return out;
}

json::value DeviceKeys::ToJSON() const {
  json::object o;
  AddJSON(o);
  o["unsigned"] = Unsigned ? json::value(*Unsigned) : json::value(nullptr);
  return o;
}

Result<DeviceKeys> DeviceKeys::FromJSON(const json::value& v) {
  KV_ASSIGN_OR_RETURN(RespUserDeviceKeys base, RespUserDeviceKeys::FromJSON(v));
  DeviceKeys out;
  static_cast<RespUserDeviceKeys&>(out) = std::move(base);
  ObjectReader r(v.get_object());
  if (const json::object* u = r.Obj("unsigned")) out.Unsigned = *u;
  KV_TRY(r.Err());
  return out;
}

json::value RespUserDevice::ToJSON() const {
  return json::object{{"device_id", DeviceID}, {"device_display_name", DisplayName}, {"keys", Keys.ToJSON()}};
}

Result<RespUserDevice> RespUserDevice::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a device", err);
  if (!o) return err;
  ObjectReader r(*o);
  RespUserDevice out;
  r.String("device_id", &out.DeviceID);
  r.String("device_display_name", &out.DisplayName);
  const json::value* keys = r.Value("keys");
  KV_TRY(r.Err());
  if (keys) {
    KV_ASSIGN_OR_RETURN(out.Keys, RespUserDeviceKeys::FromJSON(*keys));
  }
  return out;
}

json::value RespUserDevices::ToJSON() const {
  json::array devices;
  for (const auto& d : Devices) devices.push_back(d.ToJSON());
  return json::object{{"user_id", UserID}, {"stream_id", StreamID}, {"devices", std::move(devices)}};
}

Result<RespUserDevices> RespUserDevices::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a device list", err);
  if (!o) return err;
  ObjectReader r(*o);
  RespUserDevices out;
  r.String("user_id", &out.UserID);
  r.Int("stream_id", &out.StreamID);
  if (const json::array* devices = r.Array("devices")) {
    for (const auto& d : *devices) {
      KV_ASSIGN_OR_RETURN(RespUserDevice dev, RespUserDevice::FromJSON(d));
      out.Devices.push_back(std::move(dev));
    }
  }
  KV_TRY(r.Err());
  return out;
}

json::value RespQueryKeys::ToJSON() const {
  json::object users;
  for (const auto& [user, devices] : DeviceKeys) {
    json::object byDevice;
    for (const auto& [device, keys] : devices) byDevice[device] = keys.ToJSON();
    users[user] = std::move(byDevice);
  }
  return json::object{{"device_keys", std::move(users)}};
}

Result<RespQueryKeys> RespQueryKeys::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a key query answer", err);
  if (!o) return err;
  ObjectReader r(*o);
  RespQueryKeys out;
  if (const json::object* users = r.Obj("device_keys")) {
    for (const auto& [user, devices] : *users) {
      if (!devices.is_object()) return NewError("json: \"device_keys\" entries must be objects");
      auto& dst = out.DeviceKeys[std::string(user)];
      for (const auto& [device, keys] : devices.get_object()) {
        KV_ASSIGN_OR_RETURN(hollowmere::DeviceKeys dk, hollowmere::DeviceKeys::FromJSON(keys));
        dst[std::string(device)] = std::move(dk);
      }
    }
  }
  KV_TRY(r.Err());
  return out;
}

json::value RespClaimKeys::ToJSON() const {
  json::object users;
  for (const auto& [user, devices] : OneTimeKeys) {
    json::object byDevice;
    for (const auto& [device, keys] : devices) {
      json::object byKey;
      for (const auto& [name, raw] : keys) byKey[name] = detail::ParseRaw(raw);
      byDevice[device] = std::move(byKey);
    }
    users[user] = std::move(byDevice);
  }
  return json::object{{"one_time_keys", std::move(users)}};
}

Result<RespClaimKeys> RespClaimKeys::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a key claim answer", err);
  if (!o) return err;
  ObjectReader r(*o);
  RespClaimKeys out;
  if (const json::object* users = r.Obj("one_time_keys")) {
    for (const auto& [user, devices] : *users) {
      if (!devices.is_object()) return NewError("json: \"one_time_keys\" entries must be objects");
      for (const auto& [device, keys] : devices.get_object()) {
        if (!keys.is_object()) return NewError("json: one-time keys of a device must be an object");
        auto& dst = out.OneTimeKeys[std::string(user)][std::string(device)];
        for (const auto& [name, raw] : keys.get_object()) dst[std::string(name)] = EncodeJSON(raw);
      }
    }
  }
  KV_TRY(r.Err());
  return out;
}

json::value ToDeviceMessage::ToJSON() const {
  json::object users;
  for (const auto& [user, devices] : Messages) {
    json::object byDevice;
    for (const auto& [device, raw] : devices) byDevice[device] = detail::ParseRaw(raw);
    users[user] = std::move(byDevice);
  }
  return json::object{{"sender", Sender}, {"type", Type}, {"message_id", MessageID}, {"messages", std::move(users)}};
}

Result<ToDeviceMessage> ToDeviceMessage::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a to-device message", err);
  if (!o) return err;
  ObjectReader r(*o);
  ToDeviceMessage out;
  r.String("sender", &out.Sender);
  r.String("type", &out.Type);
  r.String("message_id", &out.MessageID);
  if (const json::object* users = r.Obj("messages")) {
    for (const auto& [user, devices] : *users) {
      if (!devices.is_object()) return NewError("json: \"messages\" entries must be objects");
      auto& dst = out.Messages[std::string(user)];
      for (const auto& [device, raw] : devices.get_object()) dst[std::string(device)] = EncodeJSON(raw);
    }
  }
  KV_TRY(r.Err());
  return out;
}

json::value DeviceListUpdateEvent::ToJSON() const {
  json::value prev = nullptr;
  if (PrevID) {
    json::array a;
    for (int64_t id : *PrevID) a.push_back(id);
    prev = std::move(a);
  }
  return json::object{{"user_id", UserID},
                      {"device_id", DeviceID},
                      {"device_display_name", DeviceDisplayName},
                      {"stream_id", StreamID},
                      {"prev_id", std::move(prev)},
                      {"deleted", Deleted},
                      {"keys", detail::ParseRaw(Keys)}};
}

Result<DeviceListUpdateEvent> DeviceListUpdateEvent::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a device list update", err);
  if (!o) return err;
  ObjectReader r(*o);
  DeviceListUpdateEvent out;
  r.String("user_id", &out.UserID);
  r.String("device_id", &out.DeviceID);
  r.String("device_display_name", &out.DeviceDisplayName);
  r.Int("stream_id", &out.StreamID);
  r.Bool("deleted", &out.Deleted);
  if (const json::array* prev = r.Array("prev_id")) {
    out.PrevID.emplace();
    for (const auto& id : *prev) {
      if (!id.is_int64() && !id.is_uint64()) return NewError("json: \"prev_id\" must be a list of integers");
      out.PrevID->push_back(id.is_int64() ? id.get_int64() : static_cast<int64_t>(id.get_uint64()));
    }
  }
  if (const json::value* keys = r.Value("keys")) out.Keys = EncodeJSON(*keys);
  KV_TRY(r.Err());
  return out;
}

json::value SendToDeviceEvent::ToJSON() const {
  return json::object{{"sender", Sender}, {"type", Type}, {"content", detail::ParseRaw(Content)}};
}

Result<SendToDeviceEvent> SendToDeviceEvent::FromJSON(const json::value& v) {
  Error err;
  const json::object* o = detail::AsObject(v, "a send-to-device message", err);
  if (!o) return err;
  ObjectReader r(*o);
  SendToDeviceEvent out;
  r.String("sender", &out.Sender);
  r.String("type", &out.Type);
  if (const json::value* c = r.Value("content")) out.Content = EncodeJSON(*c);
  KV_TRY(r.Err());
  return out;
}

}  // namespace hollowmere
