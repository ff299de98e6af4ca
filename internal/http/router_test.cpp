/*
 * Checks routing by calling a Router directly, without a server or sockets. Handlers made by Named
 * echo their own name and the path variables, so one body string shows both which route won and
 * what it captured. The fixture builds a tree of nested sub-routers plus a separately mounted
 * router, which a table of requests then walks; the later tests build small routers for prefixes,
 * template joining and body limits.
 */
#include "internal/http/router.h"

#include <gtest/gtest.h>

namespace korvalin::http {
namespace {

// Each handler answers with its name and the variables it saw.
Handler Named(std::string name) {
  // The name is captured by value, since the handler outlives this call inside a route.
  return [name](Request& req) {
    Response r;
    r.body = name;
    for (const auto& [k, v] : req.vars) r.body += " " + k + "=" + v;
    return r;
  };
}

// Leaves the other request fields at their defaults; routing reads only method and path.
Response Call(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  return r.Serve(req);
}

class RouterTest : public ::testing::Test {
 protected:
  // The sub-router references point at objects owned by root_'s routes, so they stay valid while
  // more routes are added.
  void SetUp() override {
    Router& client = root_.PathPrefix("/_matrix/client").Subrouter();
    client.Handle("/versions", Named("versions")).Methods("GET", "OPTIONS");
    Router& r0 = client.PathPrefix("/r0").Subrouter();
    r0.Handle("/rooms/{roomID}/state", Named("state")).Methods("GET");
    // Differs from the default pattern, so it runs as a regexp, and the optional slash ends up in
    // the value. It comes before the state_key route without hiding it: for "state/a/b" the
    // pattern takes "a/" and then fails on "b".
    r0.Handle("/rooms/{roomID}/state/{type:[^/]+/?}", Named("state_type")).Methods("GET", "PUT");
    r0.Handle("/rooms/{roomID}/state/{type}/{stateKey}", Named("state_key")).Methods("GET");
    r0.Handle("/rooms/{roomID}/send/{eventType}/{txnID}", Named("send")).Methods("PUT");
    // A pattern may span segments: "account/3pid" is captured as one value. The colon in "(?:"
    // belongs to the pattern.
    r0.Handle("/{path:(?:account/3pid|register)}/email/requestToken", Named("token")).Methods("POST");
    // The trailing slash is part of the template, so the path without it gets a 404.
    r0.Handle("/pushrules/", Named("pushrules")).Methods("GET");
    r0.Handle("/user/{userID}/account_data/{type}", Named("get_ad")).Methods("GET");
    // Same template as the line above with other methods; a PUT is refused by the first route and
    // found by this one.
    r0.Handle("/user/{userID}/account_data/{type}", Named("put_ad")).Methods("PUT", "OPTIONS");
    Router& media = root_.PathPrefix("/_matrix/media").Subrouter();
    media.Handle("/r0/download/{serverName}/{mediaId}", Named("download")).Methods("GET");
    media.Handle("/r0/download/{serverName}/{mediaId}/{downloadName}", Named("download_named")).Methods("GET");
    // Sets no methods, so every method is accepted. The tail may be empty, which lets "/static/"
    // match.
    root_.Handle("/static/{rest:.*}", Named("static"));
    // A whole sub-tree handed to another handler.
    fed_.Handle("/_matrix/federation/v1/send/{txnID}", Named("fed_send")).Methods("PUT");
    // fed_ is no sub-router: its templates spell out the full path, and it answers 404 and 405
    // through its own Serve.
    root_.PathPrefix("/_matrix/federation/").Handler(fed_.AsHandler());
  }
  Router root_;
  Router fed_;
};

TEST_F(RouterTest, Table) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Captured variables appear in name order, not template order. "/r0/versions" is a 404 because
  // "/versions" belongs to the client router, not r0. The send paths with an empty room or
  // transaction fail because a plain variable needs at least one character. A default 405 has an
  // empty body, a default 404 a text.
  const Case cases[] = {
      {"GET", "/_matrix/client/versions", 200, "versions"},
      {"OPTIONS", "/_matrix/client/versions", 200, "versions"},
      {"GET", "/_matrix/client/r0/versions", 404, "404 page not found\n"},
      {"GET", "/_matrix/client/r0/rooms/%21a%3Ab/state", 200, "state roomID=%21a%3Ab"},
      {"GET", "/_matrix/client/r0/rooms/!a:b/state/m.room.name", 200, "state_type roomID=!a:b type=m.room.name"},
      {"PUT", "/_matrix/client/r0/rooms/!a:b/state/m.room.name/", 200, "state_type roomID=!a:b type=m.room.name/"},
      {"GET", "/_matrix/client/r0/rooms/!a:b/state/m.room.member/@u:s", 200,
       "state_key roomID=!a:b stateKey=@u:s type=m.room.member"},
      // An encoded slash stays inside its segment.
      {"GET", "/_matrix/client/r0/rooms/!a:b/state/a%2Fb/c%2Fd", 200,
       "state_key roomID=!a:b stateKey=c%2Fd type=a%2Fb"},
      {"PUT", "/_matrix/client/r0/rooms/!a:b/send/m.room.message/t1", 200,
       "send eventType=m.room.message roomID=!a:b txnID=t1"},
      {"PUT", "/_matrix/client/r0/rooms/!a:b/send/m.room.message/", 404, "404 page not found\n"},
      {"PUT", "/_matrix/client/r0/rooms//send/m.room.message/t1", 404, "404 page not found\n"},
      {"POST", "/_matrix/client/r0/account/3pid/email/requestToken", 200, "token path=account/3pid"},
      {"POST", "/_matrix/client/r0/register/email/requestToken", 200, "token path=register"},
      {"POST", "/_matrix/client/r0/other/email/requestToken", 404, "404 page not found\n"},
      {"GET", "/_matrix/client/r0/pushrules/", 200, "pushrules"},
      {"GET", "/_matrix/client/r0/pushrules", 404, "404 page not found\n"},
      // Same path, method decides; a later route may match the method.
      {"GET", "/_matrix/client/r0/user/@u:s/account_data/t", 200, "get_ad type=t userID=@u:s"},
      {"PUT", "/_matrix/client/r0/user/@u:s/account_data/t", 200, "put_ad type=t userID=@u:s"},
      {"DELETE", "/_matrix/client/r0/user/@u:s/account_data/t", 405, ""},
      {"POST", "/_matrix/client/r0/rooms/!a:b/state", 405, ""},
      {"GET", "/_matrix/media/r0/download/example.org/abc", 200, "download mediaId=abc serverName=example.org"},
      {"GET", "/_matrix/media/r0/download/example.org/abc/cat.png", 200,
       "download_named downloadName=cat.png mediaId=abc serverName=example.org"},
      {"GET", "/static/", 200, "static rest="},
      {"GET", "/static/a/b%2Fc", 200, "static rest=a/b%2Fc"},
      {"PUT", "/_matrix/federation/v1/send/123", 200, "fed_send txnID=123"},
      {"GET", "/_matrix/federation/v1/send/123", 405, ""},
      {"GET", "/_matrix/federation/v1/nothing", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  // EXPECT lets the remaining rows run after a failure, and the message names the row.
  for (const auto& c : cases) {
    Response r = Call(root_, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, AllowHeaderOn405) {
  Response r = Call(root_, "DELETE", "/_matrix/client/r0/user/@u:s/account_data/t");
  EXPECT_EQ(r.status, 405);
  // Both account_data routes match the path, so their methods are joined in registration order:
  // GET from the first, PUT and OPTIONS from the second.
  EXPECT_EQ(r.headers.Get("Allow"), "GET, PUT, OPTIONS");
}

TEST_F(RouterTest, CustomNotFoundAndMethodNotAllowed) {
  // Set on root_ after the sub-routers exist. Handlers are looked up when a request is served, so
  // the order of setup does not matter.
  root_.SetNotFound([](Request&) {
    Response r;
    r.status = 404;
    r.body = "custom 404";
    return r;
  });
  root_.SetMethodNotAllowed([](Request& req) {
    Response r;
    r.status = 405;
    r.body = "custom 405 " + req.method;
    return r;
  });
  EXPECT_EQ(Call(root_, "GET", "/nothing").body, "custom 404");
  // The mismatch arises two sub-routers down; neither sets a handler of its own, so root_'s
  // answers.
  Response wrongMethod = Call(root_, "POST", "/_matrix/client/r0/rooms/!a:b/state");
  EXPECT_EQ(wrongMethod.body, "custom 405 POST");
  // The router knows the path's methods; the handler does not.
  EXPECT_EQ(wrongMethod.headers.Get("Allow"), "GET");
  // The federation router answers for its own sub-tree.
  EXPECT_EQ(Call(root_, "GET", "/_matrix/federation/v1/nothing").body, "404 page not found\n");
}

TEST(RouterPathsTest, PrefixIsPlainText) {
  Router r;
  r.PathPrefix("/foo").Handler(Named("foo"));
  EXPECT_EQ(Call(r, "GET", "/foobar").body, "foo");
  EXPECT_EQ(Call(r, "GET", "/foo/x").body, "foo");
  // "/fo" is shorter than the prefix and cannot start with it.
  EXPECT_EQ(Call(r, "GET", "/fo").status, 404);
}

TEST(RouterPathsTest, RouteNamesAndTemplates) {
  Router r;
  Router& sub = r.PathPrefix("/_matrix/federation/").Subrouter();
  // Handle and Name return the same route, so the reference still refers to the registered one
  // after chaining.
  Route& route = sub.Handle("/v1/send/{txnID}", Named("x")).Name("federation_send");
  EXPECT_EQ(route.GetName(), "federation_send");
  // The prefix loses its trailing slash before the join, so the template has one slash before "v1"
  // and not two.
  EXPECT_EQ(route.Template(), "/_matrix/federation/v1/send/{txnID}");
  EXPECT_EQ(Call(r, "GET", "/_matrix/federation/v1/send/1").body, "x txnID=1");
}

TEST(RouterPathsTest, BodyLimitIsTheInnermostOnTheRoute) {
  Router root;
  Router& client = root.PathPrefix("/client/").Subrouter();
  client.SetBodyLimit(100, Named("client_too_large"));
  Router& r0 = client.PathPrefix("/r0").Subrouter();
  r0.Handle("/upload", Named("upload")).Methods("POST");
  // Set after the route was added and still effective, because the limit is read during matching.
  r0.SetBodyLimit(10);  // no answer of its own: a plain 413
  // Has no limit of its own, so its routes fall under the client router's 100.
  Router& v1 = client.PathPrefix("/v1").Subrouter();
  v1.Handle("/send", Named("send")).Methods("PUT");
  // Entered before /client/other matches: its limit must not leak into
  // the routes tried after it.
  Router& tried = client.PathPrefix("/").Subrouter();
  tried.SetBodyLimit(5);
  tried.Handle("/elsewhere", Named("elsewhere"));
  client.Handle("/other", Named("other"));
  // Lies outside the client router, and root sets no limit, so the result carries no maximum at
  // all.
  root.Handle("/free", Named("free"));

  struct Case {
    std::string method, path;
    std::optional<uint64_t> max;
    int refusal;  // the status of the refusal; 0 for a plain 413
    std::string refusal_body;
  };
  // A refusal status of 200 only means that Named leaves the status at its default. For the PUT to
  // "/client/r0/upload" the path matches but the method does not, so the result is 0 with a 405
  // and not r0's limit of 10.
  const Case cases[] = {
      {"POST", "/client/r0/upload", 10, 0, ""},
      {"PUT", "/client/v1/send", 100, 200, "client_too_large"},
      {"GET", "/client/elsewhere", 5, 0, ""},
      {"GET", "/client/other", 100, 200, "client_too_large"},
      {"POST", "/free", std::nullopt, 0, ""},
      // No route reads the body: the router's own answer, with none read.
      {"POST", "/client/r0/nothing", 0, 404, "404 page not found\n"},
      {"POST", "/nothing", 0, 404, "404 page not found\n"},
      {"PUT", "/client/r0/upload", 0, 405, ""},
  };
  for (const auto& c : cases) {
    // Adds the row's method and path to failures reported inside this iteration.
    SCOPED_TRACE(c.method + " " + c.path);
    Request head;
    head.method = c.method;
    head.path = c.path;
    BodyLimit limit = root.AsBodyLimit()(head);
    EXPECT_EQ(limit.max_bytes, c.max);
    if (c.refusal == 0) {
      EXPECT_EQ(limit.too_large, nullptr);
    } else {
      // ASSERT rather than EXPECT, because the pointer is dereferenced next.
      ASSERT_NE(limit.too_large, nullptr);
      // The answer gets the same head, so for unmatched requests the router repeats its search and
      // arrives at the 404 or 405.
      Response res = (*limit.too_large)(head);
      EXPECT_EQ(res.status, c.refusal);
      EXPECT_EQ(res.body, c.refusal_body);
    }
  }
}

}  // namespace
}  // namespace korvalin::http
