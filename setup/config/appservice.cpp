#include "setup/config/appservice.h"

#include <yaml-cpp/yaml.h>

namespace korvalin::config {

Result<Regexp> Regexp::Compile(const std::string& pattern) {
  Regexp r;
  r.pattern_ = pattern;
  try {
    r.re_ = std::make_shared<const std::regex>(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return Errorf("error parsing regexp {:?}: {}", pattern, e.what());
  }
  return r;
}

bool Regexp::MatchString(std::string_view s) const {
  if (!re_ || s.size() > kMaxMatchBytes) return false;
  try {
    return std::regex_search(s.begin(), s.end(), *re_);
  } catch (const std::regex_error&) {
    // Matching can exhaust the engine's limits on hostile input: no match.
    return false;
  }
}

namespace {

bool AnyMatches(const ApplicationService& as, const std::string& kind, std::string_view s, bool exclusiveOnly) {
  auto it = as.NamespaceMap.find(kind);
  if (it == as.NamespaceMap.end()) return false;
  for (const auto& ns : it->second) {
    if (exclusiveOnly && !ns.Exclusive) continue;
    if (!ns.RegexpObject.Valid()) continue;
    if (ns.RegexpObject.MatchString(s)) return true;
  }
  return false;
}

}  // namespace

bool ApplicationService::IsInterestedInUserID(std::string_view userID) const {
  return AnyMatches(*this, "users", userID, false);
}
bool ApplicationService::IsInterestedInRoomID(std::string_view roomID) const {
  return AnyMatches(*this, "rooms", roomID, false);
}
bool ApplicationService::IsInterestedInRoomAlias(std::string_view alias) const {
  return AnyMatches(*this, "aliases", alias, false);
}
bool ApplicationService::OwnsNamespaceCoveringUserId(std::string_view userID) const {
  return AnyMatches(*this, "users", userID, true);
}

Result<ApplicationService> ParseApplicationService(std::string_view yamlText) {
  ApplicationService as;
  try {
    YAML::Node root = YAML::Load(std::string(yamlText));
    if (!root.IsMap()) return NewError("application service registration: not a YAML mapping");
    auto str = [&](const char* key, std::string* out) {
      if (root[key]) *out = root[key].as<std::string>();
    };
    str("id", &as.ID);
    str("url", &as.URL);
    str("as_token", &as.ASToken);
    str("hs_token", &as.HSToken);
    str("sender_localpart", &as.SenderLocalpart);
    if (root["rate_limited"]) as.RateLimited = root["rate_limited"].as<bool>();
    if (root["protocols"]) as.Protocols = root["protocols"].as<std::vector<std::string>>();
    if (YAML::Node nss = root["namespaces"]) {
      for (auto kv : nss) {
        std::string kind = kv.first.as<std::string>();
        auto& list = as.NamespaceMap[kind];
        if (!kv.second.IsSequence()) continue;
        for (const auto& n : kv.second) {
          ApplicationServiceNamespace ns;
          if (n["exclusive"]) ns.Exclusive = n["exclusive"].as<bool>();
          if (n["regex"]) ns.Regex = n["regex"].as<std::string>();
          if (n["group_id"]) ns.GroupID = n["group_id"].as<std::string>();
          if (!ns.Regex.empty()) {
            auto re = Regexp::Compile(ns.Regex);
            if (!re.ok()) return Errorf("application service {:?}: namespace {}: {}", as.ID, kind, re.error());
            ns.RegexpObject = std::move(*re);
          }
          list.push_back(std::move(ns));
        }
      }
    }
  } catch (const YAML::Exception& e) {
    return Errorf("application service registration: {}", e.what());
  }
  return as;
}

}  // namespace korvalin::config
