/*
 * Supplies the statements that read the same on both engines; the fields left unset here are for
 * each engine's own record to fill.
 */
#include "userapi/storage/devices/tables/texts.h"

namespace korvalin::userapi::devices::tables {

Texts CommonTexts() {
  Texts d;
  d.selectDeviceByToken = "SELECT session_id, device_id, localpart FROM device_devices WHERE access_token = $1";
  d.selectDeviceByID = "SELECT display_name FROM device_devices WHERE localpart = $1 and device_id = $2";
  // Keep this condition equal to that of deleteDevicesByLocalpart, or the devices reported as
  // removed would differ from those deleted.
  d.selectDevicesByLocalpart =
      "SELECT device_id, display_name, last_seen_ts, ip, user_agent FROM device_devices WHERE localpart = $1 AND "
      "device_id != $2";
  d.updateDeviceName = "UPDATE device_devices SET display_name = $1 WHERE localpart = $2 AND device_id = $3";
  d.updateLastSeen = "UPDATE device_devices SET last_seen_ts = $1, ip = $2 WHERE localpart = $3 AND device_id = $4";
  d.deleteDevice = "DELETE FROM device_devices WHERE device_id = $1 AND localpart = $2";
  d.deleteDevicesByLocalpart = "DELETE FROM device_devices WHERE localpart = $1 AND device_id != $2";
  return d;
}

}  // namespace korvalin::userapi::devices::tables
