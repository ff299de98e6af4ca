// The image path of thumbnails: any bytes as an uploaded file. Decoding
// either fails or gives an image within the pixel bound, and every crop
// and scale thumbnail of it is a JPEG of the promised size.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mediaapi/thumbnailer/image.h"

namespace {

constexpr int64_t kMaxPixels = 4 * 1024 * 1024;

std::string TempPath(const char* what) {
  return std::string("/tmp/korvalin-image-fuzz-") + std::to_string(getpid()) + "-" + what;
}

}  // namespace

// libvips keeps worker threads and caches for the life of the process, and
// LeakSanitizer's tracer crashes while it stops them at exit; leaks are not
// what this target looks for (the address and undefined-behaviour checks
// stay on).
extern "C" int __lsan_is_turned_off() { return 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvalin::mediaapi::thumbnailer;
  // The first two bytes choose the box; the rest is the file.
  if (size < 2) return 0;
  const int64_t w = 1 + data[0] % 64, h = 1 + data[1] % 64;
  const std::string src = TempPath("src"), dst = TempPath("dst");
  FILE* f = std::fopen(src.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + 2, 1, size - 2, f);
  std::fclose(f);
  auto img = DecodeImage(src, kMaxPixels);
  if (img.ok()) {
    if (static_cast<int64_t>(img->Width()) * img->Height() > kMaxPixels) __builtin_trap();
    for (bool crop : {true, false}) {
      auto written = WriteThumbnailJPEG(dst, *img, w, h, crop);
      if (!written.ok()) continue;
      auto [gw, gh] = *written;
      if (crop && (gw != w || gh != h)) __builtin_trap();
      if (!crop &&
          (gw < 1 || gh < 1 || gw > std::max<int64_t>(w, img->Width()) || gh > std::max<int64_t>(h, img->Height()))) {
        __builtin_trap();
      }
      if (!crop && std::make_pair(gw, gh) != ScaledSize(img->Width(), img->Height(), w, h)) __builtin_trap();
    }
  }
  std::remove(src.c_str());
  std::remove(dst.c_str());
  return 0;
}
