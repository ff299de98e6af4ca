#pragma once
// The EDU server of a build that has none: every input fails with
// ErrNoEDUServer, so no typing notice, receipt or to-device message is
// ever reported as sent.

#include "eduserver/api/api.h"

namespace korvalin::eduserver::api {

// Compare by identity (Is).
inline const Error& ErrNoEDUServer = *new Error(NewError("no EDU server in this build"));

class NoEDUServer : public EDUServerInputAPI {
 public:
  Error InputReceiptEvent(Context, const InputReceiptEventRequest&, InputReceiptEventResponse&) override {
    return ErrNoEDUServer;
  }
  Error InputSendToDeviceEvent(Context, const InputSendToDeviceEventRequest&,
                               InputSendToDeviceEventResponse&) override {
    return ErrNoEDUServer;
  }
  Error InputTypingEvent(Context, const InputTypingEventRequest&, InputTypingEventResponse&) override {
    return ErrNoEDUServer;
  }
};

}  // namespace korvalin::eduserver::api
