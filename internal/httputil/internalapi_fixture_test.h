#pragma once
// Test fixtures of the internal API: a loopback server whose "/api/"
// router a test fills with a component's routes.

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/eventutil/populate_test.h"
#include "internal/eventutil/recordjson.h"
#include "internal/http/client.h"
#include "internal/http/router.h"
#include "internal/http/testserver_test.h"
#include "internal/tracing/tracing.h"

namespace korvalin::httputil::testing {

class InternalAPITestServer {
 public:
  InternalAPITestServer() : api_(root_.PathPrefix("/api/").Subrouter()) {}
  // The router the component's routes go on; fill it before Start.
  http::Router& API() { return api_; }
  void Start() { server_ = std::make_unique<http::testing::TestServer>(root_.AsHandler()); }
  // The connect address of the server ("http://127.0.0.1:port").
  std::string Connect() const { return "http://" + server_->address(); }
  http::Client& Client() { return client_; }

 private:
  http::Router root_;
  http::Router& api_;
  http::Client client_;
  std::unique_ptr<http::testing::TestServer> server_;
};

// The operations of a scripted implementation: each records the request
// it got (as JSON) and answers the response or the failure set for it.
class ScriptedOps {
 public:
  void Answer(const std::string& op, boost::json::value response) {
    std::lock_guard<std::mutex> g(mu_);
    responses_[op] = std::move(response);
  }
  void Fail(const std::string& op, std::string message) {
    std::lock_guard<std::mutex> g(mu_);
    failures_[op] = std::move(message);
  }
  boost::json::value Seen(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = seen_.find(op);
    return it == seen_.end() ? boost::json::value() : it->second;
  }

  template <class Req, class Res>
  Error Serve(const std::string& op, const Req& req, Res& res) {
    std::lock_guard<std::mutex> g(mu_);
    seen_[op] = eventutil::ToJSON(req);
    if (auto f = failures_.find(op); f != failures_.end()) return NewError(f->second);
    if (auto r = responses_.find(op); r != responses_.end()) return eventutil::DecodeJSONInto(r->second, res, op);
    return Error();
  }

 private:
  std::mutex mu_;
  std::map<std::string, boost::json::value> responses_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, boost::json::value> seen_;
};

// One operation of an interface, called with a request given as JSON:
// its error and its response as JSON.
template <class API>
using Invoke = std::function<std::pair<Error, boost::json::value>(API&, const boost::json::value&)>;

// A populated request and response of the operation, and a way to call it.
template <class API>
struct OpCase {
  std::string op;
  boost::json::value request;
  boost::json::value response;
  Invoke<API> invoke;
  bool hasErrorResult = true;  // false: the failure travels in the response
};

template <class API, class Impl, class Req, class Res>
OpCase<API> Case(std::string op, Error (Impl::*fn)(Context, const Req&, Res&)) {
  return {std::move(op), eventutil::ToJSON(eventutil::testing::Populated<Req>()),
          eventutil::ToJSON(eventutil::testing::Populated<Res>()),
          [fn](API& api, const boost::json::value& reqJSON) -> std::pair<Error, boost::json::value> {
            Req req{};
            if (Error err = eventutil::DecodeJSONInto(reqJSON, req, "request")) return {err, nullptr};
            Res res{};
            Error err = (api.*fn)(Context::Background(), req, res);
            return {err, eventutil::ToJSON(res)};
          }};
}
template <class API, class Impl, class Req, class Res>
OpCase<API> Case(std::string op, void (Impl::*fn)(Context, const Req&, Res&)) {
  OpCase<API> c{std::move(op), eventutil::ToJSON(eventutil::testing::Populated<Req>()),
                eventutil::ToJSON(eventutil::testing::Populated<Res>()),
                [fn](API& api, const boost::json::value& reqJSON) -> std::pair<Error, boost::json::value> {
                  Req req{};
                  if (Error err = eventutil::DecodeJSONInto(reqJSON, req, "request")) return {err, nullptr};
                  Res res{};
                  (api.*fn)(Context::Background(), req, res);
                  return {Error(), eventutil::ToJSON(res)};
                }};
  c.hasErrorResult = false;
  return c;
}

// Answers 200 {} to everything and keeps the paths and trace parents seen.
struct RecordingServer {
  RecordingServer()
      : server([this](http::Request& r) {
          std::lock_guard<std::mutex> g(mu);
          paths.push_back(r.path);
          parents.push_back(r.headers.Get(tracing::kTraceParentHeader));
          http::Response res;
          res.body = "{}";
          return res;
        }) {
    // Its tests look up the spans the client's calls finished.
    tracing::GlobalTracer().SetKeep(1024);
  }
  std::string Connect() const { return "http://" + server.address(); }
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::string> parents;
  http::testing::TestServer server;
};

// The name of the finished span a trace parent header names.
inline std::string FinishedSpanName(const std::string& traceParent) {
  auto ctx = tracing::Tracer::ParseTraceParent(traceParent);
  if (!ctx) return "";
  for (const auto& s : tracing::GlobalTracer().Finished()) {
    if (s.context.span_id == ctx->span_id) return s.name;
  }
  return "";
}

// How a parametrised suite reaches the implementation.
enum class Transport { kInProcess, kHTTP };
inline std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::kInProcess ? "InProcess" : "HTTP";
}

// A suite run twice: against the fake implementation itself, and against
// the component's HTTP client talking to a loopback server in front of it.
template <class API, class Fake>
class InternalAPITransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  virtual std::shared_ptr<API> NewClient(const std::string& connect, http::Client& httpClient) = 0;
  virtual void AddRoutes(http::Router& router, Fake& impl) = 0;

  void SetUp() override {
    if (GetParam() == Transport::kInProcess) return;
    AddRoutes(server_.API(), impl_);
    server_.Start();
    client_ = NewClient(server_.Connect(), server_.Client());
  }
  API& Target() { return client_ ? *client_ : static_cast<API&>(impl_); }

  Fake impl_;
  InternalAPITestServer server_;
  std::shared_ptr<API> client_;
};

// Each request arrives whole at impl and each response comes back whole.
template <class API, class Fake>
void ExpectEveryFieldArrives(API& target, Fake& impl, const std::vector<OpCase<API>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    impl.ops.Answer(c.op, c.response);
    auto [err, res] = c.invoke(target, c.request);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(impl.ops.Seen(c.op), c.request);
    EXPECT_EQ(res, c.response);
  }
}

// The failure of each operation with an error result reaches the caller
// with its text.
template <class API, class Fake>
void ExpectFailuresArrive(API& target, Fake& impl, const std::vector<OpCase<API>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    if (!c.hasErrorResult) continue;
    impl.ops.Fail(c.op, "no luck in " + c.op);
    auto [err, res] = c.invoke(target, c.request);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("no luck in " + c.op), std::string::npos) << err.Message();
  }
}

// Each operation of client (built against srv) goes to its route, under
// its span: operation -> (route, span name).
template <class API>
void ExpectRoutesAndSpans(RecordingServer& srv, API& client, const std::vector<OpCase<API>>& cases,
                          const std::map<std::string, std::pair<std::string, std::string>>& want) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    size_t before;
    {
      std::lock_guard<std::mutex> g(srv.mu);
      before = srv.paths.size();
    }
    (void)c.invoke(client, c.request);
    std::lock_guard<std::mutex> g(srv.mu);
    ASSERT_EQ(srv.paths.size(), before + 1);
    EXPECT_EQ(srv.paths.back(), "/api" + want.at(c.op).first);
    EXPECT_EQ(FinishedSpanName(srv.parents.back()), want.at(c.op).second);
  }
}

}  // namespace korvalin::httputil::testing
