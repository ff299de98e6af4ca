/*
 * Compiles route templates into matchers and picks the handler, body limit or error answer for a
 * request. A template becomes tokens, which are matched segment by segment where its shape allows
 * and by one regexp otherwise. Router::Match walks the routes and descends into sub-routers,
 * gathering what it finds in a MatchState. Serve and BodyLimitFor both run that walk, so they
 * settle on the same route for the same method and path. Matching takes no lock, so routes must be
 * registered before requests are served concurrently.
 */
#include "internal/http/router.h"

#include <algorithm>

#include "internal/log.h"

namespace korvalin::http {

namespace detail {

namespace {

struct Token {
  bool var = false;
  std::string text;     // literal text or variable name
  std::string pattern;  // variable pattern
};

constexpr std::string_view kDefaultPattern = "[^/]+";

// Literal text is gathered until the next brace, so two literal tokens never stand side by side:
// "/a/{x}.b" gives "/a/", the variable x and ".b".
std::vector<Token> Tokenize(const std::string& tpl) {
  std::vector<Token> out;
  std::string lit;
  for (size_t i = 0; i < tpl.size();) {
    if (tpl[i] != '{') {
      lit.push_back(tpl[i++]);
      continue;
    }
    // Braces may nest inside a pattern ("{n:[0-9]{3}}").
    int depth = 0;
    size_t j = i;
    for (; j < tpl.size(); j++) {
      if (tpl[j] == '{')
        depth++;
      else if (tpl[j] == '}' && --depth == 0)
        break;
    }
    if (j >= tpl.size()) Log().Fatalf("http: unbalanced braces in route template {}", tpl);
    if (!lit.empty()) out.push_back(Token{false, std::move(lit), {}});
    // A moved-from string has an unspecified value; clearing it lets the next literal start empty.
    lit.clear();
    std::string inner = tpl.substr(i + 1, j - i - 1);
    // Only the first colon separates name from pattern, so "{path:(?:a|b)}" gives the name "path"
    // and the pattern "(?:a|b)".
    size_t colon = inner.find(':');
    Token t{true, inner.substr(0, colon),
            colon == std::string::npos ? std::string(kDefaultPattern) : inner.substr(colon + 1)};
    if (t.text.empty()) Log().Fatalf("http: unnamed variable in route template {}", tpl);
    out.push_back(std::move(t));
    i = j + 1;
  }
  if (!lit.empty()) out.push_back(Token{false, std::move(lit), {}});
  return out;
}

// Keeps literal template text literal inside the regexp: "/v1.0" becomes "/v1\.0", which does not
// match "/v1x0".
std::string RegexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

PathMatcher::PathMatcher(std::string tpl, bool prefix) : tpl_(std::move(tpl)), prefix_(prefix) {
  std::vector<Token> tokens = Tokenize(tpl_);
  if (!tokens.empty() && !tokens[0].var) literal_prefix_ = tokens[0].text;

  bool has_var = std::any_of(tokens.begin(), tokens.end(), [](const Token& t) { return t.var; });
  if (prefix_) {
    // A prefix without variables is settled by the literal_prefix_ test in Match and needs neither
    // segments nor a regexp.
    simple_ = !has_var;
  } else {
    // Segments follow each '/'; a variable must fill a whole segment.
    for (size_t i = 0; i < tokens.size() && simple_; i++) {
      const Token& t = tokens[i];
      if (!t.var) {
        for (char c : t.text) {
          if (c == '/') {
            // Each slash opens a literal segment that starts empty, so "/a/" yields "a" and "",
            // and the trailing slash becomes part of what must match.
            segments_.push_back(Segment{Segment::kLiteral, "", true});
          } else if (segments_.empty() || segments_.back().kind != Segment::kLiteral) {
            // Text directly after a variable, as in "{x}.json", shares its segment and needs the
            // regexp. The break leaves only the character loop; the outer loop stops on simple_.
            simple_ = false;
            break;
          } else {
            segments_.back().text.push_back(c);
          }
        }
        continue;
      }
      // A variable may only replace a segment that is still empty: "/v{n}" has already put "v"
      // there and goes to the regexp.
      if (segments_.empty() || segments_.back().kind != Segment::kLiteral || !segments_.back().text.empty()) {
        simple_ = false;
        break;
      }
      bool last = i + 1 == tokens.size();
      if (t.pattern == kDefaultPattern) {
        segments_.back() = Segment{Segment::kVar, t.text, true};
      } else if (last && (t.pattern == ".*" || t.pattern == ".+")) {
        segments_.back() = Segment{Segment::kTail, t.text, t.pattern == ".+"};
      } else {
        simple_ = false;
      }
    }
  }
  if (simple_) return;

  segments_.clear();
  // Prefix routes get no suffix test, because more path may follow their last literal.
  if (!prefix_ && !tokens.empty() && !tokens.back().var) literal_suffix_ = tokens.back().text;
  std::string re = "^";
  size_t group = 1;
  for (const Token& t : tokens) {
    if (!t.var) {
      re += RegexEscape(t.text);
      continue;
    }
    try {
      // Compiled alone to count the pattern's own groups. For "/{a:(x|y)z}/{b:.+}", a is group 1,
      // its inner group is 2, and b is therefore group 3.
      std::regex sub(t.pattern);
      groups_.emplace_back(t.text, group);
      group += 1 + sub.mark_count();
    } catch (const std::regex_error& e) {
      Log().Fatalf("http: bad pattern in route template {}: {}", tpl_, e.what());
    }
    // The added group captures the value and also confines a top-level "|" to this variable.
    re += "(" + t.pattern + ")";
  }
  if (!prefix_) re += "$";
  re_.emplace(re);
}

bool PathMatcher::Match(std::string_view path, std::vector<std::pair<std::string, std::string>>& vars) const {
  if (!path.starts_with(literal_prefix_)) return false;
  if (!simple_) {
    // Cheap rejections before the regexp.
    if (!path.ends_with(literal_suffix_) || path.size() < literal_prefix_.size() + literal_suffix_.size()) return false;
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(path.begin(), path.end(), m, *re_, std::regex_constants::match_continuous)) return false;
    // Requires the match to reach the path's end without relying on how the regexp library treats
    // "$" at line ends.
    if (!prefix_ && m[0].length() != static_cast<std::ptrdiff_t>(path.size())) return false;
    for (const auto& [name, idx] : groups_) vars.emplace_back(name, m[idx].str());
    return true;
  }
  if (prefix_) return true;
  // vars may already hold entries from enclosing prefix routes; a failed match cuts back to this
  // mark and leaves those alone.
  size_t mark = vars.size();
  size_t pos = 0;
  for (const Segment& seg : segments_) {
    if (pos >= path.size() || path[pos] != '/') {
      vars.resize(mark);
      return false;
    }
    pos++;
    if (seg.kind == Segment::kTail) {
      if (seg.non_empty && pos == path.size()) {
        vars.resize(mark);
        return false;
      }
      vars.emplace_back(seg.text, std::string(path.substr(pos)));
      return true;
    }
    // At the end of the path the piece is empty. That equals the last literal of "/pushrules/",
    // while "/pushrules" fails earlier for want of the second slash.
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(pos, end - pos);
    if (seg.kind == Segment::kLiteral) {
      if (piece != seg.text) {
        vars.resize(mark);
        return false;
      }
    } else {
      if (piece.empty()) {
        vars.resize(mark);
        return false;
      }
      vars.emplace_back(seg.text, std::string(piece));
    }
    pos = end;
  }
  // Path left over after the last segment is a mismatch: "/a/b" stops at position 4 of "/a/b/c".
  if (pos != path.size()) {
    vars.resize(mark);
    return false;
  }
  return true;
}

}  // namespace detail

// Repeated calls add to the set. Names are stored in upper case, but MethodMatches compares
// exactly, so a request method "get" does not match "GET".
Route& Route::Methods(std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) {
    std::string up(m);
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    methods_.push_back(std::move(up));
  }
  return *this;
}

Route& Route::Name(std::string name) {
  name_ = std::move(name);
  return *this;
}

Route& Route::StreamBody() {
  stream_body_ = true;
  return *this;
}

Route& Route::Handler(http::Handler h) {
  handler_ = std::move(h);
  return *this;
}

Router& Route::Subrouter() {
  // Later calls return the same router, so routes can be added to it in several steps.
  if (!sub_) {
    sub_ = std::make_unique<Router>();
    // Like the template join of a sub-route: no doubled slash.
    std::string p = matcher_.tpl();
    while (!p.empty() && p.back() == '/') p.pop_back();
    // Sub-routes carry the whole template, prefix included, and match the full path again rather
    // than a remainder.
    sub_->prefix_ = std::move(p);
  }
  return *sub_;
}

bool Route::MethodMatches(std::string_view m) const {
  if (methods_.empty()) return true;
  return std::find(methods_.begin(), methods_.end(), m) != methods_.end();
}

Route& Router::Handle(std::string tpl, http::Handler h) {
  // Routes are held by pointer, so the returned reference survives growth of the vector. The
  // constructor is private, which rules out make_unique.
  routes_.push_back(std::unique_ptr<Route>(new Route(prefix_ + tpl, false)));
  routes_.back()->handler_ = std::move(h);
  return *routes_.back();
}

Route& Router::PathPrefix(std::string tpl) {
  routes_.push_back(std::unique_ptr<Route>(new Route(prefix_ + tpl, true)));
  return *routes_.back();
}

void Router::SetBodyLimit(uint64_t maxBytes, http::Handler tooLarge) { limit_ = Limit{maxBytes, std::move(tooLarge)}; }

// Findings of one walk through the router tree. The pointers refer into the routers and are not
// owned.
struct Router::MatchState {
  std::vector<std::pair<std::string, std::string>> vars;
  const http::Handler* handler = nullptr;
  bool stream_body = false;
  bool method_mismatch = false;
  std::vector<std::string> allow;
  const http::Handler* not_found = nullptr;
  const http::Handler* method_not_allowed = nullptr;
  // The innermost limit on the path to the route being tried.
  const Limit* limit = nullptr;
};

bool Router::Match(const Request& req, MatchState& st) const {
  for (const auto& r : routes_) {
    size_t mark = st.vars.size();
    if (!r->matcher_.Match(req.path, st.vars)) continue;
    if (!r->MethodMatches(req.method)) {
      st.method_mismatch = true;
      for (const auto& m : r->methods_) {
        if (std::find(st.allow.begin(), st.allow.end(), m) == st.allow.end()) st.allow.push_back(m);
      }
      st.vars.resize(mark);
      continue;
    }
    if (r->sub_) {
      if (r->sub_->not_found_) st.not_found = &r->sub_->not_found_;
      if (r->sub_->method_not_allowed_) st.method_not_allowed = &r->sub_->method_not_allowed_;
      // Restored if the sub-router finds nothing, so its limit does not reach later routes. The
      // error handlers set above stay, to answer if nothing matches at all.
      const Limit* outer = st.limit;
      if (r->sub_->limit_) st.limit = &*r->sub_->limit_;
      if (r->sub_->Match(req, st)) return true;
      st.limit = outer;
      st.vars.resize(mark);
      continue;
    }
    // A route with neither sub-router nor handler is passed over and the search goes on.
    if (r->handler_) {
      st.handler = &r->handler_;
      st.stream_body = r->stream_body_;
      return true;
    }
    st.vars.resize(mark);
  }
  return false;
}

BodyLimit Router::BodyLimitFor(const Request& head) const {
  MatchState st;
  if (limit_) st.limit = &*limit_;
  // With a limit of 0, serve_ stands in as the too-large answer and produces the 404 or 405
  // itself.
  if (!Match(head, st)) return BodyLimit{0, &serve_};
  if (!st.limit) return BodyLimit{std::nullopt, nullptr, st.stream_body};
  // An empty handler is turned into a null pointer, which the server tests for to send its plain
  // 413.
  return BodyLimit{st.limit->max_bytes, st.limit->too_large ? &st.limit->too_large : nullptr, st.stream_body};
}

Response Router::Serve(Request& req) const {
  MatchState st;
  if (not_found_) st.not_found = &not_found_;
  if (method_not_allowed_) st.method_not_allowed = &method_not_allowed_;
  if (Match(req, st)) {
    // A router mounted through AsHandler gets the request with the outer router's variables still
    // in it.
    req.vars.clear();
    // A variable in a prefix is captured by the prefix route and again by the sub-route; the later
    // value is kept.
    for (auto& [k, v] : st.vars) req.vars[k] = std::move(v);
    return (*st.handler)(req);
  }
  req.vars.clear();
  // A path that matched under another method gives 405, even if other routes did not match it at
  // all.
  if (st.method_mismatch) {
    std::string allow;
    for (const auto& m : st.allow) allow += (allow.empty() ? "" : ", ") + m;
    Response res;
    if (st.method_not_allowed) {
      res = (*st.method_not_allowed)(req);
    } else {
      res.status = 405;
    }
    // The methods the path does take; a handler of our own cannot know them.
    if (!res.headers.Has("Allow")) res.headers.Set("Allow", allow);
    return res;
  }
  if (st.not_found) return (*st.not_found)(req);
  Response res;
  res.status = 404;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
  return res;
}

}  // namespace korvalin::http
