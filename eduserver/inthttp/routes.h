#pragma once
// The EDU server's internal API routes, appended to its connect address.

namespace korvalin::eduserver::inthttp {

inline constexpr const char* kInputTypingEventPath = "/eduserver/input";
inline constexpr const char* kInputSendToDeviceEventPath = "/eduserver/sendToDevice";
inline constexpr const char* kInputReceiptEventPath = "/eduserver/receipt";

}  // namespace korvalin::eduserver::inthttp
