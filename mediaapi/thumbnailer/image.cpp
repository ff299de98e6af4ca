#include "mediaapi/thumbnailer/image.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vips/vips8>

namespace korvalin::mediaapi::thumbnailer {

struct Image::Impl {
  vips::VImage img;
};

Image::Image(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Image::~Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
int Image::Width() const { return impl_->img.width(); }
int Image::Height() const { return impl_->img.height(); }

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

enum class Format { kUnknown, kGIF, kJPEG, kPNG };

Format Sniff(const std::string& path, Error* err) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *err = Errorf("open {}: {}", path, strerror(errno));
    return Format::kUnknown;
  }
  unsigned char head[8] = {0};
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return Format::kJPEG;
  static const unsigned char kPNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 8 && std::equal(head, head + 8, kPNG)) return Format::kPNG;
  if (n >= 6 && std::equal(head, head + 4, "GIF8") && (head[4] == '7' || head[4] == '9') && head[5] == 'a') {
    return Format::kGIF;
  }
  return Format::kUnknown;
}

Error VipsFailure(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  vips_error_clear();
  return Errorf("image: {}", text);
}

// Resizes to exactly w x h with the Lanczos3 kernel alone.
vips::VImage ResizeTo(const vips::VImage& in, int64_t w, int64_t h) {
  if (in.width() == w && in.height() == h) return in;
  double hs = static_cast<double>(w) / in.width();
  double vs = static_cast<double>(h) / in.height();
  vips::VImage out =
      in.resize(hs, vips::VImage::option()->set("vscale", vs)->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
  if (out.width() != w || out.height() != h) {
    // Rounding may leave a pixel over or short.
    out = out.extract_area(0, 0, std::min<int>(out.width(), w), std::min<int>(out.height(), h))
              .embed(0, 0, static_cast<int>(w), static_cast<int>(h));
  }
  return out;
}

Error WriteFile(const std::string& path, const void* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open {}: {}", path, strerror(errno));
  const char* p = static_cast<const char*>(data);
  Error err;
  while (n > 0 && !err) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno != EINTR) err = Errorf("write {}: {}", path, strerror(errno));
      continue;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  if (::close(fd) != 0 && !err) err = Errorf("close {}: {}", path, strerror(errno));
  return err;
}

}  // namespace

Result<Image> DecodeImage(const std::string& path, int64_t maxPixels) {
  InitVips();
  Error openErr;
  Format format = Sniff(path, &openErr);
  if (openErr) return openErr;
  if (format == Format::kUnknown) return NewError("image: unknown format");
  try {
    // Failing on truncated data: a damaged file is an error, not a picture.
    auto opts = [] { return vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED); };
    vips::VImage img = format == Format::kJPEG  ? vips::VImage::jpegload(path.c_str(), opts())
                       : format == Format::kPNG ? vips::VImage::pngload(path.c_str(), opts())
                                                : vips::VImage::gifload(path.c_str(), opts());
    // Only the header is read so far.
    const int64_t pixels = static_cast<int64_t>(img.width()) * img.height();
    if (pixels > maxPixels) {
      return Errorf("image: {}x{} pixels is more than the limit of {}", img.width(), img.height(), maxPixels);
    }
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.has_alpha()) img = img.flatten();
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    img = img.cast(VIPS_FORMAT_UCHAR);
    // Decoded once here, so every size made from it reads memory.
    img = img.copy_memory();
    auto impl = std::make_unique<Image::Impl>();
    impl->img = img;
    return Image(std::move(impl));
  } catch (const vips::VError& e) {
    return VipsFailure(e);
  }
}

std::pair<int64_t, int64_t> ScaledSize(int64_t w, int64_t h, int64_t maxW, int64_t maxH) {
  int64_t nw = w, nh = h;
  if (nw > maxW) {
    nh = std::max<int64_t>(1, nh * maxW / nw);
    nw = maxW;
  }
  if (nh > maxH) {
    nw = std::max<int64_t>(1, nw * maxH / nh);
    nh = maxH;
  }
  return {nw, nh};
}

Result<std::pair<int64_t, int64_t>> WriteThumbnailJPEG(const std::string& path, const Image& image, int64_t width,
                                                       int64_t height, bool crop) {
  if (width < 1 || height < 1) return NewError("image: thumbnail size must be positive");
  try {
    const vips::VImage& img = image.impl().img;
    vips::VImage out;
    if (crop) {
      const double r = static_cast<double>(img.width()) / img.height();
      const double R = static_cast<double>(width) / height;
      int64_t sw = width, sh = height;
      if (r > R) {
        sw = static_cast<int64_t>(static_cast<double>(height) * r);
      } else {
        sh = static_cast<int64_t>(static_cast<double>(width) / r);
      }
      // A very long, thin image would cover the box only at a size no
      // image can have.
      constexpr int64_t kMaxSide = 10000000;
      if (sw > kMaxSide || sh > kMaxSide) {
        return Errorf("image: {}x{} cannot cover {}x{}", img.width(), img.height(), width, height);
      }
      vips::VImage scaled = ResizeTo(img, std::max<int64_t>(sw, 1), std::max<int64_t>(sh, 1));
      // The centre of the scaled image; a box it falls short of stays black.
      const int64_t left = std::max<int64_t>(0, (scaled.width() - width) / 2);
      const int64_t top = std::max<int64_t>(0, (scaled.height() - height) / 2);
      out = scaled.extract_area(static_cast<int>(left), static_cast<int>(top),
                                static_cast<int>(std::min<int64_t>(width, scaled.width() - left)),
                                static_cast<int>(std::min<int64_t>(height, scaled.height() - top)));
      if (out.width() != width || out.height() != height) {
        out = out.embed(0, 0, static_cast<int>(width), static_cast<int>(height));
      }
    } else {
      auto [nw, nh] = ScaledSize(img.width(), img.height(), width, height);
      out = ResizeTo(img, nw, nh);
    }
    VipsBlob* blob = out.jpegsave_buffer(vips::VImage::option()->set("Q", 85)->set("strip", true));
    size_t n = 0;
    const void* data = vips_area_get_data(reinterpret_cast<VipsArea*>(blob), &n, nullptr, nullptr, nullptr);
    Error err = WriteFile(path, data, n);
    vips_area_unref(reinterpret_cast<VipsArea*>(blob));
    if (err) return err;
    return std::pair<int64_t, int64_t>{out.width(), out.height()};
  } catch (const vips::VError& e) {
    return VipsFailure(e);
  }
}

}  // namespace korvalin::mediaapi::thumbnailer
