/*
 * Reads the demo's command line into a flags structure and prints its usage text, both from one
 * table of flag definitions. The parser walks the arguments once, looks each name up in the table
 * and converts the value by the kind found there. It stops at the first error, at a help request
 * or where the flags end, and whatever follows the flags is kept as the rest.
 */
#include "cmd/korvalin-demo-yggdrasil/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace korvalin::demo {

namespace {

enum class FlagKind { kString, kInt, kBool };

struct FlagDef {
  const char* name;
  FlagKind kind;
  const char* usage;
};

// A new entry also needs its own branch in ParseFlags, which stores by kind: switches go to
// version, integers to port, and strings other than name to peer.
constexpr FlagDef kFlags[] = {
    {"name", FlagKind::kString, "instance name: names the node configuration file and the database files"},
    {"peer", FlagKind::kString, "overlay peer to link to at start, as tcp://host:port"},
    {"port", FlagKind::kInt, "port of the local HTTP listener for clients"},
    {"version", FlagKind::kBool, "show the version"},
};

const FlagDef* Find(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Accepts just these spellings, so "yes" or "tRUE" fails and leaves *out as it was.
bool ParseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Integers as Go's strconv.ParseInt with base 0 reads them: decimal, or
// 0x/0o/0b prefixed, an optional sign.
bool ParseInt(const std::string& s, int* out, std::string* why) {
  std::string digits;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  // A lone "0" stays decimal. A leading zero without a letter means octal: 010 gives 8, and 08 is
  // a parse error.
  if (s.size() - i > 1 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X')
      base = 16, i += 2;
    else if (p == 'o' || p == 'O')
      base = 8, i += 2;
    else if (p == 'b' || p == 'B')
      base = 2, i += 2;
    else
      base = 8, i += 1;
  }
  for (; i < s.size(); ++i) {
    if (s[i] != '_') digits += s[i];
  }
  // The sign was consumed above. strtoll would accept a second one, so "--5" would otherwise pass
  // as 5.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') {
    *why = "parse error";
    return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // misread.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, base);
  if (*end != '\0') {
    *why = "parse error";
    return false;
  }
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
    *why = "value out of range";
    return false;
  }
  *out = static_cast<int>(neg ? -v : v);
  return true;
}

}  // namespace

FlagsOutcome ParseFlags(const std::vector<std::string>& args) {
  FlagsOutcome out;
  auto fail = [&](std::string msg) {
    out.kind = FlagsOutcome::kError;
    out.error = std::move(msg);
    return out;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument is not a flag and ends the parsing.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
    std::string value;
    bool hasValue = false;
    // Split at the first "=", so -name=a=b gives the value a=b, and -name= gives an empty value
    // that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const FlagDef* def = Find(name);
    if (!def) {
      if (name == "help" || name == "h") {
        out.kind = FlagsOutcome::kHelp;
        return out;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (def->kind == FlagKind::kBool) {
      // A switch does not take the next argument: in "-version false" the word false ends the
      // flags, and version is true.
      bool b = true;
      if (hasValue && !ParseBool(value, &b)) {
        return fail(fmt::format("invalid boolean value {:?} for -{}: parse error", value, name));
      }
      out.flags.version = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, even with a leading dash; the increment
      // keeps the loop from reading it again as a flag.
      value = args[++i];
    }
    if (def->kind == FlagKind::kInt) {
      std::string why;
      if (!ParseInt(value, &out.flags.port, &why)) {
        return fail(fmt::format("invalid value {:?} for flag -{}: {}", value, name, why));
      }
    } else if (name == "name") {
      out.flags.name = value;
    } else {
      out.flags.peer = value;
    }
  }
  out.flags.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return out;
}

std::string FlagsUsage(const std::string& program) {
  // A default-built Flags supplies the defaults shown, so the text follows a change in the header.
  Flags defaults;
  std::string s = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) {
    std::string head = fmt::format("  -{}", f.name);
    if (f.kind == FlagKind::kString) head += " string";
    if (f.kind == FlagKind::kInt) head += " int";
    std::string def;
    if (std::string(f.name) == "name") def = fmt::format(" (default {:?})", defaults.name);
    if (std::string(f.name) == "port") def = fmt::format(" (default {})", defaults.port);
    s += head + "\n    \t" + f.usage + def + "\n";
  }
  return s;
}

}  // namespace korvalin::demo
