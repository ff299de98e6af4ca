#pragma once
// A request router over path templates: "/rooms/{roomID}/send/{eventType}"
// ({name} matches one non-empty segment), "{name:regexp}" for other shapes
// ("{path:.*}"), path prefixes with sub-routers, and method sets. Matching
// runs on the still-encoded path, so "%2F" never splits a segment; path
// variables keep their encoded text. Routes are tried in registration
// order; the first full match wins.

#include <initializer_list>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/message.h"
#include "internal/http/server.h"

namespace korvalin::http {

class Router;

namespace detail {
// A compiled path template.
class PathMatcher {
 public:
  PathMatcher(std::string tpl, bool prefix);
  // Appends variables to vars on a match.
  bool Match(std::string_view path, std::vector<std::pair<std::string, std::string>>& vars) const;
  const std::string& tpl() const { return tpl_; }

 private:
  struct Segment {
    enum Kind { kLiteral, kVar, kTail } kind;
    std::string text;       // literal text, or the variable's name
    bool non_empty = true;  // kTail: ".+" rather than ".*"
  };
  std::string tpl_;
  bool prefix_;
  std::string literal_prefix_;  // text before the first variable
  std::string literal_suffix_;  // regexp templates: text after the last one
  bool simple_ = true;          // matched by segments, no regexp
  std::vector<Segment> segments_;
  std::optional<std::regex> re_;
  std::vector<std::pair<std::string, size_t>> groups_;  // variable, group index
};
}  // namespace detail

class Route {
 public:
  // Only these methods match ("GET", "PUT"); by default every method.
  Route& Methods(std::initializer_list<std::string_view> methods);
  template <class... M>
  Route& Methods(std::string_view m, M... more) {
    return Methods({m, std::string_view(more)...});
  }
  Route& Name(std::string name);
  // The handler reads the body itself, piece by piece, from
  // Request::body_reader; the server does not read it first, and the
  // server's max_body_bytes (a bound on memory) does not apply to it.
  Route& StreamBody();
  // For prefix routes: hand every matching request to h (another router
  // serving the whole sub-tree, with the full path).
  Route& Handler(http::Handler h);
  // For prefix routes: a router whose templates are appended to the prefix.
  Router& Subrouter();

  const std::string& GetName() const { return name_; }
  const std::string& Template() const { return matcher_.tpl(); }

 private:
  friend class Router;
  Route(std::string tpl, bool prefix) : matcher_(std::move(tpl), prefix) {}
  bool MethodMatches(std::string_view m) const;

  detail::PathMatcher matcher_;
  std::vector<std::string> methods_;
  std::string name_;
  bool stream_body_ = false;
  http::Handler handler_;
  std::unique_ptr<Router> sub_;
};

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for exactly this path template.
  Route& Handle(std::string tpl, http::Handler h);
  // A route for every path starting with tpl (plain text prefix: "/foo"
  // also matches "/foobar"); give it a Handler or a Subrouter.
  Route& PathPrefix(std::string tpl);

  // Answers for no matching path (default 404 "404 page not found") and for
  // a path that matches only under other methods (default 405). A 405 gets
  // the Allow header of the path's methods unless its handler set one. A
  // sub-router's own handlers win for requests under its prefix.
  void SetNotFound(http::Handler h) { not_found_ = std::move(h); }
  void SetMethodNotAllowed(http::Handler h) { method_not_allowed_ = std::move(h); }

  // The largest body of a request this router routes, its sub-routers'
  // routes included unless they set their own. Over it, tooLarge answers
  // (a plain 413 when null).
  void SetBodyLimit(uint64_t maxBytes, http::Handler tooLarge = nullptr);

  // Routes req; sets req.vars on a match.
  Response Serve(Request& req) const;
  Response operator()(Request& req) const { return Serve(req); }
  // A Handler calling this router, which must outlive it.
  http::Handler AsHandler() const {
    return [this](Request& req) { return Serve(req); };
  }

  // The body limit for a request, from its head (method and path). No
  // route reads the body of a request that matches none: its limit is 0,
  // and its answer (404 or 405) comes without the body being read.
  BodyLimit BodyLimitFor(const Request& head) const;
  // For ServerOptions::body_limit; the router must outlive the server.
  BodyLimitFunc AsBodyLimit() const {
    return [this](const Request& head) { return BodyLimitFor(head); };
  }

 private:
  struct MatchState;
  struct Limit {
    uint64_t max_bytes;
    http::Handler too_large;
  };
  bool Match(const Request& req, MatchState& st) const;

  std::string prefix_;  // template prefix of a sub-router
  std::vector<std::unique_ptr<Route>> routes_;
  http::Handler not_found_;
  http::Handler method_not_allowed_;
  std::optional<Limit> limit_;
  const http::Handler serve_ = [this](Request& req) { return Serve(req); };
  friend class Route;
};

}  // namespace korvalin::http
