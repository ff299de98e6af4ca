#pragma once
// Test images made on the spot: GIF, JPEG and PNG files of a given size,
// and the size of an image file as a decoder reads it.

#include <string>
#include <utility>
#include <vips/vips8>

#include "tests/testutil/testutil.h"

namespace korvalin::mediaapi::thumbnailer::testing {

enum class Format { kGIF, kJPEG, kPNG };

inline void InitVipsForTest() {
  static bool done = [] {
    VIPS_INIT("korvalin-test");
    vips_cache_set_max(0);
    return true;
  }();
  (void)done;
}

// A w x h gradient with a transparent corner (PNG and GIF).
inline std::string EncodeImage(Format f, int w, int h) {
  InitVipsForTest();
  vips::VImage x = vips::VImage::xyz(w, h);
  vips::VImage rgb = (x[0] * (255.0 / std::max(w, 1))).bandjoin(x[1] * (255.0 / std::max(h, 1))).bandjoin(128);
  rgb = rgb.cast(VIPS_FORMAT_UCHAR).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  VipsBlob* blob = nullptr;
  switch (f) {
    case Format::kJPEG:
      blob = rgb.jpegsave_buffer();
      break;
    case Format::kPNG:
      blob = rgb.bandjoin(255).pngsave_buffer();
      break;
    case Format::kGIF:
      blob = rgb.gifsave_buffer();
      break;
  }
  size_t n = 0;
  const void* data = vips_area_get_data(reinterpret_cast<VipsArea*>(blob), &n, nullptr, nullptr, nullptr);
  std::string out(static_cast<const char*>(data), n);
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  return out;
}

inline void WriteImage(const std::string& path, Format f, int w, int h) {
  korvalin::testing::WriteFile(path, EncodeImage(f, w, h));
}

// The pixel size of an image file; {-1, -1} when it does not load.
inline std::pair<int, int> ImageSize(const std::string& path) {
  InitVipsForTest();
  try {
    vips::VImage img = vips::VImage::new_from_file(path.c_str());
    return {img.width(), img.height()};
  } catch (const vips::VError&) {
    vips_error_clear();
    return {-1, -1};
  }
}

// The format a JPEG file starts with.
inline bool IsJPEG(const std::string& bytes) {
  return bytes.size() > 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8;
}

}  // namespace korvalin::mediaapi::thumbnailer::testing
