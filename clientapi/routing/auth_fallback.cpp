/*
 * Serves the browser page for the reCAPTCHA auth stage. A GET fills in the page; its form posts
 * back to the same target, where the answer is validated and the stage marked complete for the
 * session. AuthFallback answers in two ways: it writes HTML or plain text into w and returns
 * nullopt, or it returns a JSON response and leaves w alone. A caller must therefore send w when
 * nothing is returned.
 */
#include <map>

#include "clientapi/httputil/httputil.h"
#include "clientapi/routing/routing.h"
#include "internal/log.h"
#include "util/jsonerror.h"

namespace korvalin::clientapi::routing {

namespace {

// Every value is written into a double-quoted attribute or into text, so
// one escaping covers both.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The input is walked once, so the ampersand of an entity just written isn't escaped again:
  // a<b&c becomes a&lt;b&amp;c.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // A NUL byte is replaced by U+FFFD, written as its three UTF-8 bytes.
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The placeholder names must match the keys AuthFallback passes. The widget calls captchaDone
// through data-callback once the user has solved it, and the form is then submitted with the
// g-recaptcha-response field the widget adds.
constexpr std::string_view recaptchaTemplate = R"(<html>
<head>
<title>Authentication</title>
<meta name='viewport' content='width=device-width, initial-scale=1,
    user-scalable=no, minimum-scale=1.0, maximum-scale=1.0'>
<script src="https://www.google.com/recaptcha/api.js"
    async defer></script>
<script>
function captchaDone() {
    document.getElementById('registrationForm').submit();
}
</script>
</head>
<body>
<form id="registrationForm" method="post" action="{{myUrl}}">
    <div>
        <p>
        Hello! We need to prevent computer programs and other automated
        things from creating accounts on this server.
        </p>
        <p>
        Please verify that you're not a robot.
        </p>
        <input type="hidden" name="session" value="{{session}}" />
        <div class="g-recaptcha"
            data-sitekey="{{siteKey}}"
            data-callback="captchaDone">
        </div>
        <noscript>
        <input type=submit value="All Done" />
        </noscript>
        </div>
    </div>
</form>
</body>
</html>
)";

// Has no placeholders. Its script signals the waiting application, through window.onAuthDone if
// that is defined, else by a message to the window that opened this one.
constexpr std::string_view successTemplate = R"(<html>
<head>
<title>Success!</title>
<meta name='viewport' content='width=device-width, initial-scale=1,
    user-scalable=no, minimum-scale=1.0, maximum-scale=1.0'>
<script>
if (window.onAuthDone) {
    window.onAuthDone();
} else if (window.opener && window.opener.postMessage) {
    window.opener.postMessage("authDone", "*");
}
</script>
</head>
<body>
    <div>
        <p>Thank you!</p>
        <p>You may now close this window and return to the application.</p>
    </div>
</body>
</html>
)";

// Fills "{{name}}" placeholders with the escaped values of data.
void serveTemplate(http::Response& w, std::string_view tpl, const std::map<std::string, std::string>& data) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = tpl.find("{{", pos);
    if (open == std::string_view::npos) break;
    // The closing braces are assumed to be there, so a template must close each placeholder it
    // opens.
    size_t close = tpl.find("}}", open);
    out.append(tpl.substr(pos, open - pos));
    std::string name(tpl.substr(open + 2, close - open - 2));
    auto it = data.find(name);
    // A name without a value is replaced by nothing. Values go straight to out and tpl alone is
    // scanned, so braces inside a value are not expanded.
    if (it != data.end()) out += EscapeHTML(it->second);
    pos = close + 2;
  }
  // Copies the text after the last placeholder, or the whole template if it has none.
  out.append(tpl.substr(pos));
  w.status = 200;
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  w.body = std::move(out);
}

void writeHTTPMessage(http::Response& w, std::string_view message, int status) {
  w.status = status;
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.body = std::string(message);
}

// Body fields ahead of query fields, first value.
std::string FormValue(const http::Request& req, std::string_view name, bool* ok) {
  *ok = true;
  std::string ct = req.headers.Get("Content-Type");
  // Compares the start of the header, so a parameter such as "; charset=utf-8" may follow.
  if (ct.rfind("application/x-www-form-urlencoded", 0) == 0) {
    std::string_view body = req.body;
    while (!body.empty()) {
      size_t amp = body.find('&');
      std::string_view pair = body.substr(0, amp);
      body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
      // Skips the gap in a body like a=1&&b=2.
      if (pair.empty()) continue;
      // Without an equals sign, substr(0, npos) takes the whole pair as the key and the value is
      // empty.
      size_t eq = pair.find('=');
      auto key = http::QueryUnescape(pair.substr(0, eq));
      auto value = http::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // A bad escape fails the form even in a field nobody asked for, provided it comes before the
      // wanted one; the first match returns at once and leaves the rest unread.
      if (!key || !value) {
        *ok = false;
        return "";
      }
      if (*key == name) return *value;
    }
  }
  return req.QueryParam(name).value_or("");
}

}  // namespace

std::optional<util::JSONResponse> AuthFallback(http::Response& w, http::Request& req, const std::string& authType,
                                               const config::ClientAPI& cfg, sessionsDict& sessions,
                                               http::Client* httpClient) {
  // The session is taken from the query for both methods. The form's hidden session field isn't
  // read here.
  std::string sessionID = req.QueryParam("session").value_or("");
  if (sessionID.empty()) {
    writeHTTPMessage(w, "Session ID not provided", 400);
    return std::nullopt;
  }
  auto serveRecaptcha = [&] {
    serveTemplate(w, recaptchaTemplate,
                  {{"myUrl", req.target}, {"session", sessionID}, {"siteKey", cfg.RecaptchaPublicKey}});
  };
  if (req.method == "GET") {
    if (authType != "m.login.recaptcha") return jsonerror::Respond(404, "M_NOT_FOUND", "Unknown auth stage type");
    if (!cfg.RecaptchaEnabled) {
      writeHTTPMessage(w, "Recaptcha login is disabled on this Homeserver", 400);
      return std::nullopt;
    }
    serveRecaptcha();
    return std::nullopt;
  }
  if (req.method == "POST") {
    if (authType != "m.login.recaptcha") return jsonerror::Respond(404, "M_NOT_FOUND", "Unknown auth stage type");
    if (!cfg.RecaptchaEnabled) {
      writeHTTPMessage(w, "Recaptcha login is disabled on this Homeserver", 400);
      return std::nullopt;
    }
    // Bounds the body before FormValue unescapes its fields.
    if (req.body.size() > httputil::kMaxJSONBodyBytes) {
      return jsonerror::Respond(413, "M_TOO_LARGE", "The request body is too large");
    }
    // Left unset because FormValue sets it to true before anything else.
    bool formOK;
    std::string response = FormValue(req, "g-recaptcha-response", &formOK);
    if (!formOK) {
      util::GetLogger(req.ctx).Error("req.ParseForm failed");
      return jsonerror::InternalServerError();
    }
    // A refusal returns here, so the session's stage stays open and the user can try again.
    if (auto bad = validateRecaptcha(cfg, response, stripIPPort(req.remote_addr), httpClient)) {
      util::GetLogger(req.ctx).WithField("code", bad->Code).Error("failed to validate the reCAPTCHA answer");
      return bad;
    }
    // Recorded before the success page is written, since that page tells the application to carry
    // on and the stage must count by then.
    sessions.AddCompletedSessionStage(sessionID, "m.login.recaptcha");
    serveTemplate(w, successTemplate, {});
    return std::nullopt;
  }
  // Reached by methods other than GET and POST, once a session ID was given.
  return jsonerror::Respond(405, "M_NOT_FOUND", "Bad method");
}

}  // namespace korvalin::clientapi::routing
