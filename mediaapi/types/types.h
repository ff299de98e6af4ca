#pragma once
// The records every part of the media API passes around: one stored media
// file, a thumbnail size, one stored thumbnail, and the two process-wide
// tables through which concurrent requests wait for one remote fetch or one
// thumbnail generation instead of repeating it.

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hollowmere/identifiers.h"
#include "internal/errors.h"

namespace korvalin::mediaapi::types {

// Distinct types, so the texts and numbers of a media file are not swapped
// by accident: made only on purpose, read as their plain value.
template <class Tag, class T>
struct Named {
  T value{};
  Named() = default;
  explicit Named(T v) : value(std::move(v)) {}
  operator const T&() const { return value; }  // NOLINT: reads as the plain value
  bool operator==(const Named&) const = default;
};

using MediaID = Named<struct MediaIDTag, std::string>;
using ContentType = Named<struct ContentTypeTag, std::string>;
using FileSizeBytes = Named<struct FileSizeBytesTag, int64_t>;
using UnixMs = Named<struct UnixMsTag, int64_t>;
using Filename = Named<struct FilenameTag, std::string>;
using Base64Hash = Named<struct Base64HashTag, std::string>;
using MatrixUserID = Named<struct MatrixUserIDTag, std::string>;
using Path = Named<struct PathTag, std::string>;

// One media file known to this server: an upload or a kept remote file.
struct MediaMetadata {
  types::MediaID MediaID;
  hollowmere::ServerName Origin;  // (MediaID, Origin) is unique
  types::ContentType ContentType;
  types::FileSizeBytes FileSizeBytes;
  types::UnixMs CreationTimestamp;  // set by the store when it stores the record
  types::Filename UploadName;
  types::Base64Hash Base64Hash;  // several media IDs may share one hash, so one file
  types::MatrixUserID UserID;    // empty for remote media
};

struct ThumbnailSize {
  int64_t Width = 0;
  int64_t Height = 0;
  std::string ResizeMethod;  // "crop" or "scale"
  bool operator==(const ThumbnailSize&) const = default;
};

// One stored thumbnail. MediaMetadata names the media the thumbnail belongs
// to and describes the thumbnail file (content type, size, row time);
// ThumbnailSize is the size it was made for, which a "scale" image may
// fall short of.
struct ThumbnailMetadata {
  std::shared_ptr<types::MediaMetadata> MediaMetadata;
  types::ThumbnailSize ThumbnailSize;
};

// The outcome of one remote fetch, shared by the fetcher and its waiters.
struct RemoteRequestResult {
  std::condition_variable Cond;  // bound to the table's lock
  bool Done = false;             // set when the fetcher published
  std::shared_ptr<types::MediaMetadata> MediaMetadata;
  korvalin::Error Error;
};

// Remote fetches in flight, keyed by "mxc://<origin>/<media ID>".
struct ActiveRemoteRequests {
  std::mutex Mutex;  // guards the map and every entry
  std::map<std::string, std::shared_ptr<RemoteRequestResult>> MXCToResult;
  void Lock() { Mutex.lock(); }
  void Unlock() { Mutex.unlock(); }
};

// The outcome of one thumbnail generation.
struct ThumbnailGenerationResult {
  std::condition_variable Cond;  // bound to the table's lock
  bool Done = false;             // set when the generator published
  korvalin::Error Err;
};

// Thumbnail generations in flight, keyed by the thumbnail's file path; the
// number of entries is the number of generations running.
struct ActiveThumbnailGeneration {
  std::mutex Mutex;  // guards the map and every entry
  std::map<std::string, std::shared_ptr<ThumbnailGenerationResult>> PathToResult;
  void Lock() { Mutex.lock(); }
  void Unlock() { Mutex.unlock(); }
};

}  // namespace korvalin::mediaapi::types

template <class Tag, class T>
struct fmt::formatter<korvalin::mediaapi::types::Named<Tag, T>> : fmt::formatter<T> {
  auto format(const korvalin::mediaapi::types::Named<Tag, T>& v, fmt::format_context& ctx) const {
    return fmt::formatter<T>::format(v.value, ctx);
  }
};
