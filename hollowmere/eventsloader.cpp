/*
 * Takes raw events from other servers through parsing, ordering, signature checks and
 * authorisation, and repeats that server by server to backfill a room. LoadAndVerify holds the
 * pipeline, and an event that passes it becomes usable as an auth event for those later in the
 * order. RequestBackfill sets up one loader, with the requester as both event and state provider,
 * and merges the answers. FederatedStateProvider is a state source that puts its lookups to a
 * single server. A problem with one event lands in that event's result, while an error from
 * LoadAndVerify itself means the load was abandoned.
 */
#include "hollowmere/eventsloader.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "hollowmere/auth.h"
#include "hollowmere/detail.h"
#include "internal/goformat.h"
#include "internal/log.h"

namespace hollowmere {

using korvalin::Errorf;
using korvalin::NewError;

Result<std::vector<std::string>> FederatedStateProvider::StateIDsBeforeEvent(korvalin::Context ctx,
                                                                             const Event& event) {
  if (!FedClient) return NewError("hollowmere: federated state provider without a client");
  KV_ASSIGN_OR_RETURN(RespStateIDs res, FedClient->LookupStateIDs(ctx, Server, event.RoomID(), event.EventID()));
  return res.StateEventIDs;
}

Result<std::map<std::string, Event>> FederatedStateProvider::StateBeforeEvent(
    korvalin::Context ctx, const RoomVersion& roomVersion, const Event& event,
    const std::vector<std::string>& eventIDs) {
  if (!FedClient) return NewError("hollowmere: federated state provider without a client");
  KV_ASSIGN_OR_RETURN(RespState res, FedClient->LookupState(ctx, Server, event.RoomID(), event.EventID(), roomVersion));
  // Only what was asked for: anything else the server sends is not the
  // state we were told about.
  std::unordered_set<std::string> asked(eventIDs.begin(), eventIDs.end());
  std::map<std::string, Event> out;
  for (const Event& ev : res.StateEvents) {
    if (asked.count(ev.EventID())) out.emplace(ev.EventID(), ev);
  }
  if (RememberAuthEvents) {
    // These bypass the asked filter. As emplace keeps an existing entry, an event already taken
    // from the state is not replaced.
    for (const Event& ev : res.AuthEvents) out.emplace(ev.EventID(), ev);
  }
  return out;
}

Result<std::vector<EventLoadResult>> EventsLoader::LoadAndVerify(korvalin::Context ctx,
                                                                 const std::vector<std::string>& rawEvents,
                                                                 TopologicalOrder order) const {
  if (!KeyRing) return NewError("hollowmere: events loader without a key ring");
  std::vector<EventLoadResult> failed;
  std::vector<Event> parsed;
  for (const auto& raw : rawEvents) {
    auto ev = NewEventFromUntrustedJSON(raw, RoomVersion);
    if (!ev.ok()) {
      // An event that does not parse has no ID to report, so its result carries an empty Event
      // beside the error.
      failed.push_back(EventLoadResult{Event(), ev.error(), false});
      continue;
    }
    parsed.push_back(std::move(*ev));
  }
  std::vector<Event> ordered = stateResolverV2(parsed).reverseTopologicalOrdering(parsed, order);
  // sigErrs runs parallel to ordered: sigErrs[i] belongs to ordered[i], so ordered must keep its
  // order from here on.
  KV_ASSIGN_OR_RETURN(std::vector<Error> sigErrs, VerifyEventSignatures(ctx, ordered, *KeyRing));

  // Auth events not among those loaded come from the provider, in one call.
  std::unordered_map<std::string, Event> loaded;
  // Includes events with bad signatures. Their IDs are therefore not requested from the provider,
  // and events that cite them go on without them.
  for (const Event& ev : ordered) loaded.emplace(ev.EventID(), ev);
  std::set<std::string> wanted;
  for (const Event& ev : ordered) {
    for (const auto& id : ev.AuthEventIDs()) {
      if (!loaded.count(id)) wanted.insert(id);
    }
  }
  std::unordered_map<std::string, Event> provided;
  if (!wanted.empty() && Provider) {
    KV_ASSIGN_OR_RETURN(std::vector<Event> got, Provider(RoomVersion, {wanted.begin(), wanted.end()}));
    for (const Event& ev : got) {
      // Answers that were not requested are dropped, so the provider cannot add other events to
      // the auth checks.
      if (wanted.count(ev.EventID())) provided.emplace(ev.EventID(), ev);
    }
  }

  // Shared by all events of this call, so a state event that recurs in the state before several
  // events is verified once.
  std::unordered_set<std::string> verified;  // state events whose signatures checked out
  // The pointers lead into ordered, which must not be resized or reordered while this map is in
  // use.
  std::unordered_map<std::string, const Event*> passed;
  std::vector<EventLoadResult> results;
  results.reserve(ordered.size() + failed.size());
  for (size_t i = 0; i < ordered.size(); i++) {
    const Event& ev = ordered[i];
    EventLoadResult res{ev, sigErrs[i], false};
    auto finish = [&] { results.push_back(res); };
    if (res.Error) {
      finish();
      continue;
    }
    hollowmere::AuthEvents authEvents;
    for (const auto& id : ev.AuthEventIDs()) {
      const Event* found = nullptr;
      // Only earlier events that passed are found here, which is why the loop must follow the
      // topological order. A refused event never enters passed, so it cannot authorise another.
      if (auto it = passed.find(id); it != passed.end()) found = it->second;
      if (auto it = provided.find(id); !found && it != provided.end()) found = &it->second;
      if (!found) continue;  // the rules report what is missing
      if (Error err = authEvents.AddEvent(*found)) {
        res.Error = err;
        break;
      }
    }
    if (!res.Error) {
      if (Error err = Allowed(ev, authEvents)) {
        res.Error =
            Errorf("hollowmere: event {} is not allowed by its auth events: {}", korvalin::GoQuote(ev.EventID()), err);
      }
    }
    if (!res.Error && StateProvider) {
      auto ids = StateProvider->StateIDsBeforeEvent(ctx, ev);
      // If the ID lookup failed, its error is carried on as the state's error and the second
      // lookup is skipped.
      Result<std::map<std::string, Event>> state = ids.ok()
                                                       ? StateProvider->StateBeforeEvent(ctx, RoomVersion, ev, *ids)
                                                       : Result<std::map<std::string, Event>>(ids.error());
      if (!state.ok()) {
        res.Error = Errorf("hollowmere: the state before event {}: {}", korvalin::GoQuote(ev.EventID()), state.error());
      } else {
        std::vector<Event> unchecked, stateEvents;
        for (const auto& [id, se] : *state) {
          stateEvents.push_back(se);
          if (!verified.count(id) && !passed.count(id)) unchecked.push_back(se);
        }
        KV_ASSIGN_OR_RETURN(std::vector<Error> stateErrs, VerifyEventSignatures(ctx, unchecked, *KeyRing));
        for (size_t k = 0; k < unchecked.size(); k++) {
          // The first bad signature becomes the event's error, but the loop runs on so that good
          // ones are still remembered. With three unchecked events and the second bad, the first
          // and third enter verified.
          if (stateErrs[k] && !res.Error) {
            res.Error =
                Errorf("hollowmere: the state before event {}: {}", korvalin::GoQuote(ev.EventID()), stateErrs[k]);
          } else if (!stateErrs[k]) {
            verified.insert(unchecked[k].EventID());
          }
        }
        if (!res.Error) {
          if (Error err = Allowed(ev, NewAuthEvents(stateEvents))) {
            if (PerformSoftFailCheck) {
              // Error stays empty, so a soft-failed event still enters passed and can serve as an
              // auth event for later ones.
              res.SoftFail = true;
            } else {
              res.Error = Errorf("hollowmere: event {} is not allowed by the state before it: {}",
                                 korvalin::GoQuote(ev.EventID()), err);
            }
          }
        }
      }
    }
    if (!res.Error) passed.emplace(ev.EventID(), &ordered[i]);
    finish();
  }
  // Unparsed events have no place in the order and go last: raw input A, broken, B, where B
  // follows A, gives A, B, broken.
  for (auto& f : failed) results.push_back(std::move(f));
  return results;
}

Result<std::vector<HeaderedEvent>> RequestBackfill(korvalin::Context ctx, BackfillRequester& requester,
                                                   JSONVerifier& keyRing, const std::string& roomID,
                                                   const RoomVersion& roomVersion,
                                                   const std::vector<std::string>& fromEventIDs, int limit) {
  std::vector<HeaderedEvent> out;
  // Must come before the call to front() below, which is undefined on an empty vector.
  if (fromEventIDs.empty()) return out;
  std::vector<ServerName> servers = requester.ServersAtEvent(ctx, roomID, fromEventIDs.front());
  std::unordered_set<std::string> collected;
  // One loader serves all servers because LoadAndVerify keeps nothing between calls. Events
  // accepted from one server are thus known to the next load only if the requester supplies them.
  EventsLoader loader;
  loader.RoomVersion = roomVersion;
  loader.KeyRing = &keyRing;
  loader.Provider = [&requester](const RoomVersion& v, const std::vector<std::string>& ids) {
    return requester.ProvideEvents(v, ids);
  };
  loader.StateProvider = &requester;
  for (const ServerName& server : servers) {
    // Checked between servers only, so the result can exceed limit: with limit 10, a first answer
    // of 8 new events still leads to a second request for 10, and up to 18 may be returned if that
    // server keeps to the limit. A limit of zero or less asks no server.
    if (static_cast<int>(out.size()) >= limit) break;
    if (ctx.Done()) return Errorf("hollowmere: RequestBackfill context cancelled {}", ctx.Err());
    auto txn = requester.Backfill(ctx, server, roomID, limit, fromEventIDs);
    if (!txn.ok()) {
      korvalin::Log().WithError(txn.error()).WithField("server_name", server).Info("Failed to backfill from server");
      continue;
    }
    auto results = loader.LoadAndVerify(ctx, txn->PDUs, TopologicalOrderByPrevEvents);
    if (!results.ok()) {
      korvalin::Log()
          .WithError(results.error())
          .WithField("server_name", server)
          .Info("Failed to load and verify backfilled events");
      continue;
    }
    for (const auto& r : *results) {
      if (r.Error || !r.Event || r.Event.RoomID() != roomID) continue;
      // IDs are recorded only after the filter above, so an event refused in one server's answer
      // can still be collected from another's.
      if (!collected.insert(r.Event.EventID()).second) continue;
      out.emplace_back(r.Event, roomVersion);
    }
  }
  // Catches a cancellation during the last request, which may have shown up only as a logged
  // server failure. Events collected so far are then discarded, even if limit was reached.
  if (ctx.Done()) return Errorf("hollowmere: RequestBackfill context cancelled {}", ctx.Err());
  return out;
}

}  // namespace hollowmere
