/*
 * Decides whether a room event is permitted by the state of its room, and works out which state
 * events that decision needs. Allowed finds the rules of the event's room version and runs a
 * Checker, which fetches state from an AuthEventProvider as it goes; AuthEvents holds such state
 * in a map. StateNeededForAuth and StateNeededForEventBuilder collect the needed keys through
 * AddNeeded, which has to keep step with the Checker: state that is read there but not listed here
 * would look absent. A refusal is an error of kind NotAllowed, while a failure to fetch state
 * keeps the provider's own error.
 */
#include "hollowmere/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "hollowmere/content.h"
#include "hollowmere/detail.h"
#include "hollowmere/signing.h"
#include "internal/crypto.h"
#include "internal/goformat.h"

namespace hollowmere {

namespace json = boost::json;
using korvalin::MakeError;
using korvalin::NewError;

Error MakeNotAllowed(std::string reason) { return MakeError<NotAllowed>(std::move(reason)); }

// Tells a refusal by the rules from other failures, such as a provider that could not load state.
// No error at all gives false.
bool IsNotAllowed(const Error& err) { return err && dynamic_cast<const NotAllowed*>(err.Info()) != nullptr; }

namespace {

template <class... A>
Error Refuse(fmt::format_string<A...> f, A&&... a) {
  return MakeNotAllowed(fmt::format(f, std::forward<A>(a)...));
}

std::string Q(std::string_view s) { return korvalin::GoQuote(s); }

// The part after the first ":" of an ID, or nothing.
std::optional<std::string_view> ServerOf(std::string_view id) {
  // The first colon splits, so a port stays with the server: "@a:host:8448" gives "host:8448". An
  // ID without a colon gives nothing, and two such results compare equal, so callers that need a
  // server must test for one first.
  size_t i = id.find(':');
  if (i == std::string_view::npos) return std::nullopt;
  return id.substr(i + 1);
}

// A missing member and one of another type look the same to the caller.
std::optional<std::string> StringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The token of content.third_party_invite.signed.token, when it is a string.
std::optional<std::string> ThirdPartyInviteToken(const json::object& content) {
  const json::value* tpi = content.if_contains("third_party_invite");
  if (!tpi || !tpi->is_object()) return std::nullopt;
  const json::value* s = tpi->get_object().if_contains("signed");
  if (!s || !s->is_object()) return std::nullopt;
  return StringMember(s->get_object(), "token");
}

// Membership of a member event; "leave" when there is none or it cannot be
// read, so that it counts as neither joined, invited, banned nor knocking.
std::string MembershipOf(const Event& member) {
  if (!member) return std::string(Leave);
  auto m = StringMember(member.ContentObject(), "membership");
  // An unknown membership string is passed on as it stands; it matches none of the constants the
  // rules compare with.
  return m ? *m : std::string(Leave);
}

// Keeps the list sorted and free of duplicates, which the binary search relies on: the list must
// have been filled through this function. Adding "b" to {"a", "c"} gives {"a", "b", "c"}, and
// adding it again changes nothing.
void AddSorted(std::vector<std::string>& list, const std::string& v) {
  auto it = std::lower_bound(list.begin(), list.end(), v);
  if (it == list.end() || *it != v) list.insert(it, v);
}

// Adds what one event of type/sender/stateKey/content needs. aliasesRule:
// the event's version gives m.room.aliases its own rule.
void AddNeeded(StateNeeded& n, std::string_view type, const std::string& sender,
               const std::optional<std::string>& stateKey, const json::object& content, bool aliasesRule) {
  // A create event starts the room and is checked without any state.
  if (type == MRoomCreate) return;
  n.Create = true;
  // CheckAliases looks only at the event itself, and Run gets there having fetched no more than
  // the create event.
  if (type == MRoomAliases && aliasesRule) return;
  n.PowerLevels = true;
  AddSorted(n.Member, sender);
  if (type != MRoomMember) return;
  // For a user acting on themselves this is the sender again, and AddSorted keeps one entry.
  if (stateKey) AddSorted(n.Member, *stateKey);
  auto membership = StringMember(content, "membership");
  // Knocks are refused unless the join rule says "knock", so they need it
  // as joins do.
  if (membership && (*membership == Join || *membership == Knock)) n.JoinRules = true;
  if (auto token = ThirdPartyInviteToken(content)) AddSorted(n.ThirdPartyInvite, *token);
}

// The power-level view the rules use. Values that cannot be read count as
// absent, so a damaged power-levels event in the state falls back to the
// defaults instead of failing every check.
class Levels {
 public:
  // Three cases: a power-levels event supplies the levels; without one, the creator named in the
  // create event stands out; without either, only defaults remain. content_ points into the
  // power-levels event, which must therefore stay alive as long as this view is used.
  Levels(const Event& powerLevels, const Event& create, const RoomVersion& version) : version_(version) {
    if (powerLevels) {
      content_ = &powerLevels.ContentObject();
    } else if (create) {
      creator_ = StringMember(create.ContentObject(), "creator").value_or("");
    }
  }

  int64_t User(std::string_view userID) const {
    // Without a power-levels event the creator has 100 and everyone else 0. The test for an empty
    // creator keeps an empty user ID from matching a create event that names none.
    if (!content_) return !creator_.empty() && userID == creator_ ? 100 : 0;
    if (const json::value* users = content_->if_contains("users"); users && users->is_object()) {
      if (const json::value* v = users->get_object().if_contains(userID)) {
        if (auto r = ParsePowerLevelValue(*v, version_); r.ok()) return *r;
      }
    }
    // Reached also when the user's own entry cannot be parsed: with "users_default" 10 such a user
    // has 10, not 0.
    return Top("users_default", 0);
  }

  // A top-level level with its default.
  int64_t Top(std::string_view key, int64_t def) const {
    if (!content_) return def;
    if (const json::value* v = content_->if_contains(key)) {
      if (auto r = ParsePowerLevelValue(*v, version_); r.ok()) return *r;
    }
    return def;
  }

  // The entry for the event type wins, then the default for its kind. If "events" lists only
  // m.room.name and no defaults are set, an m.room.topic with a state key needs 50 and one without
  // needs 0.
  int64_t Required(std::string_view type, bool isState) const {
    if (content_) {
      if (const json::value* events = content_->if_contains("events"); events && events->is_object()) {
        if (const json::value* v = events->get_object().if_contains(type)) {
          if (auto r = ParsePowerLevelValue(*v, version_); r.ok()) return *r;
        }
      }
    }
    return isState ? Top("state_default", 50) : Top("events_default", 0);
  }

  // Inviting is open to level 0 unless the room says otherwise; the three levels below start at
  // 50.
  int64_t InviteLevel() const { return Top("invite", 0); }
  int64_t KickLevel() const { return Top("kick", 50); }
  int64_t BanLevel() const { return Top("ban", 50); }
  int64_t RedactLevel() const { return Top("redact", 50); }

 private:
  RoomVersion version_;
  const json::object* content_ = nullptr;
  std::string creator_;
};

// A user ID as the power-levels rule accepts it: "@", a localpart without
// ":" or NUL, ":", a server name; at most 255 bytes.
bool ValidUserID(std::string_view id) {
  if (id.size() > 255 || id.size() < 3 || id.front() != '@') return false;
  size_t colon = id.find(':');
  // Something must follow the colon: "@a:" is refused, while "@:x" is the shortest form that
  // passes.
  if (colon == std::string_view::npos || colon + 1 >= id.size()) return false;
  // Only the part before the colon is searched for NUL.
  return id.substr(0, colon).find('\0') == std::string_view::npos;
}

// The checks of one event against one state.
class Checker {
 public:
  // Keeps references, so the event, the provider and the description must outlive the Checker.
  // Allowed uses it within a single statement.
  Checker(const Event& e, const AuthEventProvider& p, const RoomVersionDescription& desc) : e_(e), p_(p), desc_(desc) {}

  // The order matters: each step relies on what the earlier ones fetched, and the event types with
  // rules of their own leave before the general checks that would refuse them.
  Error Run() {
    if (e_.Type() == MRoomCreate) return CheckCreate();

    KV_ASSIGN_OR_RETURN(create_, Fetch(p_.Create(), "create"));
    if (!create_) return Refuse("no create event for {}", Q(e_.EventID()));
    // Only a literal false closes the room to other servers; a missing value or one of another
    // type leaves it federated.
    if (auto fed = create_.ContentObject().if_contains("m.federate"); fed && fed->is_bool() && !fed->get_bool()) {
      if (ServerOf(e_.Sender()) != ServerOf(create_.Sender())) {
        return Refuse("room is not federated and sender {} is from another server than the creator", Q(e_.Sender()));
      }
    }

    // Returns before the sender's membership is looked at, so under this rule the sender need not
    // be joined.
    if (desc_.SpecialAliasesAuthRule && e_.Type() == MRoomAliases) return CheckAliases();

    KV_ASSIGN_OR_RETURN(Event pl, Fetch(p_.PowerLevels(), "power levels"));
    // Must precede the use of levels_ for the sender here and in CheckMember, which dereference it
    // without a test.
    levels_.emplace(pl, create_, e_.Version());
    KV_ASSIGN_OR_RETURN(Event senderMember, Fetch(p_.Member(e_.Sender()), "member"));
    senderMembership_ = MembershipOf(senderMember);
    senderLevel_ = levels_->User(e_.Sender());

    // Leaves before the joined check, since someone joining, knocking or declining an invite is
    // not in the room yet.
    if (e_.Type() == MRoomMember) return CheckMember();

    if (senderMembership_ != Join) return Refuse("sender {} is not in the room", Q(e_.Sender()));

    if (e_.Type() == MRoomThirdPartyInvite) {
      // Judged by the invite level alone; an entry for this type under "events" or a
      // "state_default" has no say.
      if (senderLevel_ >= levels_->InviteLevel()) return Error();
      return Refuse("sender {} has power level {} below the invite level {}", Q(e_.Sender()), senderLevel_,
                    levels_->InviteLevel());
    }

    int64_t required = levels_->Required(e_.Type(), e_.StateKey().has_value());
    if (required > senderLevel_) {
      return Refuse("sender {} has power level {}, {} events need {}", Q(e_.Sender()), senderLevel_, Q(e_.Type()),
                    required);
    }

    // A state key that starts with "@" is reserved for that user. "@a:x" cannot set state under
    // "@b:x" even with level 100, as this holds whatever the level.
    if (e_.StateKey() && !e_.StateKey()->empty() && e_.StateKey()->front() == '@' && *e_.StateKey() != e_.Sender()) {
      return Refuse("state key {} names a user other than the sender {}", Q(*e_.StateKey()), Q(e_.Sender()));
    }

    if (e_.Type() == MRoomPowerLevels) return CheckPowerLevels(pl);

    // Where the version has this rule, a sender below the redact level may still redact events of
    // the same server, told by the IDs: "$2:x.org" may redact "$1:x.org". The test of target keeps
    // two IDs without a server part from counting as a match.
    if (desc_.RedactionsInAuthRules && e_.Type() == MRoomRedaction) {
      if (senderLevel_ >= levels_->RedactLevel()) return Error();
      auto target = ServerOf(e_.Redacts());
      if (target && target == ServerOf(e_.EventID())) return Error();
      return Refuse("sender {} may not redact {}", Q(e_.Sender()), Q(e_.Redacts()));
    }
    return Error();
  }

 private:
  // A state event from the provider; one from another room is refused.
  Result<Event> Fetch(Result<Event> r, std::string_view what) {
    if (!r.ok()) return r.error();
    if (*r && r->RoomID() != e_.RoomID()) {
      return Refuse("{} event {} is from room {}, not {}", what, Q(r->EventID()), Q(r->RoomID()), Q(e_.RoomID()));
    }
    return r;
  }

  Error CheckCreate() {
    if (!e_.PrevEventIDs().empty()) return Refuse("create event {} has prev events", Q(e_.EventID()));
    auto roomServer = ServerOf(e_.RoomID());
    // The test for a missing server comes first because two missing ones would compare equal.
    if (!roomServer || roomServer != ServerOf(e_.Sender())) {
      return Refuse("create event room ID {} is not from the sender's server {}", Q(e_.RoomID()), Q(e_.Sender()));
    }
    const json::object& c = e_.ContentObject();
    // A create event without a version is accepted; one that is present must be a string naming a
    // known version.
    if (const json::value* v = c.if_contains("room_version")) {
      if (!v->is_string() || !GetRoomVersion(RoomVersion(std::string(v->get_string()))).ok()) {
        return Refuse("create event has an unknown room version {}", json::serialize(*v));
      }
    }
    if (!StringMember(c, "creator")) return Refuse("create event has no creator");
    return Error();
  }

  Error CheckAliases() {
    if (!e_.StateKey()) return Refuse("m.room.aliases event has no state key");
    auto server = ServerOf(e_.Sender());
    // The state key is the bare server name: an event by "@a:x.org" must have the key "x.org".
    if (!server || *server != *e_.StateKey()) {
      return Refuse("m.room.aliases state key {} is not the sender's server", Q(*e_.StateKey()));
    }
    return Error();
  }

  // The sender acts on the target, the user in the state key; in a join, a knock or a departure of
  // one's own accord they are the same. Each membership is judged in its own block, which returns.
  Error CheckMember() {
    if (!e_.StateKey()) return Refuse("member event has no state key");
    const json::object& content = e_.ContentObject();
    auto membership = StringMember(content, "membership");
    if (!membership) return Refuse("member event {} has no membership", Q(e_.EventID()));
    const std::string& target = *e_.StateKey();

    KV_ASSIGN_OR_RETURN(Event targetMember, Fetch(p_.Member(target), "member"));
    std::string targetMembership = MembershipOf(targetMember);
    int64_t targetLevel = levels_->User(target);

    if (*membership == Join) {
      const auto& prev = e_.PrevEventIDs();
      // Lets the creator in directly after the create event. The room has no join rules at that
      // point, which JoinRule reads as "invite", and nobody could have invited them, so the checks
      // below would refuse.
      if (prev.size() == 1 && prev[0] == create_.EventID() &&
          StringMember(create_.ContentObject(), "creator") == target) {
        return Error();
      }
      if (e_.Sender() != target) return Refuse("sender {} cannot join as {}", Q(e_.Sender()), Q(target));
      // From here the sender is the target, so senderMembership_ speaks for the user who joins.
      if (senderMembership_ == Ban) return Refuse("user {} is banned", Q(target));
      KV_ASSIGN_OR_RETURN(std::string rule, JoinRule());
      if (rule == Invite || (desc_.AllowKnocking && rule == Knock)) {
        // A user already joined may join again, which is how a member event with a new display
        // name or avatar passes in an invite-only room.
        if (senderMembership_ == Invite || senderMembership_ == Join) return Error();
        return Refuse("user {} is not invited to the room (join rule {})", Q(target), Q(rule));
      }
      if (rule == Public) return Error();
      // Takes unknown rules, the empty string for an unreadable one, and "knock" in versions
      // without knocking.
      return Refuse("join rule {} does not allow {} to join", Q(rule), Q(target));
    }

    if (*membership == Invite) {
      // Goes first because this kind of invite is tied to an earlier event of the sender, not to
      // the sender's present membership or level.
      if (content.contains("third_party_invite")) return CheckThirdPartyInvite(content, target, targetMembership);
      if (senderMembership_ != Join) return Refuse("sender {} is not in the room", Q(e_.Sender()));
      if (targetMembership == Join || targetMembership == Ban) {
        return Refuse("user {} cannot be invited: membership is {}", Q(target), Q(targetMembership));
      }
      if (senderLevel_ >= levels_->InviteLevel()) return Error();
      return Refuse("sender {} has power level {} below the invite level {}", Q(e_.Sender()), senderLevel_,
                    levels_->InviteLevel());
    }

    if (*membership == Leave) {
      // Covers leaving, declining an invite and, where the version has it, withdrawing a knock. A
      // banned user is refused, as leaving would lift the ban.
      if (e_.Sender() == target) {
        if (senderMembership_ == Invite || senderMembership_ == Join ||
            (desc_.AllowKnocking && senderMembership_ == Knock)) {
          return Error();
        }
        return Refuse("user {} cannot leave: membership is {}", Q(target), Q(senderMembership_));
      }
      if (senderMembership_ != Join) return Refuse("sender {} is not in the room", Q(e_.Sender()));
      // Lifting a ban has to pass this test and the kick test below. With ban 50 and kick 60, a
      // sender at 55 gets past here but is still refused.
      if (targetMembership == Ban && senderLevel_ < levels_->BanLevel()) {
        return Refuse("sender {} has power level {} below the ban level {} and cannot unban {}", Q(e_.Sender()),
                      senderLevel_, levels_->BanLevel(), Q(target));
      }
      // The target must be strictly lower, so two users at level 50 cannot kick each other.
      if (senderLevel_ >= levels_->KickLevel() && targetLevel < senderLevel_) return Error();
      return Refuse("sender {} (power level {}) cannot kick {} (power level {}) with kick level {}", Q(e_.Sender()),
                    senderLevel_, Q(target), targetLevel, levels_->KickLevel());
    }

    if (*membership == Ban) {
      if (senderMembership_ != Join) return Refuse("sender {} is not in the room", Q(e_.Sender()));
      if (senderLevel_ >= levels_->BanLevel() && targetLevel < senderLevel_) return Error();
      return Refuse("sender {} (power level {}) cannot ban {} (power level {}) with ban level {}", Q(e_.Sender()),
                    senderLevel_, Q(target), targetLevel, levels_->BanLevel());
    }

    // In versions without knocking the membership falls through to the unknown case below.
    if (*membership == Knock && desc_.AllowKnocking) {
      KV_ASSIGN_OR_RETURN(std::string rule, JoinRule());
      if (rule != Knock) return Refuse("join rule {} does not allow knocking", Q(rule));
      if (e_.Sender() != target) return Refuse("sender {} cannot knock as {}", Q(e_.Sender()), Q(target));
      // Leaves users who are out of the room, including those who have already knocked.
      if (senderMembership_ != Ban && senderMembership_ != Invite && senderMembership_ != Join) return Error();
      return Refuse("user {} cannot knock: membership is {}", Q(target), Q(senderMembership_));
    }

    return Refuse("unknown membership {}", Q(*membership));
  }

  // The room's join rule; "invite" when the state has none.
  Result<std::string> JoinRule() {
    KV_ASSIGN_OR_RETURN(Event jr, Fetch(p_.JoinRules(), "join rules"));
    if (!jr) return std::string(Invite);
    // A join-rules event without a readable rule gives the empty string, which matches no rule, so
    // joins are refused and do not fall back to "invite".
    return StringMember(jr.ContentObject(), "join_rule").value_or("");
  }

  // The caller has made sure that content has a "third_party_invite" member; tpi is used below
  // without a null check. The signed block must name the target, its token must lead to an invite
  // event by the same sender, and a key from that event must have signed the block.
  Error CheckThirdPartyInvite(const json::object& content, const std::string& target,
                              const std::string& targetMembership) {
    if (targetMembership == Ban) return Refuse("user {} is banned", Q(target));
    const json::value* tpi = content.if_contains("third_party_invite");
    const json::value* signedValue = tpi->is_object() ? tpi->get_object().if_contains("signed") : nullptr;
    if (!signedValue || !signedValue->is_object()) return Refuse("third-party invite has no signed block");
    const json::object& signedBlock = signedValue->get_object();
    auto mxid = StringMember(signedBlock, "mxid");
    auto token = StringMember(signedBlock, "token");
    if (!mxid || !token) return Refuse("third-party invite signed block lacks mxid or token");
    // Ties the signed block to one user, so it cannot be used to invite somebody else.
    if (*mxid != target) return Refuse("third-party invite is for {}, not {}", Q(*mxid), Q(target));
    KV_ASSIGN_OR_RETURN(Event invite, Fetch(p_.ThirdPartyInvite(*token), "third-party invite"));
    if (!invite) return Refuse("no m.room.third_party_invite event for token {}", Q(*token));
    if (invite.Sender() != e_.Sender()) {
      return Refuse("sender {} did not send the third-party invite {}", Q(e_.Sender()), Q(*token));
    }

    std::vector<std::string> keys;
    const json::object& ic = invite.ContentObject();
    // Keys are taken from both the single "public_key" and the "public_keys" list; malformed
    // entries are skipped, since one usable key is enough.
    if (auto k = StringMember(ic, "public_key")) keys.push_back(*k);
    if (const json::value* list = ic.if_contains("public_keys"); list && list->is_array()) {
      for (const json::value& entry : list->get_array()) {
        if (!entry.is_object()) continue;
        if (auto k = StringMember(entry.get_object(), "public_key")) keys.push_back(*k);
      }
    }
    std::vector<std::string> decoded;
    for (const std::string& k : keys) {
      // "-" and "_" occur only in the URL-safe base64 alphabet, so their presence picks the
      // decoder. A key with neither reads the same in both alphabets, unless it has "+" or "/",
      // which only the standard one knows.
      bool urlSafe = k.find_first_of("-_") != std::string::npos;
      auto raw = urlSafe ? korvalin::crypto::Base64URLDecode(k) : korvalin::crypto::Base64Decode(k);
      // Drops keys that do not decode or are not of Ed25519 length. If none is left, the invite is
      // refused.
      if (raw && raw->size() == korvalin::crypto::kEd25519PublicKeySize) decoded.emplace_back(raw->data(), raw->size());
    }

    const json::value* sigs = signedBlock.if_contains("signatures");
    if (sigs && sigs->is_object() && !decoded.empty()) {
      std::string text = json::serialize(signedBlock);
      for (const auto& entity : sigs->get_object()) {
        if (!entity.value().is_object()) continue;
        for (const auto& sig : entity.value().get_object()) {
          if (!std::string_view(sig.key()).starts_with("ed25519:")) continue;
          for (const std::string& pk : decoded) {
            // VerifyJSON returns an error on failure, so the negation means a valid signature.
            // Each key is tried against each signature because nothing here pairs them, and the
            // first match settles it.
            if (!VerifyJSON(entity.key(), sig.key(), pk, text)) return Error();
          }
        }
      }
    }
    return Refuse("no valid signature on the third-party invite for {}", Q(target));
  }

  // The power-levels change rule. old is the power-levels event of the
  // state (may be empty).
  Error CheckPowerLevels(const Event& old) {
    const json::object& now = e_.ContentObject();
    RoomVersion v = e_.Version();
    // How a level may be written depends on the room version, so old and new values are read by
    // the version of the event being checked.
    auto parse = [&](const json::value& val) { return ParsePowerLevelValue(val, v); };

    if (const json::value* users = now.if_contains("users")) {
      if (!users->is_object()) return Refuse("power levels \"users\" is not an object");
      for (const auto& kv : users->get_object()) {
        if (!ValidUserID(kv.key())) return Refuse("power levels \"users\" has an invalid user ID {}", Q(kv.key()));
        if (!parse(kv.value()).ok()) {
          return Refuse("power level of {} is not an integer: {}", Q(kv.key()), json::serialize(kv.value()));
        }
      }
    }
    // Every other level must be readable too: a value nobody can compare
    // would make the room's levels depend on who reads them.
    static constexpr std::string_view kTop[] = {"users_default", "events_default", "state_default", "ban",
                                                "redact",        "kick",           "invite"};
    for (std::string_view key : kTop) {
      if (const json::value* val = now.if_contains(key); val && !parse(*val).ok()) {
        return Refuse("power level {} is not an integer: {}", Q(key), json::serialize(*val));
      }
    }
    std::vector<std::string_view> maps = {"events"};
    // Versions without this rule neither check the format of "notifications" nor limit who changes
    // it.
    if (desc_.PowerLevelsIncludeNotifications) maps.push_back("notifications");
    for (std::string_view m : maps) {
      const json::value* val = now.if_contains(m);
      if (!val) continue;
      if (!val->is_object()) return Refuse("power levels {} is not an object", Q(m));
      for (const auto& kv : val->get_object()) {
        if (!parse(kv.value()).ok()) {
          return Refuse("power level {}.{} is not an integer: {}", m, Q(kv.key()), json::serialize(kv.value()));
        }
      }
    }

    // With no earlier event there is nothing to compare, so any readable levels are accepted.
    if (!old) return Error();
    const json::object& before = old.ContentObject();
    // An absent level and an unreadable old one both come out as nothing, not as the default.
    // Removing "ban": 50 is therefore a change from 50 to nothing, in which only the old value is
    // tested.
    auto read = [&](const json::object* o, std::string_view key) -> std::optional<int64_t> {
      if (!o) return std::nullopt;
      const json::value* val = o->if_contains(key);
      if (!val) return std::nullopt;
      auto r = parse(*val);
      if (!r.ok()) return std::nullopt;
      return *r;
    };
    auto sub = [](const json::object& o, std::string_view key) -> const json::object* {
      const json::value* val = o.if_contains(key);
      return val && val->is_object() ? &val->get_object() : nullptr;
    };

    for (std::string_view key : kTop) {
      auto o = read(&before, key), n = read(&now, key);
      // Unchanged levels are skipped, so a sender may repeat values above their own level.
      if (o == n) continue;
      // Both ends of a change must be within the sender's reach. At level 50, lowering "ban" from
      // 75 to 50 fails here, raising it from 50 to 60 fails in the next test, and lowering it from
      // 50 to 40 passes.
      if (o && *o > senderLevel_) {
        return Refuse("sender {} (power level {}) cannot change {} from {}", Q(e_.Sender()), senderLevel_, Q(key), *o);
      }
      if (n && *n > senderLevel_) {
        return Refuse("sender {} (power level {}) cannot set {} to {}", Q(e_.Sender()), senderLevel_, Q(key), *n);
      }
    }

    // Keys of an old and a new map, each once.
    auto keysOf = [](const json::object* a, const json::object* b) {
      // The union of both maps brings in removed entries as well as added ones; going through the
      // new map alone would let a sender delete a level above their own.
      std::set<std::string> keys;
      for (const json::object* o : {a, b}) {
        if (!o) continue;
        for (const auto& kv : *o) keys.insert(std::string(kv.key()));
      }
      return keys;
    };

    for (std::string_view m : maps) {
      const json::object* ob = sub(before, m);
      const json::object* nb = sub(now, m);
      for (const std::string& key : keysOf(ob, nb)) {
        auto o = read(ob, key), n = read(nb, key);
        if (o == n) continue;
        if (o && *o > senderLevel_) {
          return Refuse("sender {} (power level {}) cannot change {}.{} from {}", Q(e_.Sender()), senderLevel_, m,
                        Q(key), *o);
        }
        if (n && *n > senderLevel_) {
          return Refuse("sender {} (power level {}) cannot set {}.{} to {}", Q(e_.Sender()), senderLevel_, m, Q(key),
                        *n);
        }
      }
    }

    const json::object* ou = sub(before, "users");
    const json::object* nu = sub(now, "users");
    for (const std::string& user : keysOf(ou, nu)) {
      auto o = read(ou, user), n = read(nu, user);
      if (o == n) continue;
      // Stricter than for other levels: another user at the sender's own level is out of reach
      // too. At 50, a sender cannot demote someone else at 50 but can lower themselves to 40;
      // raising themselves to 60 fails in the next test.
      if (o && user != e_.Sender() && *o >= senderLevel_) {
        return Refuse("sender {} (power level {}) cannot change the level of {} ({})", Q(e_.Sender()), senderLevel_,
                      Q(user), *o);
      }
      if (n && *n > senderLevel_) {
        return Refuse("sender {} (power level {}) cannot give {} power level {}", Q(e_.Sender()), senderLevel_, Q(user),
                      *n);
      }
    }
    return Error();
  }

  const Event& e_;
  const AuthEventProvider& p_;
  const RoomVersionDescription& desc_;
  // Empty until Run has fetched it; CheckMember needs it to recognise the creator's first join.
  Event create_;
  // Unset until the power levels have been fetched, and so not to be used in CheckCreate or
  // CheckAliases.
  std::optional<Levels> levels_;
  std::string senderMembership_;
  int64_t senderLevel_ = 0;
};

}  // namespace

Error AuthEvents::AddEvent(const Event& event) {
  if (!event.StateKey()) {
    return NewError(fmt::format("AddEvent: event {} does not have a state key", Q(event.EventID())));
  }
  // A later event with the same type and state key replaces the earlier one, so the order of
  // adding decides which one counts.
  events_.insert_or_assign(StateKeyTuple{event.Type(), *event.StateKey()}, event);
  return Error();
}

// An absent key gives an empty Event and not an error, which the Checker takes as state that the
// room does not have.
Event AuthEvents::Lookup(const StateKeyTuple& key) const {
  auto it = events_.find(key);
  return it == events_.end() ? Event() : it->second;
}

Result<Event> AuthEvents::Create() const { return Lookup({std::string(MRoomCreate), ""}); }
Result<Event> AuthEvents::JoinRules() const { return Lookup({std::string(MRoomJoinRules), ""}); }
Result<Event> AuthEvents::PowerLevels() const { return Lookup({std::string(MRoomPowerLevels), ""}); }
Result<Event> AuthEvents::Member(std::string_view stateKey) const {
  return Lookup({std::string(MRoomMember), std::string(stateKey)});
}
Result<Event> AuthEvents::ThirdPartyInvite(std::string_view stateKey) const {
  return Lookup({std::string(MRoomThirdPartyInvite), std::string(stateKey)});
}

AuthEvents NewAuthEvents(const std::vector<Event>& events) {
  AuthEvents a;
  for (const Event& e : events) {
    // Empty events and those without a state key are left out, so AddEvent has no reason to fail
    // and its result can be dropped.
    if (e && e.StateKey()) (void)a.AddEvent(e);
  }
  return a;
}

// The order is fixed, with members and tokens sorted by AddSorted, so equal needs give equal
// lists.
std::vector<StateKeyTuple> StateNeeded::Tuples() const {
  std::vector<StateKeyTuple> out;
  if (Create) out.push_back({std::string(MRoomCreate), ""});
  if (JoinRules) out.push_back({std::string(MRoomJoinRules), ""});
  if (PowerLevels) out.push_back({std::string(MRoomPowerLevels), ""});
  for (const std::string& m : Member) out.push_back({std::string(MRoomMember), m});
  for (const std::string& t : ThirdPartyInvite) out.push_back({std::string(MRoomThirdPartyInvite), t});
  return out;
}

Result<std::vector<EventReference>> StateNeeded::AuthEventReferences(const AuthEventProvider& provider) const {
  std::vector<EventReference> refs;
  auto add = [&](Result<Event> r) -> Error {
    if (!r.ok()) return r.error();
    // State that the provider does not have is left out of the references; only an error from the
    // provider stops the collection.
    if (*r) refs.push_back(r->EventReference());
    return Error();
  };
  if (Create) KV_TRY(add(provider.Create()));
  if (JoinRules) KV_TRY(add(provider.JoinRules()));
  if (PowerLevels) KV_TRY(add(provider.PowerLevels()));
  for (const std::string& m : Member) KV_TRY(add(provider.Member(m)));
  for (const std::string& t : ThirdPartyInvite) KV_TRY(add(provider.ThirdPartyInvite(t)));
  return refs;
}

// Gives the union of what the events need, each key once. Empty events are skipped.
StateNeeded StateNeededForAuth(const std::vector<Event>& events) {
  StateNeeded n;
  for (const Event& e : events) {
    if (!e) continue;
    auto desc = e.Version().Description();
    // An unknown version counts as having no aliases rule, so more state is asked for, not less.
    bool aliasesRule = desc.ok() && desc->SpecialAliasesAuthRule;
    AddNeeded(n, e.Type(), e.Sender(), e.StateKey(), e.ContentObject(), aliasesRule);
  }
  return n;
}

Result<StateNeeded> StateNeededForEventBuilder(const EventBuilder& builder) {
  StateNeeded n;
  json::object content;
  // AddNeeded reads the content of member events only, so for other types it stays empty and is
  // not even parsed.
  if (builder.Type == MRoomMember) {
    json::error_code ec;
    json::value v = json::parse(builder.Content, ec);
    if (ec) return MakeNotAllowed(fmt::format("unparsable member event content: {}", ec.message()));
    auto member = MemberContent::FromJSON(v);
    if (!member.ok()) return MakeNotAllowed(fmt::format("unparsable member event content: {}", member.error()));
    content = std::move(v.get_object());
  }
  // No room version is consulted here, so an m.room.aliases event also lists the power levels and
  // the sender's membership, which a version with the aliases rule would not look at.
  AddNeeded(n, builder.Type, builder.Sender, builder.StateKey, content, false);
  return n;
}

Error Allowed(const Event& event, const AuthEventProvider& authEvents) {
  // A plain error and not a refusal: IsNotAllowed is false for it, as the rules were not applied.
  if (!event) return NewError("hollowmere: Allowed called without an event");
  KV_ASSIGN_OR_RETURN(RoomVersionDescription desc, GetRoomVersion(event.Version()));
  return Checker(event, authEvents, desc).Run();
}

}  // namespace hollowmere
