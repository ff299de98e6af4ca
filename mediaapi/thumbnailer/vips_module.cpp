// The libvips half of the image layer, built as a module of its own and
// loaded on first use (vips_module.h). It links nothing of ours.

#include "mediaapi/thumbnailer/vips_module.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vips/vips8>

struct korvalin_vips_image {
  vips::VImage img;
};

namespace {

void InitVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("korvalin") != 0) vips_error_clear();
    // Results are not kept between calls (every thumbnail is made once),
    // and only the loaders named here may ever run.
    vips_cache_set_max(0);
    vips_block_untrusted_set(TRUE);
  });
}

char* Text(const std::string& s) { return strdup(s.c_str()); }

char* Failure(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  vips_error_clear();
  return Text("image: " + text);
}

// Resizes to exactly w x h with the Lanczos3 kernel. A large shrink first
// averages whole blocks of pixels, down to twice the size asked for, and
// Lanczos3 makes the rest: Lanczos3 alone over the whole factor takes
// windows of hundreds of rows (for a 40-megapixel image shrunk to an avatar,
// up to as much memory again as the decoded image).
vips::VImage ResizeTo(const vips::VImage& in, int64_t w, int64_t h) {
  if (in.width() == w && in.height() == h) return in;
  double hs = static_cast<double>(w) / in.width();
  double vs = static_cast<double>(h) / in.height();
  vips::VImage out =
      in.resize(hs, vips::VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 2.0));
  if (out.width() != w || out.height() != h) {
    // Rounding may leave a pixel over or short.
    out = out.extract_area(0, 0, std::min<int>(out.width(), w), std::min<int>(out.height(), h))
              .embed(0, 0, static_cast<int>(w), static_cast<int>(h));
  }
  return out;
}

// The file opened by its loader; only the header is read. Sequential: the
// pixels are read top to bottom once, straight into the decoded copy,
// rather than first into a whole intermediate image of the loader's own.
vips::VImage Load(const char* path, int format) {
  // Failing on truncated data: a damaged file is an error, not a picture.
  auto opts = [] {
    return vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED)->set("access", VIPS_ACCESS_SEQUENTIAL);
  };
  return format == 2   ? vips::VImage::jpegload(path, opts())
         : format == 3 ? vips::VImage::pngload(path, opts())
                       : vips::VImage::gifload(path, opts());
}

// Null when the image is within the limit, else the refusal.
char* OverLimit(const vips::VImage& img, int64_t maxPixels) {
  const int64_t pixels = static_cast<int64_t>(img.width()) * img.height();
  if (pixels <= maxPixels) return nullptr;
  return Text("image: " + std::to_string(img.width()) + "x" + std::to_string(img.height()) +
              " pixels is more than the limit of " + std::to_string(maxPixels));
}

int Header(const char* path, int format, int64_t maxPixels, int* width, int* height, char** error) {
  InitVips();
  try {
    vips::VImage img = Load(path, format);
    if ((*error = OverLimit(img, maxPixels)) != nullptr) return 1;
    *width = img.width();
    *height = img.height();
    return 0;
  } catch (const vips::VError& e) {
    *error = Failure(e);
    return 1;
  }
}

int Decode(const char* path, int format, int64_t maxPixels, korvalin_vips_image** out, int* width, int* height,
           char** error) {
  InitVips();
  try {
    vips::VImage img = Load(path, format);
    // Only the header is read so far.
    if ((*error = OverLimit(img, maxPixels)) != nullptr) return 1;
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.has_alpha()) img = img.flatten();
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    img = img.cast(VIPS_FORMAT_UCHAR);
    // Decoded once here, so every size made from it reads memory.
    img = img.copy_memory();
    *width = img.width();
    *height = img.height();
    *out = new korvalin_vips_image{img};
    return 0;
  } catch (const vips::VError& e) {
    *error = Failure(e);
    return 1;
  }
}

void FreeImage(korvalin_vips_image* img) { delete img; }

int ThumbnailJPEG(const korvalin_vips_image* image, int64_t resizeW, int64_t resizeH, int crop, int64_t boxW,
                  int64_t boxH, void** data, size_t* size, int* width, int* height, char** error) {
  try {
    vips::VImage out = ResizeTo(image->img, resizeW, resizeH);
    if (crop) {
      // The centre of the scaled image.
      const int64_t left = std::max<int64_t>(0, (out.width() - boxW) / 2);
      const int64_t top = std::max<int64_t>(0, (out.height() - boxH) / 2);
      out = out.extract_area(static_cast<int>(left), static_cast<int>(top),
                             static_cast<int>(std::min<int64_t>(boxW, out.width() - left)),
                             static_cast<int>(std::min<int64_t>(boxH, out.height() - top)));
      if (out.width() != boxW || out.height() != boxH) {
        out = out.embed(0, 0, static_cast<int>(boxW), static_cast<int>(boxH));
      }
    }
    VipsBlob* blob = out.jpegsave_buffer(vips::VImage::option()->set("Q", 85)->set("strip", true));
    size_t n = 0;
    const void* bytes = vips_area_get_data(reinterpret_cast<VipsArea*>(blob), &n, nullptr, nullptr, nullptr);
    void* copy = malloc(n > 0 ? n : 1);
    if (copy != nullptr && n > 0) memcpy(copy, bytes, n);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    if (copy == nullptr) {
      *error = Text("image: out of memory");
      return 1;
    }
    *data = copy;
    *size = n;
    *width = out.width();
    *height = out.height();
    return 0;
  } catch (const vips::VError& e) {
    *error = Failure(e);
    return 1;
  }
}

void FreeBuffer(void* data) { free(data); }
void FreeText(char* text) { free(text); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const korvalin_vips_ops* korvalin_vips_module_v2() {
  static const korvalin_vips_ops ops{Header, Decode, FreeImage, ThumbnailJPEG, FreeBuffer, FreeText};
  return &ops;
}
