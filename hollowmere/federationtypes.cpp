/*
 * Turns federation records into JSON and back, and verifies answers full of events before they are
 * used. Plain records are read and written through their field tables alone; an event can be
 * written from its own text but is read only for a known room version, so readers of records with
 * events take that version as an argument or read it from the record first. RespState::Check
 * completes the auth chain, has Events() put it in order, then tests signatures and auth rules.
 * RespSendJoin::Check runs that first and judges the join event against the result.
 */
#include "hollowmere/federationtypes.h"

#include <set>
#include <unordered_map>
#include <utility>

#include "hollowmere/auth.h"
#include "hollowmere/canonicaljson.h"
#include "hollowmere/clientevent.h"
#include "hollowmere/detail.h"
#include "hollowmere/parallel.h"
#include "internal/goformat.h"

namespace hollowmere {

namespace json = boost::json;
using korvalin::Errorf;
using korvalin::NewError;
using korvalin::json::ObjectReader;

namespace {

// Reads one event under a key. An absent key is an error when required, otherwise it gives an
// empty Event, which tests false.
Result<Event> ReadEvent(ObjectReader& r, std::string_view key, const RoomVersion& version, bool required) {
  const json::value* v = r.Value(key);
  // The reader's own error is looked at before absence, so that a failed read is not reported as a
  // missing key.
  if (Error err = r.Err()) return err;
  if (!v) {
    if (required) return NewError(fmt::format("hollowmere: {} is missing", korvalin::GoQuote(key)));
    return Event();
  }
  // The event parser takes text, so the value that was already parsed is encoded again first.
  auto text = EncodeCanonicalJSON(*v, false);
  if (!text.ok()) return text.error();
  auto ev = NewEventFromUntrustedJSON(*text, version);
  if (!ev.ok()) return Errorf("hollowmere: {}: {}", korvalin::GoQuote(key), ev.error());
  return ev;
}

// An empty event becomes null instead of being dropped, so a written list keeps its length and
// positions.
json::value EventValue(const Event& ev) { return ev ? detail::ParseRaw(ev.JSON()) : json::value(nullptr); }

}  // namespace

namespace detail {

// An absent list reads as an empty one, unlike a required event in ReadEvent. Errors gain the key
// in front of the position: a bad third event of "state" is reported as event 2 of the list, under
// "state".
Result<std::vector<Event>> ReadEvents(korvalin::json::ObjectReader& r, std::string_view key,
                                      const RoomVersion& version) {
  const json::array* list = r.Array(key);
  if (Error err = r.Err()) return err;
  if (!list) return std::vector<Event>{};
  auto events = EventsFromJSON(*list, version);
  if (!events.ok()) return Errorf("hollowmere: {}: {}", korvalin::GoQuote(key), events.error());
  return events;
}

}  // namespace detail

Result<std::vector<Event>> EventsFromJSON(const json::array& list, const RoomVersion& roomVersion) {
  // One slot per entry, made before the workers start: each worker writes only its own index and
  // the vector is never resized, so no lock is needed. A slot starts as an error, so an index left
  // unfilled would fail the list, not pass as an empty event.
  std::vector<Result<Event>> parsed(list.size(), Result<Event>(NewError("unparsed")));
  // Large answers (a join's state) are parsed on every core.
  detail::ParallelFor(list.size(), 0, [&](size_t i) {
    auto text = EncodeCanonicalJSON(list[i], false);
    parsed[i] = text.ok() ? NewEventFromUntrustedJSON(*text, roomVersion) : Result<Event>(text.error());
  });
  std::vector<Event> out;
  out.reserve(list.size());
  // Results are gathered serially in list order. The output therefore matches the input order, and
  // the lowest failing index is reported whichever worker finished first: with entries 2 and 5
  // bad, the error names 2.
  for (size_t i = 0; i < parsed.size(); i++) {
    if (!parsed[i].ok()) return Errorf("hollowmere: event {} of the list: {}", i, parsed[i].error());
    out.push_back(std::move(*parsed[i]));
  }
  return out;
}

json::array EventsJSON(const std::vector<Event>& events) {
  json::array a;
  a.reserve(events.size());
  for (const Event& ev : events) a.push_back(EventValue(ev));
  return a;
}

// EventText and EventsText let the field tables in the header write events by the same rules as
// EventsJSON.
void EventText::Encode(json::value& out, const Event& ev) { out = EventValue(ev); }

void EventsText::Encode(json::value& out, const std::vector<Event>& events) { out = EventsJSON(events); }

// ---- EDU, Transaction, RespSend ----

json::value EDU::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<EDU> EDU::FromJSON(const json::value& v) { return detail::ReadRecord<EDU>(v, "an EDU"); }

json::value Transaction::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<Transaction> Transaction::FromJSON(const json::value& v) {
  return detail::ReadRecord<Transaction>(v, "a transaction");
}

void Transaction::PDUList::Encode(json::value& out, const std::vector<std::string>& pdus) {
  // The array is made before the loop, so that no PDUs still gives [] and not null.
  auto& a = out.emplace_array();
  a.reserve(pdus.size());
  for (const auto& p : pdus) a.push_back(detail::ParseRaw(p));
}

// PDUs stay as text because a transaction names no room version to parse them for. The text is
// encoded again from the parsed value, so it need not match the received bytes. The list is built
// aside and moved into out at the end, which leaves out untouched on failure.
Error Transaction::PDUList::Decode(const json::value& in, std::vector<std::string>& out, std::string_view key) {
  if (!in.is_array()) return NewError(fmt::format("json: {} must be a list", korvalin::GoQuote(key)));
  std::vector<std::string> pdus;
  pdus.reserve(in.get_array().size());
  for (const auto& p : in.get_array()) {
    if (!p.is_object()) return NewError("hollowmere: every PDU must be a JSON object");
    pdus.push_back(EncodeJSON(p));
  }
  out = std::move(pdus);
  return Error();
}

json::value RespSend::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespSend> RespSend::FromJSON(const json::value& v) { return detail::ReadRecord<RespSend>(v, "a send answer"); }

// ---- State answers ----

Result<std::vector<Event>> RespState::Events() const {
  // Walked with an explicit stack: the lists come from another server and
  // may be arbitrarily deep.
  std::unordered_map<std::string, const Event*> byID;
  // Holds each distinct event once, in order of first appearance with state events first. Walking
  // this and not byID keeps the result independent of hash order. The pointers lead into the
  // record's own lists, which do not change during the walk.
  std::vector<const Event*> all;
  for (const auto* list : {&StateEvents, &AuthEvents}) {
    for (const Event& ev : *list) {
      if (!ev) continue;
      // The first event under an ID wins, so one that stands in both lists is returned once.
      if (byID.emplace(ev.EventID(), &ev).second) all.push_back(&ev);
    }
  }
  // kVisiting means the event is on the stack with auth events still to look at, kDone that it is
  // already in the output. No mark means not reached yet.
  enum class Mark { kVisiting, kDone };
  std::unordered_map<std::string, Mark> marks;
  std::vector<Event> out;
  out.reserve(all.size());
  struct Frame {
    const Event* ev;
    size_t next;  // the index of the auth event to look at next
  };
  std::vector<Frame> stack;
  // Depth-first, writing an event only after its auth events. With state [C] and auth chain [A,
  // B], where C names A and B and B names A: C is pushed, then A is pushed and written, then B is
  // pushed, finds A done and is written, then C. The result is A, B, C, and the later roots A and
  // B are skipped as marked.
  for (const Event* root : all) {
    if (marks.count(root->EventID())) continue;
    marks[root->EventID()] = Mark::kVisiting;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& authIDs = top.ev->AuthEventIDs();
      if (top.next == authIDs.size()) {
        marks[top.ev->EventID()] = Mark::kDone;
        out.push_back(*top.ev);
        stack.pop_back();
        continue;
      }
      // The index moves on before the push below, which may reallocate the stack and leave top
      // dangling. When this frame is on top again, it carries on with the following ID.
      const std::string& authID = authIDs[top.next++];
      auto held = byID.find(authID);
      // An ID that neither list holds does not affect the order and is passed over; Check is what
      // insists on a full chain.
      if (held == byID.end()) continue;
      auto mark = marks.find(authID);
      if (mark != marks.end()) {
        // A kVisiting event is still on the stack, so reaching it again closes a loop. If A names
        // B and B names A, the walk from A fails at B with A's ID. An event that names itself is
        // caught the same way.
        if (mark->second == Mark::kVisiting) {
          return korvalin::Errorf("hollowmere: auth event cycle for ID {}", korvalin::GoQuote(authID));
        }
        continue;
      }
      marks[authID] = Mark::kVisiting;
      stack.push_back({held->second, 0});
    }
  }
  return out;
}

Result<RespState> RespState::Check(korvalin::Context ctx, JSONVerifier& keyRing,
                                   const AuthChainProvider& missingAuth) const {
  // Work is done on a copy, as fetched events are appended to it and Events() must see them.
  RespState checked{StateEvents, AuthEvents};
  std::unordered_map<std::string, Event> byID;
  std::string roomID;
  RoomVersion version;
  // The first event taken fixes the room and the version that missingAuth is asked with. Every
  // later one, fetched events included, must be of that room.
  auto take = [&](const Event& ev) -> Error {
    if (roomID.empty()) {
      roomID = ev.RoomID();
      version = ev.Version();
    } else if (ev.RoomID() != roomID) {
      return NewError(fmt::format("hollowmere: event {} is of room {}, not {}", korvalin::GoQuote(ev.EventID()),
                                  korvalin::GoQuote(ev.RoomID()), korvalin::GoQuote(roomID)));
    }
    byID.emplace(ev.EventID(), ev);
    return Error();
  };
  for (const auto* list : {&StateEvents, &AuthEvents}) {
    for (const Event& ev : *list) {
      // Events() skips empty events silently, so they are refused here first.
      if (!ev) return NewError("hollowmere: the answer holds an empty event");
      KV_TRY(take(ev));
    }
  }

  // Fetch what the answer refers to but does not carry, until nothing is
  // missing.
  for (;;) {
    // Computed anew each round, as a fetched event may name others further back. If S names A and
    // A names B, round one asks for A, round two for B, and round three finds nothing missing. The
    // set removes repeats and sorts the IDs, so the request and the error do not depend on hash
    // order.
    std::set<std::string> missing;
    for (const auto& [id, ev] : byID) {
      for (const auto& authID : ev.AuthEventIDs()) {
        if (!byID.count(authID)) missing.insert(authID);
      }
    }
    if (missing.empty()) break;
    if (!missingAuth) {
      return NewError(fmt::format("hollowmere: missing auth event {}", korvalin::GoQuote(*missing.begin())));
    }
    std::vector<std::string> asked(missing.begin(), missing.end());
    auto got = missingAuth(version, asked);
    if (!got.ok()) return Errorf("hollowmere: fetching missing auth events: {}", got.error());
    bool added = false;
    for (const Event& ev : *got) {
      // Empty events, IDs not asked for and repeats within the reply are dropped, so the provider
      // can add only what the chain lacks.
      if (!ev || !missing.count(ev.EventID()) || byID.count(ev.EventID())) continue;
      KV_TRY(take(ev));
      checked.AuthEvents.push_back(ev);
      added = true;
    }
    // A round that adds nothing ends the loop with an error; without this, a provider that lacks
    // an event would be asked forever. A partial reply is fine: asked for A and B and given A, the
    // next round asks for B.
    if (!added) return NewError(fmt::format("hollowmere: missing auth event {}", korvalin::GoQuote(asked.front())));
  }

  // A cycle fails here, before any signature is verified. The order also means that the failure
  // reported below is that of an event placed before those that depend on it.
  KV_ASSIGN_OR_RETURN(std::vector<Event> ordered, checked.Events());
  KV_ASSIGN_OR_RETURN(std::vector<Error> sigErrs, VerifyEventSignatures(ctx, ordered, keyRing));
  // The errors are matched to the events by index. A failure of the verification call as a whole
  // has already returned above.
  for (size_t i = 0; i < ordered.size(); i++) {
    if (sigErrs[i]) return sigErrs[i];
  }
  for (const Event& ev : ordered) {
    // Qualified because the plain name means the member list inside this struct.
    hollowmere::AuthEvents authEvents;
    for (const auto& authID : ev.AuthEventIDs()) {
      // at() finds every ID, since the fetch loop ends normally only when no auth event is missing
      // from byID.
      if (Error err = authEvents.AddEvent(byID.at(authID))) {
        return Errorf("hollowmere: event {}: {}", korvalin::GoQuote(ev.EventID()), err);
      }
    }
    if (Error err = Allowed(ev, authEvents)) {
      return Errorf("hollowmere: event with ID {} is not allowed by its auth events: {}",
                    korvalin::GoQuote(ev.EventID()), err);
    }
  }
  return checked;
}

json::value RespState::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

// The field table only writes these lists, so each key is paired here with its member and read for
// roomVersion. No key ring is involved: signatures and auth rules are left to Check.
Result<RespState> RespState::FromJSON(const json::value& v, const RoomVersion& roomVersion) {
  return detail::ReadAnswer<RespState>(v, "a state answer", roomVersion,
                                       {{"pdus", &RespState::StateEvents}, {"auth_chain", &RespState::AuthEvents}});
}

Result<RespState> RespSendJoin::Check(korvalin::Context ctx, JSONVerifier& keyRing, const Event& joinEvent,
                                      const AuthChainProvider& missingAuth) const {
  // Wrapping the two lists in a RespState gives them the same checks as a state answer.
  RespState answer{StateEvents, AuthEvents};
  KV_ASSIGN_OR_RETURN(RespState checked, answer.Check(ctx, keyRing, missingAuth));
  // Built from the checked copy, so auth events fetched along the way can be found too. The
  // pointers stay valid because checked is not changed until it is returned.
  std::unordered_map<std::string, const Event*> byID;
  for (const auto* list : {&checked.StateEvents, &checked.AuthEvents}) {
    for (const Event& ev : *list) byID.emplace(ev.EventID(), &ev);
  }
  hollowmere::AuthEvents own;
  for (const auto& authID : joinEvent.AuthEventIDs()) {
    auto it = byID.find(authID);
    if (it == byID.end()) continue;  // the rules then find what is missing
    if (Error err = own.AddEvent(*it->second)) {
      return Errorf("hollowmere: event with ID {} is not allowed by its auth events: {}",
                    korvalin::GoQuote(joinEvent.EventID()), err);
    }
  }
  if (Error err = Allowed(joinEvent, own)) {
    return Errorf("hollowmere: event with ID {} is not allowed by its auth events: {}",
                  korvalin::GoQuote(joinEvent.EventID()), err);
  }
  // A separate test from the one above: the join may be allowed by the auth events it chose and
  // still be refused by the state returned, for instance when it names an older membership and the
  // state holds a ban.
  if (Error err = Allowed(joinEvent, NewAuthEvents(checked.StateEvents))) {
    return Errorf("hollowmere: event with ID {} is not allowed by the current room state: {}",
                  korvalin::GoQuote(joinEvent.EventID()), err);
  }
  return checked;
}

json::value RespSendJoin::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespSendJoin> RespSendJoin::FromJSON(const json::value& v, const hollowmere::RoomVersion& roomVersion) {
  KV_ASSIGN_OR_RETURN(RespSendJoin out, detail::ReadAnswer<RespSendJoin>(v, "a send_join answer", roomVersion,
                                                                         {{"state", &RespSendJoin::StateEvents},
                                                                          {"auth_chain", &RespSendJoin::AuthEvents}}));
  // The answer's JSON does not carry the version, so the one the caller asked for is kept with the
  // events.
  out.RoomVersion = roomVersion;
  return out;
}

json::value RespStateIDs::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespStateIDs> RespStateIDs::FromJSON(const json::value& v) {
  return detail::ReadRecord<RespStateIDs>(v, "a state IDs answer");
}

json::value RespEventAuth::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespEventAuth> RespEventAuth::FromJSON(const json::value& v, const RoomVersion& roomVersion) {
  return detail::ReadAnswer<RespEventAuth>(v, "an event auth answer", roomVersion,
                                           {{"auth_chain", &RespEventAuth::AuthEvents}});
}

json::value MissingEvents::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<MissingEvents> MissingEvents::FromJSON(const json::value& v) {
  return detail::ReadRecord<MissingEvents>(v, "a missing events request");
}

json::value RespMissingEvents::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespMissingEvents> RespMissingEvents::FromJSON(const json::value& v, const RoomVersion& roomVersion) {
  return detail::ReadAnswer<RespMissingEvents>(v, "a missing events answer", roomVersion,
                                               {{"events", &RespMissingEvents::Events}});
}

// ---- Join, leave, invite ----

namespace {

// An event template; "event" is required.
template <class T>
Result<T> ReadTemplate(const json::value& v, const char* what) {
  KV_ASSIGN_OR_RETURN(T out, detail::ReadRecord<T>(v, what));
  // Looked up in the raw value because a builder left at its defaults would not show that the key
  // was absent or null. ReadRecord has succeeded by now, so v is an object.
  if (const json::value* ev = v.get_object().if_contains("event"); !ev || ev->is_null()) {
    return NewError(fmt::format("hollowmere: {} has no \"event\"", what));
  }
  return out;
}

}  // namespace

json::value RespMakeJoin::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<RespMakeJoin> RespMakeJoin::FromJSON(const json::value& v) {
  return ReadTemplate<RespMakeJoin>(v, "a make_join answer");
}
json::value RespMakeLeave::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }
Result<RespMakeLeave> RespMakeLeave::FromJSON(const json::value& v) {
  return ReadTemplate<RespMakeLeave>(v, "a make_leave answer");
}

// The v2 record writes the object part, so both forms of the answer share one layout for "event".
json::value RespInvite::ToJSON() const { return json::array{200, RespInviteV2{Event}.ToJSON()}; }

Result<RespInvite> RespInvite::FromJSON(const json::value& v) {
  const json::array* a = v.if_array();
  // Exactly two entries are accepted, the second an object. The code in the first place is not
  // kept, and ToJSON writes 200.
  if (!a || a->size() != 2 || !(*a)[1].is_object()) {
    return NewError("hollowmere: the v1 invite answer must be [code, {\"event\": …}]");
  }
  KV_ASSIGN_OR_RETURN(RespInviteV2 inner, RespInviteV2::FromJSON((*a)[1], "1"));
  return RespInvite{std::move(inner.Event)};
}

json::value RespInviteV2::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespInviteV2> RespInviteV2::FromJSON(const json::value& v, const RoomVersion& roomVersion) {
  Error err;
  const json::object* o = detail::AsObject(v, "a v2 invite answer", err);
  // A null object comes with its reason in err, which is returned as the result.
  if (!o) return err;
  ObjectReader r(*o);
  RespInviteV2 out;
  KV_ASSIGN_OR_RETURN(out.Event, ReadEvent(r, "event", roomVersion, true));
  return out;
}

json::value InviteV2Request::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<InviteV2Request> InviteV2Request::FromJSON(const json::value& v) {
  // The order matters: this first read supplies the room version that the event below is parsed
  // for, which is why an empty version is refused before the event is touched.
  KV_ASSIGN_OR_RETURN(InviteV2Request out, detail::ReadRecord<InviteV2Request>(v, "a v2 invite request"));
  if (out.RoomVersion.empty()) return NewError("hollowmere: the invite request has no \"room_version\"");
  ObjectReader r(v.get_object());
  // Tested ahead of ReadEvent so that the message names the invite request; ReadEvent would only
  // say that "event" is missing.
  if (!r.Value("event")) return NewError("hollowmere: the invite request has no \"event\"");
  KV_ASSIGN_OR_RETURN(out.Event, ReadEvent(r, "event", out.RoomVersion, true));
  return out;
}

Result<InviteV2Request> NewInviteV2Request(const HeaderedEvent& event, std::vector<InviteV2StrippedState> state) {
  if (event.RoomVersion.empty()) return NewError("hollowmere: missing room version from event header");
  // Filled by position, so the order here must follow the order of the members in the struct.
  return InviteV2Request{event.RoomVersion, std::move(state), event.EventRef()};
}

json::value RespPeek::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespPeek> RespPeek::FromJSON(const json::value& v) {
  // Read first because it fills RoomVersion, which the three event reads below depend on.
  KV_ASSIGN_OR_RETURN(RespPeek out, detail::ReadRecord<RespPeek>(v, "a peek answer"));
  ObjectReader r(v.get_object());
  KV_ASSIGN_OR_RETURN(out.StateEvents, detail::ReadEvents(r, "state", out.RoomVersion));
  KV_ASSIGN_OR_RETURN(out.AuthEvents, detail::ReadEvents(r, "auth_chain", out.RoomVersion));
  // Not required: without the key, LatestEvent stays empty and the answer still reads.
  KV_ASSIGN_OR_RETURN(out.LatestEvent, ReadEvent(r, "latest_event", out.RoomVersion, false));
  return out;
}

// ---- Directory, profile, public rooms ----

json::value RespDirectory::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

// Directory, profile and public room records hold no events, so they need no room version and no
// second step after the field table.
Result<RespDirectory> RespDirectory::FromJSON(const json::value& v) {
  return detail::ReadRecord<RespDirectory>(v, "a directory answer");
}

json::value RespProfile::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespProfile> RespProfile::FromJSON(const json::value& v) {
  return detail::ReadRecord<RespProfile>(v, "a profile answer");
}

json::value PublicRoom::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<PublicRoom> PublicRoom::FromJSON(const json::value& v) {
  return detail::ReadRecord<PublicRoom>(v, "a public room");
}

// An estimate of 0 is left out, so a reader of the JSON cannot tell a total of zero from no
// estimate.
json::value RespPublicRooms::ToJSON() const { return korvalin::json::FieldsToJSON(*this); }

Result<RespPublicRooms> RespPublicRooms::FromJSON(const json::value& v) {
  return detail::ReadRecord<RespPublicRooms>(v, "a public rooms answer");
}

}  // namespace hollowmere
