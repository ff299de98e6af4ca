#include "roomserver/acls/acls.h"

#include <arpa/inet.h>

#include <mutex>
#include <utility>

#include "internal/json/json.h"
#include "internal/log.h"

namespace korvalin::roomserver::acls {

namespace {

constexpr int32_t kAny = -1;
constexpr int32_t kStar = -2;
// Bytes that are not UTF-8 in a name: each is one character that only a
// wildcard matches.
constexpr int32_t kInvalidByteBase = 0x110000;

// Decodes one UTF-8 character at s[i]; returns its code point and length,
// or -1 for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

std::vector<int32_t> DecodeName(std::string_view s) {
  std::vector<int32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = DecodeRune(s, i);
    out.push_back(cp < 0 ? kInvalidByteBase + static_cast<unsigned char>(s[i]) : cp);
    i += len;
  }
  return out;
}

// The host of "host:port" or "[host]:port"; nullopt when the name does not
// split into host and port.
std::optional<std::string_view> SplitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!hp.empty() && hp.front() == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (hp.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

bool IsIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::vector<Glob> CompileAll(const std::vector<std::string>& globs, const char* failure) {
  std::vector<Glob> out;
  for (const std::string& g : globs) {
    auto compiled = compileACLRegex(g);
    if (!compiled.ok()) {
      Log().WithError(compiled.error()).Error(LogFormat(failure));
      continue;
    }
    out.push_back(std::move(compiled).value());
  }
  return out;
}

}  // namespace

Result<Glob> compileACLRegex(std::string_view glob) {
  Glob g;
  g.pattern_.reserve(glob.size());
  for (size_t i = 0; i < glob.size();) {
    auto [cp, len] = DecodeRune(glob, i);
    if (cp < 0) return NewError(fmt::format("invalid UTF-8 in glob {}", json::GoQuote(glob)));
    g.pattern_.push_back(cp == '*' ? kStar : cp == '?' ? kAny : cp);
    i += len;
  }
  return g;
}

bool Glob::Match(std::string_view nameText) const {
  const std::vector<int32_t> name = DecodeName(nameText);
  const std::vector<int32_t>& pat = pattern_;
  // Greedy matching that, on a mismatch, lets the last star take one more
  // character.
  size_t p = 0, s = 0;
  size_t star = SIZE_MAX, mark = 0;
  while (s < name.size()) {
    if (p < pat.size() && (pat[p] == kAny || pat[p] == name[s])) {
      ++p, ++s;
    } else if (p < pat.size() && pat[p] == kStar) {
      star = p++;
      mark = s;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == kStar) ++p;
  return p == pat.size();
}

void ServerACLs::OnServerACLUpdate(const hollowmere::Event& ev) {
  auto acl = api::FromJSONText<ServerACL>(ev.Content());
  if (!acl.ok()) {
    Log().WithError(acl.error()).Error("Failed to unmarshal state content for server ACLs");
    return;
  }
  auto entry = std::make_shared<serverACL>();
  entry->acl = std::move(acl).value();
  entry->allowedRegexes = CompileAll(entry->acl.Allowed, "Failed to compile allowed regex");
  entry->deniedRegexes = CompileAll(entry->acl.Denied, "Failed to compile denied regex");
  Log()
      .WithField("allow_ip_literals", entry->acl.AllowIPLiterals)
      .WithField("num_allowed", entry->allowedRegexes.size())
      .WithField("num_denied", entry->deniedRegexes.size())
      .Debugf("Updating server ACLs for {}", json::GoQuote(ev.RoomID()));
  std::unique_lock lock(aclsMutex);
  acls[ev.RoomID()] = std::move(entry);
}

bool ServerACLs::IsServerBannedFromRoom(std::string_view serverName, const std::string& roomID) const {
  std::shared_ptr<const serverACL> entry;
  {
    std::shared_lock lock(aclsMutex);
    auto it = acls.find(roomID);
    if (it == acls.end()) return false;
    entry = it->second;
  }
  std::string_view host = SplitHostPort(serverName).value_or(serverName);
  if (!entry->acl.AllowIPLiterals && IsIPLiteral(host)) return true;
  for (const Glob& g : entry->deniedRegexes) {
    if (g.Match(host)) return true;
  }
  for (const Glob& g : entry->allowedRegexes) {
    if (g.Match(host)) return false;
  }
  return true;
}

std::unique_ptr<ServerACLs> NewServerACLs(ServerACLDatabase& db) {
  auto acls = std::make_unique<ServerACLs>();
  Context ctx = Context::Background();
  auto rooms = db.GetKnownRooms(ctx);
  if (!rooms.ok()) Log().WithError(rooms.error()).Fatal("Failed to get known rooms");
  for (const std::string& roomID : *rooms) {
    auto state = db.GetStateEvent(ctx, roomID, "m.room.server_acl", "");
    if (!state.ok()) {
      Log().WithError(state.error()).Errorf("Failed to get server ACLs for room {}", json::GoQuote(roomID));
      continue;
    }
    if (state->has_value() && (*state)->EventRef()) acls->OnServerACLUpdate((*state)->EventRef());
  }
  return acls;
}

}  // namespace korvalin::roomserver::acls
