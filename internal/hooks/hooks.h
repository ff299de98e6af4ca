#pragma once
// Hooks let optional features watch the room server's event input. They
// are off until a feature enables them at start; until then Attach keeps
// nothing and Run does nothing.

#include <any>
#include <functional>
#include <string>

namespace korvalin::hooks {

// Run with each input event before the room server processes it.
inline constexpr const char* KindNewEventReceived = "new_event_received";
// Run with each input event that was processed without error.
inline constexpr const char* KindNewEventPersisted = "new_event_persisted";

using Callback = std::function<void(const std::any& value)>;

// Switches hooks on; called at start, before events flow.
void Enable();
bool Enabled();

void Attach(const std::string& kind, Callback cb);
// Calls the kind's callbacks in attach order, in the caller's task.
void Run(const std::string& kind, const std::any& value);

}  // namespace korvalin::hooks
