/*
 * Turns handlers that return a JSONResponse into HTTP handlers, and holds the logging, CORS and
 * header helpers they share. A request goes from Serve, which owns the response, through Protect,
 * which catches failures, to the lambda in MakeJSONAPI, which puts a request logger in the
 * context, calls the handler and sets default headers. respond then encodes the body and lays the
 * handler's headers over the defaults, so that order decides who wins. An answer that comes later
 * takes the same path from a callback with its own catch.
 */
#include "util/json.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "internal/idgen.h"
#include "util/jsonerror.h"
#include "util/util.h"

namespace korvalin::util {

namespace {

const char* const kInternalServerError = "Internal Server Error";

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The printed form of a caught failure.
std::string DescribeCurrentException() {
  // Must be called from inside a catch block: a bare throw with no exception being handled ends
  // the process through std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

// Restores a request's context when a wrapper is done with it.
class ContextRestore {
 public:
  // saved_ takes its copy before the body replaces the context, so the destructor can put the old
  // one back after a return and after a throw alike. The request is held by reference and must
  // outlive this object.
  ContextRestore(http::Request& r, Context next) : r_(r), saved_(r.ctx) { r_.ctx = std::move(next); }
  ~ContextRestore() { r_.ctx = std::move(saved_); }

 private:
  http::Request& r_;
  Context saved_;
};

constexpr std::string_view kCORSOrigin = "Access-Control-Allow-Origin";
constexpr std::string_view kCORSMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr std::string_view kCORSHeaders = "Origin, X-Requested-With, Content-Type, Accept, Authorization";

// The type and the CORS headers of an answer that has none yet (every
// answer of the JSON wrapper): added without looking for earlier ones.
void AddJSONHeaders(http::Response& w) {
  if (!w.headers.Empty()) {
    w.headers.Set("Content-Type", "application/json");
    SetCORSHeaders(w);
    return;
  }
  w.headers.Add("Content-Type", "application/json");
  w.headers.Add(std::string(kCORSOrigin), "*");
  w.headers.Add("Access-Control-Allow-Methods", std::string(kCORSMethods));
  w.headers.Add("Access-Control-Allow-Headers", std::string(kCORSHeaders));
}

}  // namespace

Result<std::string> EncodeBody(const JSONBody& body) {
  // An absent body and empty raw text both become null. Raw text is checked but not reformatted,
  // so {"errcode": "M_X"} keeps its space.
  if (std::holds_alternative<std::monostate>(body)) return std::string("null");
  if (const auto* raw = std::get_if<json::RawJSON>(&body)) {
    if (raw->Empty()) return std::string("null");
    if (!raw->Valid()) return NewError("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
    return raw->Text();
  }
  return json::Marshal(std::get<boost::json::value>(body));
}

Result<std::string> EncodeBody(JSONBody&& body) {
  // The text is moved out only once it is known to be non-empty and valid; the copying overload
  // deals with the rest.
  if (auto* raw = std::get_if<json::RawJSON>(&body); raw && !raw->Empty() && raw->Valid()) {
    return std::move(*raw).TakeText();
  }
  return EncodeBody(static_cast<const JSONBody&>(body));
}

boost::json::value ToJSON(const JSONResponse& res) {
  boost::json::object o;
  o["Code"] = res.Code;
  if (const auto* v = std::get_if<boost::json::value>(&res.JSON)) {
    o["JSON"] = *v;
  } else if (const auto* raw = std::get_if<json::RawJSON>(&res.JSON)) {
    auto parsed = raw->Value();
    // Raw text that does not parse is reported as a plain string, so the report still shows it.
    o["JSON"] = parsed.ok() ? *parsed : boost::json::value(raw->Text());
  } else {
    o["JSON"] = nullptr;
  }
  if (res.Headers.empty()) {
    o["Headers"] = nullptr;
  } else {
    boost::json::object h;
    for (const auto& [k, v] : res.Headers) h[k] = v;
    o["Headers"] = std::move(h);
  }
  return o;
}

boost::json::value MessageBody(std::string message) { return boost::json::object{{"message", std::move(message)}}; }

// The body has "message" and no "errcode", unlike jsonerror::InternalServerError, which answers
// 500 in the Matrix form.
JSONResponse InternalServerError() { return JSONResponse{500, MessageBody(kInternalServerError), {}}; }

http::Handler Serve(HandlerFunc f) {
  return [f = std::move(f)](http::Request& r) {
    http::Response w;
    f(w, r);
    return w;
  };
}

http::Handler MakeJSONAPI(std::shared_ptr<JSONRequestHandler> handler) {
  HandlerFunc inner = [handler](http::Response& w, http::Request& r) {
    ContextRestore scoped(r, ContextWithRequestLogger(r));
    // Answered before the handler runs, with an empty body and no Content-Type.
    if (r.method == "OPTIONS") {
      SetCORSHeaders(w);
      w.status = 200;
      return;
    }
    // Runs before any header is put in w, so if it throws, the 500 from Protect starts from an
    // empty header list.
    JSONResponse res = handler->OnIncomingRequest(r);
    w.headers.Reserve(4 + res.Headers.size());  // the type, the CORS headers and the handler's
    AddJSONHeaders(w);
    if (res.Later) {
      // The same answer, written when it comes. What it is written with is
      // copied: the request's context changes back once this returns.
      auto later = std::make_shared<http::Later<http::Response>>();
      // respond reads just the method and the context, so the copy carries those two. If respond
      // comes to read more of the request, it has to be copied here as well.
      http::Request as_now;
      as_now.method = r.method;
      as_now.ctx = r.ctx;
      res.Later->OnComplete([later, head = w, as_now = std::move(as_now)](JSONResponse answer) mutable {
        // Protect's try block may have been left by the time the answer comes, so a failure is
        // turned into a 500 here.
        try {
          respond(head, as_now, std::move(answer));
        } catch (...) {
          GetLogger(as_now.ctx).WithField("panic", DescribeCurrentException()).Error("Request panicked!");
          // The failed attempt may already have added the answer's own headers, so the list is
          // rebuilt from the defaults.
          head.headers = http::Headers();
          head.headers.Set("Content-Type", "application/json");
          SetCORSHeaders(head);
          respond(head, as_now, InternalServerError());
        }
        later->Complete(std::move(head));
      });
      // Moved only now, after the callback has taken its own shared pointer; both must refer to
      // the same object.
      w.later = std::move(later);
      return;
    }
    respond(w, r, std::move(res));
  };
  return Serve(Protect(std::move(inner)));
}

http::Handler MakeJSONAPI(JSONHandlerFunc handler) {
  return MakeJSONAPI(std::make_shared<jsonRequestHandlerWrapper>(std::move(handler)));
}

HandlerFunc Protect(HandlerFunc handler) {
  return [handler = std::move(handler)](http::Response& w, http::Request& r) {
    // The context as this layer received it: the logger slot is filled
    // further in, so a failure is logged with "context"="missing".
    Context received = r.ctx;
    try {
      handler(w, r);
    } catch (abi::__forced_unwind&) {
      // Has to stand before the catch-all, which would swallow it; glibc aborts the process when a
      // forced unwind is not rethrown.
      throw;  // thread cancellation must go on unwinding
    } catch (...) {
      std::string what = DescribeCurrentException();
      GetLogger(received).WithField("panic", what).Errorf("Request panicked!\n{}", StackTrace());
      // handler may have changed r.ctx without restoring it, so the received context is put in
      // place for what respond logs.
      ContextRestore as_received(r, received);
      // Overwrites status and body; headers already put in w stay.
      respond(w, r, InternalServerError());
    }
  };
}

Context ContextWithRequestLogger(const http::Request& req) {
  // Only has to tell requests apart in the logs: no system call per request.
  std::vector<LogField> fields;
  fields.reserve(3);
  fields.push_back({"req.id", ids::RandomID(12)});
  fields.push_back({"req.method", req.method});
  // Most paths have no escape to decode.
  auto path = req.path.find('%') == std::string::npos ? std::nullopt : http::PathUnescape(req.path);
  // path is empty when there was nothing to decode or PathUnescape gave no result, and then the
  // raw path is logged. "/rooms/%21a%3Ab" is logged as "/rooms/!a:b".
  fields.push_back({"req.path", path ? std::move(*path) : req.path});
  // Built on the process logger, so fields of a logger already in req.ctx are not carried over.
  Logger l = Log().WithFields(std::move(fields));
  if (req.method != "OPTIONS") l.Trace("Incoming request");
  return ContextWithLogger(req.ctx, std::move(l));
}

http::Request RequestWithLogging(const http::Request& req) {
  http::Request copy = req;
  copy.ctx = ContextWithRequestLogger(req);
  return copy;
}

void SetCORSHeaders(http::Response& w) {
  // An origin set earlier stays, while the two lists below are replaced.
  if (!w.headers.Has(kCORSOrigin)) w.headers.Set(std::string(kCORSOrigin), "*");
  w.headers.Set("Access-Control-Allow-Methods", std::string(kCORSMethods));
  w.headers.Set("Access-Control-Allow-Headers", std::string(kCORSHeaders));
}

namespace {
http::Handler unrecognized(int status) {
  return [status](http::Request&) {
    http::Response res;
    res.status = status;
    res.headers.Set("Content-Type", "application/json");
    SetCORSHeaders(res);
    // Built once, at the first refusal, and shared by the 404 and 405 handlers, which are the same
    // lambda type. It must therefore not depend on status.
    static const std::string body =
        boost::json::serialize(jsonerror::MatrixError{"M_UNRECOGNIZED", "Unrecognized request"}.ToJSON());
    res.body = body;
    return res;
  };
}
}  // namespace

http::Handler UnrecognizedPathHandler() { return unrecognized(404); }
http::Handler UnrecognizedMethodHandler() {
  // A browser's preflight of a route served under other methods: without a
  // 2xx it never sends the request itself.
  return [refuse = unrecognized(405)](http::Request& req) {
    if (req.method != "OPTIONS") return refuse(req);
    http::Response res;
    res.status = 200;
    SetCORSHeaders(res);
    return res;
  };
}

namespace {

void respondWith(http::Response& w, const http::Request& req, const JSONResponse& res, Result<std::string> body) {
  // The canonical form makes "content-type" replace the layer's "Content-Type" instead of standing
  // beside it.
  for (const auto& [name, value] : res.Headers) w.headers.Set(CanonicalHeaderKey(name), value);
  int code = res.Code;
  std::string text;
  if (!body.ok()) {
    GetLogger(req.ctx).WithError(body.error()).Error("Failed to marshal JSONResponse");
    // A fixed text, so this fallback needs no encoding that could fail in turn. The headers set
    // above stay.
    text = R"({"message":"Internal Server Error"})";
    code = 500;
  } else {
    text = std::move(*body);
  }
  w.status = code;
  if (req.method != "OPTIONS" && Log().Enabled(Level::Trace)) {
    GetLogger(req.ctx).WithField("code", code).Tracef("Responding ({} bytes)", text.size());
  }
  w.body = std::move(text);
}

}  // namespace

void respond(http::Response& w, const http::Request& req, const JSONResponse& res) {
  respondWith(w, req, res, EncodeBody(res.JSON));
}

void respond(http::Response& w, const http::Request& req, JSONResponse&& res) {
  // Only res.JSON is given up here; the code and the headers are still read below.
  Result<std::string> body = EncodeBody(std::move(res.JSON));
  respondWith(w, req, res, std::move(body));
}

Logger GetLogger(Context ctx) { return LoggerFromContext(ctx); }

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each '-': in "x-matrix" the x and the m are raised, the other
  // letters lowered.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // One allocated block holds the array and its strings, so a single free releases it. It is null
  // on failure, and then the bare addresses are printed.
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string line = symbols ? symbols[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x12) [0x…]": demangle the name part.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // The last test skips frames without a name, such as "app(+0x12)". In "app(_Z1fv+0x12)" open
    // is 3 and plus is 9, so the five characters "_Z1fv" are demangled and the line becomes
    // "app(f()+0x12)".
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      // A name that does not demangle, such as a plain C function's, leaves the line as it was.
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem + line.substr(plus);
      std::free(dem);
    }
    out += line;
    out.push_back('\n');
  }
  std::free(symbols);
  return out;
}

}  // namespace korvalin::util
