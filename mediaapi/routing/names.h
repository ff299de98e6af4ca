#pragma once
// File names of media: the escaped form they are stored in, the
// "Content-Disposition" a download is sent with, and the name read from a
// remote server's "Content-Disposition".

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors.h"

namespace korvalin::mediaapi::routing {

// Escapes s as one URL path segment: letters, digits and - _ . ~ $ & + : =
// @ stay, every other byte becomes "%XX" (upper-case hex).
std::string EscapePathSegment(std::string_view s);

// The "Content-Disposition" value for a stored (escaped) name: "inline;
// filename=..." for ASCII names, quoted when they hold a space or ";",
// else "inline; filename*=utf-8''..." escaped as a query component. Fails
// on a name that does not unescape.
Result<std::string> DownloadDisposition(std::string_view escapedName);

// A MIME value with parameters ("attachment; filename=cat.png"), with the
// extended and continued parameters of RFC 2231 decoded into plain ones:
// lower-case parameter names to values. Fails on anything malformed.
Result<std::map<std::string, std::string>> ParseMediaTypeParams(std::string_view v);

// The name a remote server's "Content-Disposition" gives, in the escaped
// form names are stored in; "" when it gives none.
std::string UploadNameFromDisposition(std::string_view disposition);

}  // namespace korvalin::mediaapi::routing
