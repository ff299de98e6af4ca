// Untrusted event parsing: any bytes, every room version. Whatever comes in
// must give an event or an error, and a parsed event must survive the
// operations the server applies to received events.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hollowmere/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* version : {"1", "3", "5", "6", "7"}) {
    auto ev = hollowmere::NewEventFromUntrustedJSON(text, version);
    if (!ev.ok()) continue;
    (void)ev->EventReference();
    (void)ev->PrevEvents();
    (void)ev->Membership();
    (void)ev->PowerLevels();
    hollowmere::Event red = ev->Redact();
    // The JSON we keep must read back as the same event.
    auto again = hollowmere::NewEventFromTrustedJSONWithEventID(ev->EventID(), ev->JSON(), false, version);
    if (!again.ok() || again->JSON() != ev->JSON()) __builtin_trap();
    (void)red.JSON();
    (void)hollowmere::HeaderedEvent::FromJSON(ev->Headered(version).ToJSON());
  }
  return 0;
}
