#pragma once
// The JSON form of the room server's records: the shared record JSON
// (internal/eventutil/recordjson.h) under the room server's names.

#include "internal/eventutil/recordjson.h"

namespace korvalin::roomserver::api {

namespace jsondetail = eventutil::jsondetail;
using eventutil::AppendJSONMember;
using eventutil::DecodeJSONInto;
using eventutil::EncodeJSONInto;
using eventutil::Field;
using eventutil::FromJSON;
using eventutil::FromJSONText;
using eventutil::JSONField;
using eventutil::ToJSON;

}  // namespace korvalin::roomserver::api
