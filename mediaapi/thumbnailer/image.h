#pragma once
// The image layer under the thumbnailer, on libvips (loaded with the first
// image, vips_module.h): GIF, JPEG and PNG files recognised by their
// content, Lanczos3 resizing, crop and scale to a box, JPEG output. No
// other format reaches a decoder.

#include <cstdint>
#include <memory>
#include <string>

#include "internal/errors.h"

namespace korvalin::mediaapi::thumbnailer {

// A decoded image, 8-bit sRGB, any transparency flattened onto black.
class Image {
 public:
  ~Image();
  Image(Image&&) noexcept;
  Image& operator=(Image&&) noexcept;
  int Width() const;
  int Height() const;

  struct Impl;
  explicit Image(std::unique_ptr<Impl> impl);
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The width and height path's header declares, read without decoding the
// image; refused as DecodeImage refuses it.
Result<std::pair<int, int>> ReadImageSize(const std::string& path, int64_t maxPixels);

// The memory a decoded image of width x height holds at most while its
// thumbnails are made.
int64_t DecodeBytes(int64_t width, int64_t height);

// Opens path and decodes it. An image whose header declares more than
// maxPixels pixels is refused before any of it is decoded; so is every
// file that is not a GIF, JPEG or PNG image.
Result<Image> DecodeImage(const std::string& path, int64_t maxPixels);

// The width and height an image of w x h gets when it is shrunk to fit
// within maxW x maxH, keeping its shape; an image that fits keeps its size.
std::pair<int64_t, int64_t> ScaledSize(int64_t w, int64_t h, int64_t maxW, int64_t maxH);

// Resizes img to the box (crop: covering it, then its centre cut out; else
// shrunk to fit within it) and writes it to path as a JPEG of quality 85
// (created or truncated, mode 0666). Gives the written width and height.
Result<std::pair<int64_t, int64_t>> WriteThumbnailJPEG(const std::string& path, const Image& img, int64_t width,
                                                       int64_t height, bool crop);

}  // namespace korvalin::mediaapi::thumbnailer
