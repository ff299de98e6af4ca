#pragma once
// The JSON response layer: every JSON handler returns a JSONResponse, and
// MakeJSONAPI turns it into an HTTP handler that gives each request an ID
// and a logger, answers CORS pre-flights, writes the JSON body and turns an
// escaping failure into a 500 answer instead of a broken connection.

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "internal/context.h"
#include "internal/http/later.h"
#include "internal/http/message.h"
#include "internal/http/server.h"
#include "internal/json/json.h"
#include "internal/log.h"

namespace korvalin::util {

// The body of an answer: absent (written as null), a value, or raw JSON
// text passed through unchanged.
using JSONBody = std::variant<std::monostate, boost::json::value, json::RawJSON>;

struct JSONResponse {
  int Code = 0;
  JSONBody JSON;
  // Extra headers; a handler's value replaces one set by the layer.
  std::map<std::string, std::string> Headers;
  // An answer given later (see http::Later): the rest is ignored. Layers
  // that post-process an answer add their step to it.
  std::shared_ptr<http::Later<JSONResponse>> Later = nullptr;

  bool Is2xx() const { return Code / 100 == 2; }
};

// The JSON encoding of a body; fails for values JSON cannot carry
// (non-finite numbers) and for raw text that is not JSON.
Result<std::string> EncodeBody(const JSONBody& body);
// The same, moving raw text out of the body.
Result<std::string> EncodeBody(JSONBody&& body);
// {"Code":…,"JSON":…,"Headers":…}, for error reports.
boost::json::value ToJSON(const JSONResponse& res);

// {"message": text}
boost::json::value MessageBody(std::string message);
// 500 {"message":"Internal Server Error"}
JSONResponse InternalServerError();

class JSONRequestHandler {
 public:
  virtual ~JSONRequestHandler() = default;
  virtual JSONResponse OnIncomingRequest(http::Request& req) = 0;
};

using JSONHandlerFunc = std::function<JSONResponse(http::Request&)>;

// Makes a plain function a JSONRequestHandler.
class jsonRequestHandlerWrapper : public JSONRequestHandler {
 public:
  explicit jsonRequestHandlerWrapper(JSONHandlerFunc f) : function(std::move(f)) {}
  JSONResponse OnIncomingRequest(http::Request& req) override { return function(req); }
  JSONHandlerFunc function;
};

// A handler that writes its answer into w (the response writer).
using HandlerFunc = std::function<void(http::Response& w, http::Request& r)>;
// Serves a writer-style handler as an http::Handler.
http::Handler Serve(HandlerFunc f);

http::Handler MakeJSONAPI(std::shared_ptr<JSONRequestHandler> handler);
http::Handler MakeJSONAPI(JSONHandlerFunc handler);

// Catches any failure escaping handler: logs it with a stack trace and
// answers 500 {"message":"Internal Server Error"}.
HandlerFunc Protect(HandlerFunc handler);

// A copy of req whose context carries a fresh request logger with
// "req.method", "req.path" and "req.id".
http::Request RequestWithLogging(const http::Request& req);
// The context RequestWithLogging gives the copy; logs "Incoming request"
// at trace level unless the method is OPTIONS.
Context ContextWithRequestLogger(const http::Request& req);

void SetCORSHeaders(http::Response& w);

// What a router a client or another server reaches answers for a path that
// no route serves: 404 {"errcode":"M_UNRECOGNIZED","error":"Unrecognized
// request"}, with the CORS headers.
http::Handler UnrecognizedPathHandler();
// The same body with 405, for a path served only under other methods (the
// router adds the Allow header); OPTIONS there is a CORS preflight,
// answered 200 with the CORS headers.
http::Handler UnrecognizedMethodHandler();

void respond(http::Response& w, const http::Request& req, const JSONResponse& res);
// The same, moving the answer's raw text into the body.
void respond(http::Response& w, const http::Request& req, JSONResponse&& res);

// The context's request logger, or the process logger with
// "context"="missing".
Logger GetLogger(Context ctx);

// "content-type" -> "Content-Type"; names with characters outside a token
// are left as they are.
std::string CanonicalHeaderKey(std::string_view name);

// A trace of the calling thread's stack, one frame a line.
std::string StackTrace();

}  // namespace korvalin::util
