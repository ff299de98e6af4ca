/*
 * Drives the media routes through a real test server, with a fake origin standing for other
 * servers and a database whose calls can be made to fail. Tests look at the answer, the stored
 * record, the files under the base path and the requests the origin received, so that a right
 * answer with a wrong side effect still fails. Races are made repeatable with gates that hold the
 * origin's answer and with captured log lines that show how far a request or background task has
 * come. Each MediaServer starts with its own state, which lets a table of cases use a new one per
 * case.
 */
#include "mediaapi/routing/routing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "mediaapi/fileutils/fileutils.h"
#include "mediaapi/routing/internal.h"
#include "mediaapi/routing/media_fixture_test.h"
#include "mediaapi/routing/names.h"
#include "mediaapi/thumbnailer/images_fixture_test.h"

namespace korvalin::mediaapi::routing {
namespace {

namespace fs = std::filesystem;
using testing::CannedOrigin;
using testing::Gate;
using testing::MediaServer;
using thumbnailer::testing::Format;

// The content hash of "bytes", URL-safe base64.
const std::string kBytesHash = "J3CJ2RwL308uaGK6fkoHYFEZQx9dE_cm3TUrBvGyBqk";

// Compared as a whole string, so any change to the policy the routes send must be made here too.
constexpr const char* kCSP =
    "default-src 'none'; script-src 'none'; plugin-types application/pdf; style-src 'unsafe-inline'; "
    "object-src 'self';";

// Parses the body as JSON and throws when it is no JSON object or lacks the field, so a wrong kind
// of answer fails the test at this point.
std::string Errcode(const http::Response& r) {
  auto v = boost::json::parse(r.body);
  return std::string(v.at("errcode").as_string());
}
std::string ErrorText(const http::Response& r) {
  auto v = boost::json::parse(r.body);
  return std::string(v.at("error").as_string());
}
// Puts the ID and origin into the path as given, without escaping, so that tests can send forms
// such as "a%2Fb" or "ab%zzc".
std::string Download(const std::string& id, const std::string& origin = testing::kServerName) {
  return "/_matrix/media/r0/download/" + origin + "/" + id;
}
std::string Thumbnail(const std::string& id, const std::string& query,
                      const std::string& origin = testing::kServerName) {
  return "/_matrix/media/r0/thumbnail/" + origin + "/" + id + "?" + query;
}
// Counts regular files at any depth, temporary files and thumbnails included. Adding the bool
// counts 1 for a file and 0 for a directory; a base path not yet created counts as 0.
size_t FilesUnder(const std::string& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}
// A directory never created is as good as an empty one: both mean that no upload left a temporary
// file behind.
bool TmpIsEmpty(const MediaServer& m) {
  std::string tmp = m.cfg.AbsBasePath + "/tmp";
  return !fs::exists(tmp) || fs::is_empty(tmp);
}

TEST(MediaRoutesTest, RoutesPrefixesAndCounters) {
  MediaServer m;
  // Upload under both prefixes; OPTIONS needs no token; no token is refused.
  std::string id = m.Upload("one");
  http::Response v1 =
      m.Do("POST", "/_matrix/media/v1/upload", "two", {{"Authorization", std::string("Bearer ") + testing::kToken}});
  EXPECT_EQ(v1.status, 200) << v1.body;
  http::Response options = m.Do("OPTIONS", "/_matrix/media/r0/upload");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.headers.Get("Access-Control-Allow-Origin"), "*");
  // The same request as the preflight but with POST: without a token it must stop at the
  // authentication wrapper.
  http::Response anonymous = m.Do("POST", "/_matrix/media/r0/upload", "x");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(Errcode(anonymous), "M_MISSING_TOKEN");

  // Downloads with and without a name, under both prefixes; one counter.
  for (const std::string& path :
       {Download(id), Download(id) + "/name.txt", "/_matrix/media/v1/download/local.example/" + id,
        "/_matrix/media/v1/download/local.example/" + id + "/name.txt"}) {
    http::Response r = m.Do("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "one") << path;
  }
  // OPTIONS is the CORS preflight: what may be asked, no file, not counted.
  for (const std::string& path : {Download(id), Download(id) + "/name.txt", Thumbnail(id, "width=8&height=8")}) {
    http::Response opt = m.Do("OPTIONS", path);
    EXPECT_EQ(opt.status, 200) << path;
    EXPECT_EQ(opt.body, "") << path;
    EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(opt.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS") << path;
    EXPECT_NE(opt.headers.Get("Access-Control-Allow-Headers").find("Authorization"), std::string::npos) << path;
    // The content policy belongs to answers that carry a file; its absence shows that the
    // preflight ended before Download.
    EXPECT_FALSE(opt.headers.Has("Content-Security-Policy")) << path;
  }
  EXPECT_EQ(m.Do("GET", Download("nope")).status, 404);
  // Four GETs succeeded, across both prefixes and with or without a name. The OPTIONS requests
  // went through the same handlers, so a higher count would mean that preflights are counted.
  EXPECT_EQ(m.Count("download", 200), 4);
  EXPECT_EQ(m.Count("download", 404), 1);
  EXPECT_EQ(m.Count("thumbnail", 200), 0);

  // No thumbnail route under v1; r0 counts apart.
  http::Response noRoute = m.Do("GET", "/_matrix/media/v1/thumbnail/local.example/" + id + "?width=1&height=1");
  EXPECT_EQ(noRoute.status, 404);
  // The router answers for an unknown route, so the thumbnail handler never runs and its counter
  // stays at 0 although the status is 404.
  EXPECT_EQ(m.Count("thumbnail", 404), 0);
  EXPECT_EQ(m.Do("GET", Thumbnail(id, "width=8&height=8")).status, 200);
  EXPECT_EQ(m.Count("thumbnail", 200), 1);
  EXPECT_EQ(m.Count("download", 200), 4);
}

TEST(MediaUploadTest, SizesNamesAndTypes) {
  // A small maximum lets a body of 100 bytes sit exactly on the limit; 101 is tested in
  // OverTheMaximum.
  MediaServer m([](config::MediaAPI& c) { c.MaxFileSizeBytes = 100; });
  // Exactly the maximum, and nothing at all.
  std::string full = m.Upload(std::string(100, 'a'));
  ASSERT_FALSE(full.empty());
  // Fixes the form of a media ID: 64 lower-case hex digits, which also satisfies the character
  // rule for IDs in download paths.
  EXPECT_EQ(full.size(), 64u);
  EXPECT_EQ(full.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string empty = m.Upload("");
  ASSERT_FALSE(empty.empty());
  // An empty body is valid media with a record of size 0, not a failed upload.
  EXPECT_EQ(m.Record(empty)->FileSizeBytes.value, 0);
  EXPECT_EQ(m.Do("GET", Download(empty)).body, "");

  // Names are stored escaped; a leading "~" is refused.
  struct Case {
    std::string query;
    int status;
    std::string stored;
  } names[] = {
      {"?filename=my%20file.png", 200, "my%20file.png"},
      {"?filename=a~b", 200, "a~b"},
      {"?filename=caf%C3%A9%3B%2F.png", 200, "caf%C3%A9%3B%2F.png"},
      {"?filename=%7Ex", 400, ""},
      {"", 200, ""},
  };
  for (const auto& c : names) {
    // The query "%7Ex" is refused, so the rule looks at the decoded name "~x"; "a~b" passes
    // because the tilde is not in front.
    http::Response r = m.Do("POST", "/_matrix/media/r0/upload" + c.query, "named",
                            {{"Authorization", std::string("Bearer ") + testing::kToken}});
    ASSERT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorText(r), "File name must not begin with '~'.");
      continue;
    }
    std::string id = std::string(boost::json::parse(r.body).at("content_uri").as_string())
                         .substr(std::string("mxc://local.example/").size());
    auto rec = m.Record(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->UploadName.value, c.stored) << c.query;
    EXPECT_EQ(rec->ContentType.value, "");  // none sent, none stored
    EXPECT_EQ(rec->UserID.value, "@alice:local.example");
    EXPECT_EQ(rec->Origin, "local.example");
  }
  EXPECT_TRUE(TmpIsEmpty(m));
}

TEST(MediaUploadTest, OverTheMaximum) {
  MediaServer m([](config::MediaAPI& c) { c.MaxFileSizeBytes = 100; });
  const std::string kTooLarge = "HTTP Content-Length is greater than the maximum allowed upload size (100).";
  {
    // A declared length of max + 1: refused with none of the body sent.
    http::testing::RawConn c(m.server->address());
    // Only the headers are sent. If the server waited for the body before comparing the length,
    // ReadResponse would get no 413.
    c.Send(std::string("POST /_matrix/media/r0/upload HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer ") +
           testing::kToken + "\r\nContent-Length: 101\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413 ")) << r;
    EXPECT_NE(r.find(kTooLarge), std::string::npos) << r;
  }
  {
    // A body without a declared length that runs past the maximum is read
    // only so far, refused, and leaves nothing behind.
    http::testing::RawConn c(m.server->address());
    // The chunk size 65 is hexadecimal for 101, one byte past the maximum. The closing zero chunk
    // is never sent, so the refusal has to come without the end of the body.
    c.Send(std::string("POST /_matrix/media/r0/upload HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer ") +
           testing::kToken + "\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'b') + "\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413 ")) << r;
    EXPECT_NE(r.find(kTooLarge), std::string::npos) << r;
  }
  EXPECT_TRUE(TmpIsEmpty(m));
  EXPECT_EQ(FilesUnder(m.cfg.AbsBasePath), 0u);
  // The record must not even be attempted: a stored record without a file would make later
  // downloads fail.
  EXPECT_EQ(m.db->storeMediaCalls.load(), 0);
}

TEST(MediaUploadTest, SameContentTwiceIsOneFile) {
  MediaServer m;
  // The two uploads share their bytes but differ in name and type, so anything taken from the
  // wrong record shows up.
  std::string a = m.Upload("same bytes", "?filename=a.png", {{"Content-Type", "image/png"}});
  std::string b = m.Upload("same bytes", "?filename=b.txt", {{"Content-Type", "text/plain"}});
  // Each upload gets its own ID and record, while the content is kept once under its hash. The
  // second record therefore must not inherit the name or type of the first.
  ASSERT_NE(a, b);
  auto ra = m.Record(a), rb = m.Record(b);
  EXPECT_EQ(ra->Base64Hash.value, rb->Base64Hash.value);
  EXPECT_EQ(ra->UploadName.value, "a.png");
  EXPECT_EQ(rb->UploadName.value, "b.txt");
  EXPECT_EQ(rb->ContentType.value, "text/plain");
  EXPECT_EQ(FilesUnder(m.cfg.AbsBasePath), 1u);
  EXPECT_EQ(m.Do("GET", Download(b)).headers.Get("Content-Type"), "text/plain");
}

TEST(MediaUploadTest, StoreFailures) {
  const std::string auth = std::string("Bearer ") + testing::kToken;
  // What the disk or the store cannot keep is the server's failure; a body
  // that cannot be read is the client's.
  struct Case {
    const char* name;
    // Applied to a fresh server just before the upload, so that the damage of one case cannot
    // reach the next.
    std::function<void(MediaServer&)> breakIt;
    int status;
  } cases[] = {
      {"the record cannot be stored",
       [](MediaServer& m) { m.db->beforeStoreMediaMetadata = [] { return NewError("disk I/O error"); }; }, 500},
      // A file where the content's directory goes (root may write anywhere).
      {"the file cannot be moved in",
       [](MediaServer& m) { korvalin::testing::WriteFile(m.cfg.AbsBasePath + "/" + kBytesHash.substr(0, 1), "x"); },
       500},
      {"no temporary file", [](MediaServer& m) { korvalin::testing::WriteFile(m.cfg.AbsBasePath + "/tmp", "x"); }, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaServer m;
    // Creates the base directory first, because two of the cases put a plain file directly into it
    // where the server needs a directory.
    fs::create_directories(m.cfg.AbsBasePath);
    c.breakIt(m);
    http::Response r = m.Do("POST", "/_matrix/media/r0/upload", "bytes", {{"Authorization", auth}});
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Errcode(r), "M_UNKNOWN");
    EXPECT_EQ(ErrorText(r), "Failed to upload");
    // In the last case "tmp" is itself the file written by breakIt, so it is neither empty nor a
    // directory; the second half of the condition accepts that.
    EXPECT_TRUE(TmpIsEmpty(m) || !fs::is_directory(m.cfg.AbsBasePath + "/tmp"));
  }
  {
    // A chunked body that breaks off mid-way.
    MediaServer m;
    http::testing::RawConn c(m.server->address());
    // "zz" is no hexadecimal chunk size, so reading the body fails after the headers were
    // accepted. That has to give 400, not the 500 of the cases above.
    c.Send("POST /_matrix/media/r0/upload HTTP/1.1\r\nHost: h\r\nAuthorization: " + auth +
           "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    std::string r = c.ReadResponse();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 ")) << r;
    EXPECT_NE(r.find("Failed to upload"), std::string::npos) << r;
    EXPECT_TRUE(TmpIsEmpty(m));
  }

  MediaServer m;
  // The file moved in before the record failed stays, since a concurrent
  // upload of the same bytes may own it.
  m.db->beforeStoreMediaMetadata = [] { return NewError("disk I/O error"); };
  http::Response r = m.Do("POST", "/_matrix/media/r0/upload", "bytes", {{"Authorization", auth}});
  EXPECT_EQ(r.status, 500);
  // The count is 1 although the upload failed: the content was moved in first and is not taken
  // back.
  EXPECT_EQ(FilesUnder(m.cfg.AbsBasePath), 1u);
  // Lifts the first failure, so that the next 500 can only come from the lookup by hash.
  m.db->beforeStoreMediaMetadata = nullptr;
  // The lookup by hash fails: 500, nothing left behind.
  m.db->beforeGetMediaMetadataByHash = [] { return NewError("connection refused"); };
  // Uses new content on purpose: had a file been moved in before the lookup, the count below would
  // rise to 2.
  r = m.Do("POST", "/_matrix/media/r0/upload", "other bytes", {{"Authorization", auth}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorText(r), "Internal Server Error");
  // The text of a database error is for the log; the client gets only the general message.
  EXPECT_EQ(r.body.find("connection refused"), std::string::npos);
  EXPECT_TRUE(TmpIsEmpty(m));
  EXPECT_EQ(FilesUnder(m.cfg.AbsBasePath), 1u);
}

TEST(MediaDownloadTest, FileAnswersAndTheirNames) {
  MediaServer m;
  // Uploaded as HTML with a script: the type is sent back unchanged, and the policy and nosniff
  // headers are what limits it in a browser.
  std::string plain = m.Upload("<html><script>alert(1)</script></html>", "", {{"Content-Type", "text/html"}});
  http::Response r = m.Do("GET", Download(plain));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html");
  // The length of the markup above, in bytes; it has to change with the text.
  EXPECT_EQ(r.headers.Get("Content-Length"), "38");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), kCSP);
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  // An upload without a name gets no header at all, rather than one with an empty name.
  EXPECT_FALSE(r.headers.Has("Content-Disposition"));

  struct Case {
    std::string filename;  // the upload's query value, escaped
    std::string downloadName;
    std::string disposition;  // "" for none
  } cases[] = {
      {"my%20file.png", "", "inline; filename=\"my file.png\""},
      {"report.pdf", "", "inline; filename=report.pdf"},
      {"say%22hi%22.txt", "", "inline; filename=say\\\"hi\\\".txt"},
      {"a%3Bb", "", "inline; filename=\"a;b\""},
      {"caf%C3%A9%20x", "", "inline; filename*=utf-8''caf%C3%A9+x"},
      {"stored.png", "other.png", "inline; filename=other.png"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string id = m.Upload("named", c.filename.empty() ? "" : "?filename=" + c.filename);
    // A name in the path replaces the stored one for this answer: "stored.png" asked for as
    // "other.png" is sent as "other.png".
    http::Response d = m.Do("GET", Download(id) + (c.downloadName.empty() ? "" : "/" + c.downloadName));
    EXPECT_EQ(d.status, 200) << c.filename;
    EXPECT_EQ(d.headers.Get("Content-Disposition"), c.disposition) << c.filename;
    // Get returns "" both for a missing header and for an empty one, so presence is checked as
    // well.
    EXPECT_EQ(d.headers.Has("Content-Disposition"), !c.disposition.empty()) << c.filename;
  }
}

TEST(MediaDownloadTest, RefusalsAndFailures) {
  MediaServer m;
  std::string id = m.Upload("content");
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {Download("abc.png"), 404, "mediaId must be a non-empty string using only characters in A-Za-z0-9_=-"},
      {Download("ab%zzc"), 404, "mediaId must be a non-empty string using only characters in A-Za-z0-9_=-"},
      {Download("a%2Fb"), 404, "mediaId must be a non-empty string using only characters in A-Za-z0-9_=-"},
      {Download("abc", "x%2F..%2Fy"), 404, "serverName must be a valid server name"},
      {Download("abc", "evil.example%3Fa=b"), 404, "serverName must be a valid server name"},
      {Download("neverUploaded"), 404, "File not found"},
      {Thumbnail(id, "width=0&height=5"), 400, "width and height must be greater than 0"},
      {Thumbnail(id, "width=abc&height=5"), 400, "width and height must be greater than 0"},
      {Thumbnail(id, "width=5"), 400, "width and height must be greater than 0"},
      {Thumbnail(id, "width=5&height=5&method=fit"), 400, "method must be one of crop or scale"},
  };
  // For "ab%zzc" the path does not decode, the variables are dropped, and the answer is the one
  // for an empty media ID. "a%2Fb" does decode, and then fails on the slash.
  for (const auto& c : cases) {
    http::Response r = m.Do("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.path;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(ErrorText(r), c.error) << c.path;
    // In this table 404 goes with M_NOT_FOUND and 400 with M_UNKNOWN. Bad IDs and server names are
    // 404, bad thumbnail sizes and methods 400.
    EXPECT_EQ(Errcode(r), c.status == 404 ? "M_NOT_FOUND" : "M_UNKNOWN") << c.path;
  }
  // Neither a valid nor an invalid server name of another server was asked
  // of anyone for a never-uploaded local ID or a refused name.
  EXPECT_TRUE(m.origin.Targets().empty());
  // The method is accepted in either case, and an empty one counts as not given. No size is needed
  // for these to succeed, since the file itself can be served.
  for (const char* method : {"CROP", "crop", "scale", ""}) {
    http::Response r = m.Do("GET", Thumbnail(id, std::string("width=5&height=5&method=") + method));
    EXPECT_EQ(r.status, 200) << method;
  }
  // A file whose size on disk differs from its record.
  const std::string path = *fileutils::GetPathFromBase64Hash(m.Record(id)->Base64Hash, types::Path(m.cfg.AbsBasePath));
  // Replaces the 7 bytes of "content" with 14 behind the server's back, while the record still
  // says 7.
  korvalin::testing::WriteFile(path, "longer content");
  http::Response r = m.Do("GET", Download(id));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorText(r), "Failed to download: file size in database and on-disk differ");
  // A store failure reaches the client named, never as a 500.
  m.db->beforeGetMediaMetadata = [] { return NewError("database is locked"); };
  r = m.Do("GET", Download(id));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorText(r), "Failed to download: db.GetMediaMetadata: database is locked");
}

TEST(MediaDownloadTest, AllowRemoteFalse) {
  MediaServer m;
  std::string local = m.Upload("here");
  // Another server's media, even when a copy is stored here: a bare 404.
  types::MediaMetadata copy = *m.Record(local);
  copy.Origin = "remote.example";
  // The call returns an Error, which is false on success. The copy keeps the hash, so it names the
  // same file on disk under another origin.
  ASSERT_FALSE(m.db->StoreMediaMetadata(Context::Background(), copy));
  for (const char* value : {"false", "FALSE", "False"}) {
    http::Response r = m.Do("GET", Download(local, "remote.example") + "?allow_remote=" + value);
    EXPECT_EQ(r.status, 404) << value;
    // The media would be found if looked up, so the empty body shows that the request was turned
    // away before Download.
    EXPECT_EQ(r.body, "") << value;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // Other values, and the own server's media, are served.
  EXPECT_EQ(m.Do("GET", Download(local, "remote.example") + "?allow_remote=0").body, "here");
  EXPECT_EQ(m.Do("GET", Download(local) + "?allow_remote=false").body, "here");
  EXPECT_TRUE(m.origin.Targets().empty());
}

// The served thumbnail's pixel size, through a file.
std::pair<int, int> Pixels(const MediaServer& m, const std::string& bytes) {
  // Each call overwrites the same file, so it suits one image at a time.
  std::string path = m.dir.File("served");
  korvalin::testing::WriteFile(path, bytes);
  return thumbnailer::testing::ImageSize(path);
}

TEST(MediaThumbnailTest, ConfiguredSizes) {
  MediaServer m([](config::MediaAPI& c) { c.ThumbnailSizes = {{96, 96, "scale"}, {96, 96, "crop"}}; });
  // Set up before the uploads, because the background tasks may log as soon as an upload is
  // answered.
  LogCapture logs;
  std::string id = m.Upload(thumbnailer::testing::EncodeImage(Format::kPNG, 1000, 500));
  // A scale request is served the 96x48 image made for 96x96, beside the
  // file; crop is exactly 96x96.
  http::Response scaled = m.Do("GET", Thumbnail(id, "width=96&height=96&method=scale"));
  ASSERT_EQ(scaled.status, 200);
  EXPECT_EQ(scaled.headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(scaled.headers.Get("Content-Security-Policy"), kCSP);
  EXPECT_EQ(scaled.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(scaled.headers.Has("Content-Disposition"));
  // An image of 1000x500 scaled to fit 96x96 shrinks by 1000/96 on both sides, which gives 96x48.
  // The file is still named after the configured box, not after the pixels.
  EXPECT_EQ(Pixels(m, scaled.body), (std::pair<int, int>{96, 48}));
  const std::string file = *fileutils::GetPathFromBase64Hash(m.Record(id)->Base64Hash, types::Path(m.cfg.AbsBasePath));
  EXPECT_TRUE(fs::exists(fs::path(file).parent_path() / "thumbnail-96x96-scale"));
  // Looks up by the configured 96x96 as well, so row and file name follow the same rule.
  auto row = m.db->GetThumbnail(Context::Background(), types::MediaID(id), "local.example", 96, 96, "scale");
  ASSERT_TRUE(row.ok());
  // The length must be that of the thumbnail's own record, not that of the uploaded image.
  EXPECT_EQ(scaled.headers.Get("Content-Length"), std::to_string(row->MediaMetadata->FileSizeBytes.value));
  http::Response cropped = m.Do("GET", Thumbnail(id, "width=96&height=96&method=crop"));
  EXPECT_EQ(Pixels(m, cropped.body), (std::pair<int, int>{96, 96}));

  // A file that is no image still uploads; its thumbnails fail in the
  // background, and so does a request whose best fit is a configured size.
  std::string text = m.Upload("not an image", "?filename=notes.txt", {{"Content-Type", "text/plain"}});
  ASSERT_FALSE(text.empty());
  while (!logs.Contains(Level::Error, "Failed to read src file")) std::this_thread::yield();
  // The loop above waits for the background attempt to fail first. Otherwise this request could
  // meet it half-way, and the answer would depend on timing.
  http::Response failed = m.Do("GET", Thumbnail(text, "width=96&height=96"));
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(ErrorText(failed), "Failed to download: thumbnailer.GenerateThumbnail: image: unknown format");
}

TEST(MediaThumbnailTest, WithoutAFitTheFileItself) {
  MediaServer m;
  std::string text =
      m.Upload("<svg><script>alert(1)</script></svg>", "?filename=x.svg", {{"Content-Type", "image/svg+xml"}});
  http::Response whole = m.Do("GET", Thumbnail(text, "width=96&height=96"));
  // With no configured size and no dynamic thumbnails nothing is generated, so even content that
  // is no image gets 200 with its own type and length.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "<svg><script>alert(1)</script></svg>");
  EXPECT_EQ(whole.headers.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(whole.headers.Get("Content-Length"), "36");
  EXPECT_EQ(whole.headers.Get("Content-Security-Policy"), kCSP);
  EXPECT_EQ(whole.headers.Get("X-Content-Type-Options"), "nosniff");
  // The upload had the name "x.svg", yet the thumbnail route does not send it; on the download
  // route the same record would give a header.
  EXPECT_FALSE(whole.headers.Has("Content-Disposition"));
}

TEST(MediaThumbnailTest, ChoiceWithAndWithoutDynamicThumbnails) {
  const std::string image = thumbnailer::testing::EncodeImage(Format::kJPEG, 400, 300);
  struct Case {
    const char* name;
    bool dynamic;
    int generators;
    std::vector<config::ThumbnailSize> sizes;
    std::string query;
    // The pair {-1, -1} cannot be an image size, so it can stand for the unchanged upload.
    std::pair<int, int> served;  // {-1,-1}: the full file
  } cases[] = {
      {"nothing configured: the file", false, 10, {}, "width=32&height=32", {-1, -1}},
      {"a configured size made on request", false, 10, {{64, 64, "scale"}}, "width=60&height=60", {64, 48}},
      {"no generators: the file", false, 0, {{64, 64, "scale"}}, "width=60&height=60", {-1, -1}},
      {"dynamic: exactly what was asked", true, 10, {}, "width=50&height=50&method=crop", {50, 50}},
      {"dynamic without generators: the file", true, 0, {}, "width=50&height=50&method=crop", {-1, -1}},
      {"dynamic past the cap: the file", true, 10, {}, "width=5000&height=50", {-1, -1}},
      {"scale never takes a crop size", false, 10, {{64, 64, "crop"}}, "width=60&height=60&method=scale", {-1, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaServer m([&](config::MediaAPI& cfg) {
      cfg.DynamicThumbnails = c.dynamic;
      cfg.MaxThumbnailGenerators = c.generators;
      // The cap is above the 50x50 case and below the width of 5000, so one value serves both
      // dynamic outcomes.
      cfg.MaxDynamicThumbnailSize = 1000;
    });
    std::string id = m.Upload(image, "", {{"Content-Type", "image/jpeg"}});
    // Sizes configured only after the upload, so none is made in advance.
    for (const auto& s : c.sizes) m.state->ThumbnailSizes.push_back({s.Width, s.Height, s.ResizeMethod});
    http::Response r = m.Do("GET", Thumbnail(id, c.query));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), kCSP);
    // The full file is compared byte for byte, which also rules out an image encoded again at its
    // original size.
    if (c.served.first < 0) {
      EXPECT_EQ(r.body, image);
    } else {
      // For the request of 60x60 the configured 64x64 is chosen, and the 400x300 image scaled into
      // it becomes 64x48. With crop the result is exactly the 50x50 asked for.
      EXPECT_EQ(Pixels(m, r.body), c.served);
    }
  }
}

TEST(MediaThumbnailTest, StoredThumbnailWhenNoneCanBeMade) {
  // With dynamic thumbnails, a request that cannot be made now gets the
  // best stored one; without, a configured size that fits better but is
  // not made yet gives the full file, stored ones notwithstanding.
  const std::string image = thumbnailer::testing::EncodeImage(Format::kPNG, 400, 400);
  for (bool dynamic : {true, false}) {
    SCOPED_TRACE(dynamic ? "dynamic" : "configured");
    MediaServer m([&](config::MediaAPI& cfg) {
      cfg.DynamicThumbnails = dynamic;
      // One small size, made in advance on upload, is the only stored thumbnail the request can
      // fall back to.
      cfg.ThumbnailSizes = {{32, 32, "crop"}};
    });
    LogCapture logs;
    std::string id = m.Upload(image);
    // Waits until the background task has written the row. If the generators were set to 0 before
    // that, the stored thumbnail might never come to exist.
    while (!m.db->GetThumbnail(Context::Background(), types::MediaID(id), "local.example", 32, 32, "crop").ok()) {
      std::this_thread::yield();
    }
    m.state->Generator.MaxThumbnailGenerators = 0;
    // Adds a size that matches the request exactly but that no generator is free to make.
    m.state->ThumbnailSizes.push_back({100, 100, "crop"});
    http::Response r = m.Do("GET", Thumbnail(id, "width=100&height=100&method=crop"));
    ASSERT_EQ(r.status, 200);
    // Both runs send the same request against the same stored 32x32 crop; only the dynamic setting
    // decides between that thumbnail and the full file.
    if (dynamic) {
      EXPECT_EQ(Pixels(m, r.body), (std::pair<int, int>{32, 32}));
    } else {
      EXPECT_EQ(r.body, image);
    }
  }
}

// The fake origin's media path for an ID.
std::string OriginPath(const std::string& id) {
  // The query forbids the origin to fetch from a third server in turn. Comparing the whole target
  // checks that as well as the path.
  return "/_matrix/media/v1/download/remote.example/" + id + "?allow_remote=false";
}

TEST(MediaRemoteTest, ConcurrentRequestsMakeOneFetch) {
  MediaServer m;
  // Keeps the origin from answering until the other requests are known to be waiting.
  Gate release;
  m.origin.Respond([&](const std::string&) {
    release.Wait();
    return CannedOrigin::OK("remote bytes", "Content-Type: image/gif\r\n");
  });
  LogCapture logs;
  constexpr int kRequests = 10;
  std::vector<http::Response> got(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { got[i] = m.Do("GET", Download("abcdef", "remote.example")); });
  }
  // Counts the line GetRemoteFile logs just before a waiter sleeps. The text must stay equal to
  // the one there, or the loop below never ends.
  auto waiting = [&] {
    int n = 0;
    for (const auto& e : logs.Entries()) n += e.message == "Waiting for another request to fetch the remote file.";
    return n;
  };
  while (waiting() < kRequests - 1) std::this_thread::yield();
  // Opened only with 9 waiters in place. A request arriving after the fetch would find the stored
  // record and prove nothing about sharing.
  release.Open();
  for (auto& t : threads) t.join();
  for (const auto& r : got) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "remote bytes");
    EXPECT_EQ(r.headers.Get("Content-Type"), "image/gif");
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), kCSP);
  }
  // Ten answers and one request at the origin: this is the property under test.
  ASSERT_EQ(m.origin.Targets(), std::vector<std::string>{OriginPath("abcdef")});
  auto rec = m.Record("abcdef", "remote.example");
  ASSERT_TRUE(rec);
  // Media of another server has no local uploader, so the user stays empty.
  EXPECT_EQ(rec->UserID.value, "");
  EXPECT_EQ(rec->FileSizeBytes.value, 12);
  // Served from disk from now on.
  EXPECT_EQ(m.Do("GET", Download("abcdef", "remote.example")).body, "remote bytes");
  // No thumbnail size is configured, so this route too serves the whole file from the stored copy.
  EXPECT_EQ(m.Do("GET", Thumbnail("abcdef", "width=5&height=5", "remote.example")).body, "remote bytes");
  EXPECT_EQ(m.origin.Targets().size(), 1u);
  // A leftover entry would make the next request for the key wait on a fetch that is already over.
  EXPECT_TRUE(m.state->ActiveRemoteRequests.MXCToResult.empty());
}

TEST(MediaRemoteTest, DifferentMediaAreFetchedInParallel) {
  MediaServer m;
  Gate release;
  m.origin.Respond([&](const std::string& target) {
    release.Wait();
    // The "?" belongs to the pattern because the query follows the ID directly in the target.
    return CannedOrigin::OK(target.find("/one?") != std::string::npos ? "first" : "second");
  });
  http::Response one, two;
  std::thread a([&] { one = m.Do("GET", Download("one", "remote.example")); });
  std::thread b([&] { two = m.Do("GET", Download("two", "remote.example")); });
  // Both reach the origin while neither has an answer.
  while (m.origin.Targets().size() < 2) std::this_thread::yield();
  // Getting here shows that one fetch does not hold up another: with a lock kept during the
  // transfer, the second request would not reach the origin and the loop above would not end.
  release.Open();
  a.join();
  b.join();
  EXPECT_EQ(one.body, "first");
  EXPECT_EQ(two.body, "second");
}

// Each failure is seen by one fetching request and two waiters, which must all get the same text.
// Afterwards neither record nor file may remain.
TEST(MediaRemoteTest, FailuresReachEveryWaiterAndStoreNothing) {
  const std::string kPrefix = "Failed to download: r.fetchRemoteFileAndStoreMetadata: ";
  const std::string kCouldNot = "file with media ID \"abc\" could not be downloaded from \"remote.example\"";
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
    // The default is 10 MiB; the two size cases lower it to 10, so that a body of 11 bytes is just
    // too long.
    int64_t max = 10485760;
  } cases[] = {
      {"an error status", CannedOrigin::Status(500), kPrefix + kCouldNot},
      {"not found", CannedOrigin::Status(404),
       kPrefix + "file with media ID \"abc\" was not found on \"remote.example\""},
      {"a declared length over the maximum", CannedOrigin::OK(std::string(11, 'x')),
       kPrefix + "remote file size (11 bytes) exceeds locally configured max media size (10 bytes)", 10},
      {"a body past the maximum, undeclared", CannedOrigin::OK(std::string(11, 'x'), "", false),
       kPrefix + "remote file size exceeds locally configured max media size (10 bytes)", 10},
      {"a body shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
       kPrefix + "file could not be downloaded from remote server"},
      {"a malformed length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx", kPrefix + kCouldNot},
  };
  // The case with the length "1x" expects the general download message, so the answer is refused
  // by the client before FetchRemoteFile parses the header itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaServer m([&](config::MediaAPI& cfg) { cfg.MaxFileSizeBytes = c.max; });
    Gate release;
    m.origin.Respond([&](const std::string&) {
      release.Wait();
      return c.answer;
    });
    LogCapture logs;
    std::vector<http::Response> got(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = m.Do("GET", Download("abc", "remote.example")); });
    }
    auto waiting = [&] {
      int n = 0;
      for (const auto& e : logs.Entries()) n += e.message == "Waiting for another request to fetch the remote file.";
      return n;
    };
    while (waiting() < 2) std::this_thread::yield();
    // Two waiters are asleep by now, and the third request is held at the origin.
    release.Open();
    for (auto& t : threads) t.join();
    for (const auto& r : got) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(Errcode(r), "M_NOT_FOUND");
      // The prefix shows the way through GetRemoteFile. The waiters carry it as well, because
      // publish hands them the finished error.
      EXPECT_EQ(ErrorText(r), c.error);
    }
    EXPECT_FALSE(m.Record("abc", "remote.example"));
    EXPECT_EQ(FilesUnder(m.cfg.AbsBasePath), 0u);
    // The next request asks the origin again.
    m.origin.Respond([](const std::string&) { return CannedOrigin::OK("now"); });
    // Proves that the failure is not kept: the entry is gone, no record was stored, and a good
    // answer is now fetched and served.
    EXPECT_EQ(m.Do("GET", Download("abc", "remote.example")).body, "now");
    // Three requests made the first fetch together and the last one made the second.
    EXPECT_EQ(m.origin.Targets().size(), 2u);
  }
}

TEST(MediaRemoteTest, NamesFromTheOriginsDisposition) {
  // Each case follows one name through both directions: from the origin's header to the stored
  // form, and from there to the header sent to the client.
  struct Case {
    std::string disposition;
    std::string stored;
    std::string sent;  // "" for no header
  } cases[] = {
      {"attachment; filename=\"cat.png\"", "cat.png", "inline; filename=cat.png"},
      {"attachment; filename*=UTF-8''caf%C3%A9.png", "caf%C3%A9.png", "inline; filename*=utf-8''caf%C3%A9.png"},
      {"attachment; filename*=utf-8''x%20y; x", "x%20y; x", "inline; filename=\"x y; x\""},
      {"broken;; filename*=utf-8''x%20y", "x%20y", "inline; filename=\"x y\""},
      {"broken;; filename=utf-8\"a b\"", "a%20b", "inline; filename=\"a b\""},
      {"attachment; filename=\"100%.png\"", "100%25.png", "inline; filename=100%.png"},
      {"attachment; filename=\"a%20b\"", "a%2520b", "inline; filename=a%20b"},
      {"attachment; filename*0=\"long\"; filename*1=\"name.txt\"", "longname.txt", "inline; filename=longname.txt"},
      {"", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    // A new server for each case, so that no name comes from an earlier record.
    MediaServer m;
    m.origin.Respond([&](const std::string&) {
      return CannedOrigin::OK("bytes", c.disposition.empty() ? "" : "Content-Disposition: " + c.disposition + "\r\n");
    });
    std::string id = "media" + std::to_string(n++);
    http::Response r = m.Do("GET", Download(id, "remote.example"));
    ASSERT_EQ(r.status, 200) << r.body;
    // A literal percent sign must be escaped for storage: "100%.png" becomes "100%25.png" and
    // "a%20b" becomes "a%2520b". Otherwise the second would come back out as "a b".
    EXPECT_EQ(m.Record(id, "remote.example")->UploadName.value, c.stored);
    // In the case ending in "; x" the parser refuses the value, and the search takes the rest of
    // the header as the name. The unescaped "x y; x" holds spaces and a semicolon, so it is sent
    // in quotes.
    EXPECT_EQ(r.headers.Get("Content-Disposition"), c.sent);
  }
}

TEST(MediaRemoteTest, ThumbnailOfRemoteMedia) {
  MediaServer m([](config::MediaAPI& c) { c.DynamicThumbnails = true; });
  const std::string image = thumbnailer::testing::EncodeImage(Format::kGIF, 300, 200);
  m.origin.Respond([&](const std::string&) { return CannedOrigin::OK(image, "Content-Type: image/gif\r\n"); });
  // The first request for this media is already a thumbnail: the original has to be fetched and
  // stored before the 30x20 image can be made from it.
  http::Response r = m.Do("GET", Thumbnail("pic", "width=30&height=20&method=crop", "remote.example"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The thumbnail is a JPEG although the origin sent a GIF; the origin's type applies only to the
  // full file.
  EXPECT_EQ(r.headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.headers.Get("Content-Security-Policy"), kCSP);
  EXPECT_EQ(Pixels(m, r.body), (std::pair<int, int>{30, 20}));
  // The full download still gives the untouched original, served from the stored copy, as the
  // single origin request below confirms.
  EXPECT_EQ(m.Do("GET", Download("pic", "remote.example")).body, image);
  EXPECT_EQ(m.origin.Targets(), std::vector<std::string>{OriginPath("pic")});
}

TEST(MediaNamesTest, MediaTypeParameters) {
  struct Case {
    std::string value;
    bool ok;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"attachment; filename=cat.png", true, {{"filename", "cat.png"}}},
      {"Attachment; FileName=\"a \\\"b\\\".png\"", true, {{"filename", "a \"b\".png"}}},
      {"inline; filename=plain.txt; filename*=utf-8''fancy%E2%9C%93.txt", true, {{"filename", "fancy\u2713.txt"}}},
      {"attachment; filename*=iso-8859-1''x.txt", true, {}},
      {"attachment; filename*0*=utf-8''a%20; filename*1=b", true, {{"filename", "a b"}}},
      {"attachment; filename=a; filename=b", false, {}},
      {"attachment; filename=\"open", false, {}},
      {"text/plain; charset=utf-8", true, {{"charset", "utf-8"}}},
      {"text/", false, {}},
      {"", false, {}},
      {"attachment;", true, {}},
  };
  for (const auto& c : cases) {
    // "filename*0*=utf-8''a%20; filename*1=b" gives "a b": the first piece is decoded, the second
    // is taken as it stands. For iso-8859-1 the value parses but the map stays empty, since an
    // unsupported charset drops the parameter and is no error.
    auto got = ParseMediaTypeParams(c.value);
    EXPECT_EQ(got.ok(), c.ok) << c.value;
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.params) << c.value;
    }
  }
  // The é is two bytes in UTF-8, so it becomes two escapes, "%C3%A9".
  EXPECT_EQ(EscapePathSegment("a b/c;d?é$&+:=@~"), "a%20b%2Fc%3Bd%3F%C3%A9$&+:=@~");
  // After the "%" come "." and "p", which are no two hex digits, so the stored name does not
  // unescape and no header is built.
  EXPECT_FALSE(DownloadDisposition("100%.png").ok());
}

}  // namespace
}  // namespace korvalin::mediaapi::routing
