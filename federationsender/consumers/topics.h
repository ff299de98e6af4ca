#pragma once
// The topics the federation sender reads besides the EDU server's, whose
// names that component's records declare.

namespace korvalin::federationsender::consumers {

inline constexpr const char* kOutputRoomEventTopic = "OutputRoomEvent";
inline constexpr const char* kOutputKeyChangeEventTopic = "OutputKeyChangeEvent";

}  // namespace korvalin::federationsender::consumers
