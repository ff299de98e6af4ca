#pragma once
// How the experimental features attach to the process: the persisted-event
// hook and their routes.

#include <any>
#include <memory>
#include <string>
#include <utility>

#include "hollowmere/event.h"
#include "internal/hooks/hooks.h"
#include "internal/http/router.h"
#include "internal/httputil/httpapi.h"

namespace korvalin::mscs {

// Switches the hooks on and calls f->OnEventPersisted with every event the
// room server persists, for as long as f lives (hooks are never detached).
template <class F>
void AttachPersistedHook(const std::shared_ptr<F>& f) {
  hooks::Enable();
  std::weak_ptr<F> weak = f;
  hooks::Attach(hooks::KindNewEventPersisted, [weak](const std::any& value) {
    const auto* ev = std::any_cast<hollowmere::HeaderedEvent>(&value);
    if (ev == nullptr) return;
    if (auto live = weak.lock()) live->OnEventPersisted(*ev);
  });
}

// Mounts an access-token route (POST and OPTIONS); tokens lives as long as
// the route.
inline void MountAuthAPI(http::Router& router, const std::string& path, const std::string& name,
                         std::shared_ptr<httputil::UserInternalAPI> tokens, httputil::AuthHandler f) {
  http::Handler h = httputil::MakeAuthAPI(name, tokens.get(), std::move(f));
  router.Handle(path, [tokens, h](http::Request& req) { return h(req); }).Methods("POST", "OPTIONS");
}

// Mounts a route whose handler checks the X-Matrix signature itself (POST
// and OPTIONS), so a request on it does not wake the federation sender.
inline void MountExternalAPI(http::Router& router, const std::string& path, const std::string& name,
                             httputil::ExternalHandler f) {
  router.Handle(path, httputil::MakeExternalAPI(name, std::move(f))).Methods("POST", "OPTIONS");
}

}  // namespace korvalin::mscs
