#pragma once
// What the inbound routes call on the EDU server, the key server and the
// federation sender: the EDU server's input and the key server's device
// and key operations through their own interfaces, and the federation
// sender's two queries (joined hosts, notary keys).
// Each may be absent (null); the routes that need it then drop what would
// have gone to it, or are not registered.

#include <map>
#include <string>
#include <vector>

#include "eduserver/api/api.h"
#include "federationsender/api/api.h"
#include "hollowmere/identifiers.h"
#include "hollowmere/keys.h"
#include "internal/context.h"
#include "internal/errors.h"
#include "keyserver/api/api.h"

namespace korvalin::federationapi::deps {

using eduserver::api::EDUServerInputAPI;
using eduserver::api::InputReceiptEvent;
using eduserver::api::InputReceiptEventRequest;
using eduserver::api::InputReceiptEventResponse;
using eduserver::api::InputSendToDeviceEvent;
using eduserver::api::InputSendToDeviceEventRequest;
using eduserver::api::InputSendToDeviceEventResponse;
using eduserver::api::InputTypingEvent;
using eduserver::api::InputTypingEventRequest;
using eduserver::api::InputTypingEventResponse;
using eduserver::api::SendToDeviceEvent;

using keyserver::api::DeviceKeys;
using keyserver::api::DeviceMessage;
using keyserver::api::InputDeviceListUpdateRequest;
using keyserver::api::InputDeviceListUpdateResponse;
using keyserver::api::KeyError;
using keyserver::api::KeyInternalAPI;
using keyserver::api::PerformClaimKeysRequest;
using keyserver::api::PerformClaimKeysResponse;
using keyserver::api::QueryDeviceMessagesRequest;
using keyserver::api::QueryDeviceMessagesResponse;
using keyserver::api::QueryKeysRequest;
using keyserver::api::QueryKeysResponse;

using federationsender::api::FederationSenderQueryAPI;
using federationsender::api::QueryJoinedHostServerNamesInRoomRequest;
using federationsender::api::QueryJoinedHostServerNamesInRoomResponse;
using federationsender::api::QueryServerKeysRequest;
using federationsender::api::QueryServerKeysResponse;

}  // namespace korvalin::federationapi::deps
