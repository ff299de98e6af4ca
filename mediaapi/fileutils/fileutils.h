#pragma once
// Content-addressed files under the media base path. A file lives at
// base/h[0]/h[1]/h[2:]/file for its hash h, its thumbnails beside it; new
// content is written to base/tmp/<unique>/content while it is hashed, then
// moved into place, or dropped when that content is stored already.

#include <string>

#include "internal/context.h"
#include "internal/errors.h"
#include "internal/http/body.h"
#include "internal/log.h"
#include "mediaapi/types/types.h"

namespace korvalin::mediaapi::fileutils {

// The absolute path of the media file with this hash, which must lie
// within base.
Result<types::Path> GetPathFromBase64Hash(const types::Base64Hash& base64Hash, const types::Path& absBasePath);

struct TempFile {
  types::Base64Hash Hash;
  types::FileSizeBytes Size{-1};
  types::Path Dir;  // the temporary directory, holding "content"
  Error Err;
};

// Copies reader into a new temporary directory under base, hashing on the
// way, until the reader ends; sets no limit of its own. On a failure the
// directory is gone again (but for a failure to create its file) and the
// hash, size -1 and directory are empty; a failure to close the file comes
// with the results.
TempFile WriteTempFile(Context ctx, http::BodyReader& reader, const types::Path& absBasePath);

struct Moved {
  types::Path Path;        // the final path
  bool Duplicate = false;  // content of that hash was stored already
  Error Err;
};

// Moves the temporary directory's content to its place by the record's
// hash, unless a file of that hash and the record's size is there already.
// The temporary directory is removed on every way out.
Moved MoveFileWithHashCheck(const types::Path& tmpDir, const types::MediaMetadata& mediaMetadata,
                            const types::Path& absBasePath, const Logger& logger);

// Removes dir and everything in it; a failure is only logged.
void RemoveDir(const types::Path& dir, const Logger& logger);

}  // namespace korvalin::mediaapi::fileutils
