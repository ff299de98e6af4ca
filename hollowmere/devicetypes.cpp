/*
 * Converts the device and key records to and from JSON by handing each struct's field list to the
 * shared record walker. Writing goes straight to FieldsToJSON; reading goes through
 * detail::ReadRecord, which first refuses a value that is not an object and then fills a fresh
 * record, so a failed read hands back an error and no half-filled struct.
 */
#include "hollowmere/devicetypes.h"

#include "hollowmere/detail.h"

namespace hollowmere {

namespace json = boost::json;

json::value RespUserDeviceKeys::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespUserDeviceKeys> RespUserDeviceKeys::FromJSON(const json::value& v) {
  // The second argument becomes part of the error text: a JSON array here gives "hollowmere: a
  // device keys object must be a JSON object".
  return detail::ReadRecord<RespUserDeviceKeys>(v, "a device keys object");
}

// Repeated although the base has one, because the static type of *this picks the field list; the
// inherited function would leave out "unsigned".
json::value DeviceKeys::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<DeviceKeys> DeviceKeys::FromJSON(const json::value& v) {
  return detail::ReadRecord<DeviceKeys>(v, "a device keys object");
}

json::value RespUserDevice::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespUserDevice> RespUserDevice::FromJSON(const json::value& v) {
  return detail::ReadRecord<RespUserDevice>(v, "a device");
}

json::value RespUserDevices::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespUserDevices> RespUserDevices::FromJSON(const json::value& v) {
  return detail::ReadRecord<RespUserDevices>(v, "a device list");
}

json::value RespQueryKeys::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespQueryKeys> RespQueryKeys::FromJSON(const json::value& v) {
  return detail::ReadRecord<RespQueryKeys>(v, "a key query answer");
}

json::value RespClaimKeys::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespClaimKeys> RespClaimKeys::FromJSON(const json::value& v) {
  return detail::ReadRecord<RespClaimKeys>(v, "a key claim answer");
}

json::value ToDeviceMessage::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<ToDeviceMessage> ToDeviceMessage::FromJSON(const json::value& v) {
  return detail::ReadRecord<ToDeviceMessage>(v, "a to-device message");
}

json::value DeviceListUpdateEvent::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<DeviceListUpdateEvent> DeviceListUpdateEvent::FromJSON(const json::value& v) {
  return detail::ReadRecord<DeviceListUpdateEvent>(v, "a device list update");
}

json::value SendToDeviceEvent::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<SendToDeviceEvent> SendToDeviceEvent::FromJSON(const json::value& v) {
  return detail::ReadRecord<SendToDeviceEvent>(v, "a send-to-device message");
}

}  // namespace hollowmere
