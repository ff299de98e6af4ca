#pragma once
// Application-service registrations, read from their YAML registration
// files, and the namespace matching the components ask of them.

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors.h"

namespace korvalin::config {

// A compiled regular expression that remembers its source text. Matching is
// a search anywhere in the text (anchored only when the expression is). An
// empty Regexp matches nothing.
class Regexp {
 public:
  // Longer text never matches. Matrix identifiers are at most 255 bytes,
  // and the regex engine's recursion grows with the text, so a long enough
  // string from a client would overflow the stack.
  static constexpr size_t kMaxMatchBytes = 2048;

  Regexp() = default;
  static Result<Regexp> Compile(const std::string& pattern);

  bool Valid() const { return re_ != nullptr; }
  const std::string& Pattern() const { return pattern_; }
  bool MatchString(std::string_view s) const;

 private:
  std::string pattern_;
  std::shared_ptr<const std::regex> re_;  // immutable, so copies share it
};

struct ApplicationServiceNamespace {
  bool Exclusive = false;  // "exclusive"
  std::string Regex;       // "regex"
  std::string GroupID;     // "group_id"
  Regexp RegexpObject;     // compiled from Regex when loaded
};

struct ApplicationService {
  std::string ID;               // "id"
  std::string URL;              // "url"
  std::string ASToken;          // "as_token"
  std::string HSToken;          // "hs_token"
  std::string SenderLocalpart;  // "sender_localpart"
  // "namespaces": kind ("users", "aliases", "rooms") to its namespaces.
  std::map<std::string, std::vector<ApplicationServiceNamespace>> NamespaceMap;
  bool RateLimited = false;            // "rate_limited"
  std::vector<std::string> Protocols;  // "protocols"

  bool IsInterestedInUserID(std::string_view userID) const;
  bool IsInterestedInRoomID(std::string_view roomID) const;
  bool IsInterestedInRoomAlias(std::string_view alias) const;
  // True when an exclusive "users" namespace matches the user ID.
  bool OwnsNamespaceCoveringUserId(std::string_view userID) const;
};

// Parses one registration file's YAML text and compiles its expressions.
Result<ApplicationService> ParseApplicationService(std::string_view yamlText);

}  // namespace korvalin::config
