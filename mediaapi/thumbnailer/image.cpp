/*
 * Turns image files into JPEG thumbnails through a table of functions from a separately loaded
 * libvips module. A path is first recognised by its leading bytes; then the module, loaded once
 * per process, reads the header or decodes the pixels. A decoded image keeps the function table
 * next to its handle, so resizing and freeing go through the module that made it. Error texts and
 * JPEG buffers the module hands out go back through its own free functions.
 */
#include "mediaapi/thumbnailer/image.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "internal/task.h"
#include "mediaapi/thumbnailer/vips_module.h"

// The module's bytes (vips_module_bytes.cpp, made by the build).
extern const unsigned char kVipsModule[];
extern const std::size_t kVipsModule_size;

namespace korvalin::mediaapi::thumbnailer {

namespace {

// Loops because write may take only part of the data; a call interrupted by a signal is repeated
// from the same position.
Error WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return NewError(strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// The libvips module, loaded with the first image: the copy this binary
// carries (written to a memory file, which the loader opens by its
// /proc path), or the file KORVALIN_VIPS_MODULE names.
struct Module {
  const korvalin_vips_ops* ops = nullptr;
  std::string error;
};

// The module at path, opened; none with *why set.
void* OpenModule(const std::string& path, std::string* why) {
  // RTLD_NOW makes an unresolved symbol fail here, with a reason from dlerror, rather than at its
  // first call. RTLD_LOCAL keeps the module's symbols out of the lookups of libraries loaded
  // later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = dlerror();
    *why = e != nullptr ? e : "unknown error";
  }
  return handle;
}

// The carried module, opened from a memory file, else from a temporary
// file removed once loaded; none with *why set.
void* OpenCarriedModule(std::string* why) {
  std::string path;
  int fd = memfd_create("korvalin_vips_module", MFD_CLOEXEC);
  const bool temporary = fd < 0;
  if (!temporary) {
    path = "/proc/self/fd/" + std::to_string(fd);
  } else {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/korvalin_vips_module-XXXXXX";
    // mkostemp fills in the XXXXXX inside path itself, so path then names the created file for
    // both dlopen and unlink.
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      *why = fmt::format("no file for it: {}", strerror(errno));
      return nullptr;
    }
  }
  // Runs once OpenModule has returned, on success too: the mapping dlopen made needs neither the
  // descriptor nor the name any longer.
  ScopeGuard cleanup([&] {
    ::close(fd);
    if (temporary) ::unlink(path.c_str());
  });
  if (Error err = WriteAll(fd, kVipsModule, kVipsModule_size)) {
    *why = err.Message();
    return nullptr;
  }
  return OpenModule(path, why);
}

const Module& LoadModule() {
  // A function-local static is initialized once, with concurrent first callers waiting for it. A
  // failed load is therefore kept as well: later images get the same error, and a changed
  // environment variable has no effect.
  static const Module m = [] {
    Module out;
    const char* env = std::getenv("KORVALIN_VIPS_MODULE");
    const bool carried = env == nullptr || *env == '\0';
    std::string why;
    void* handle = carried ? OpenCarriedModule(&why) : OpenModule(env, &why);
    if (handle == nullptr) {
      out.error = carried ? fmt::format("image: loading the built-in image module: {}", why)
                          : fmt::format("image: loading the image module {}: {}", env, why);
      return out;
    }
    using Entry = const korvalin_vips_ops* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "korvalin_vips_module_v2"));
    if (entry == nullptr) {
      out.error = "image: the image module has no korvalin_vips_module_v2";
      return out;
    }
    out.ops = entry();
    return out;
  }();
  return m;
}

// The module's error text as an error, freed.
Error ModuleError(const korvalin_vips_ops* ops, char* text) {
  Error err = NewError(text != nullptr ? text : "image: failed");
  if (text != nullptr) ops->free_text(text);
  return err;
}

}  // namespace

struct Image::Impl {
  const korvalin_vips_ops* ops = nullptr;
  korvalin_vips_image* img = nullptr;
  int width = 0;
  int height = 0;
  ~Impl() {
    if (img != nullptr) ops->free_image(img);
  }
};

Image::Image(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Image::~Image() = default;
Image::Image(Image&&) noexcept = default;
Image& Image::operator=(Image&&) noexcept = default;
int Image::Width() const { return impl_->width; }
int Image::Height() const { return impl_->height; }

namespace {

// The numbers go to the module as plain ints, so they have to agree with the ones it uses.
enum class Format { kUnknown = 0, kGIF = 1, kJPEG = 2, kPNG = 3 };

// Sets err only when the file cannot be opened; a short or unrecognised file gives kUnknown and
// leaves err alone. Each signature is compared only once n shows that enough bytes were read, so
// an empty file matches none.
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

Error WriteFile(const std::string& path, const void* data, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open {}: {}", path, strerror(errno));
  Error err = WriteAll(fd, data, n);
  if (err) err = Errorf("write {}: {}", path, err);
  // A failed close can report a write error that surfaced late, but it does not replace an earlier
  // one.
  if (::close(fd) != 0 && !err) err = Errorf("close {}: {}", path, strerror(errno));
  return err;
}

// The file's format, and the module that reads it.
struct Source {
  Format format = Format::kUnknown;
  const korvalin_vips_ops* ops = nullptr;
};

Result<Source> OpenSource(const std::string& path) {
  Error openErr;
  Format format = Sniff(path, &openErr);
  if (openErr) return openErr;
  // Decided before LoadModule, so a file of another kind gets this message even when the module
  // cannot be loaded.
  if (format == Format::kUnknown) return NewError("image: unknown format");
  const Module& m = LoadModule();
  if (!m.ops) return NewError(m.error);
  return Source{format, m.ops};
}

}  // namespace

Result<std::pair<int, int>> ReadImageSize(const std::string& path, int64_t maxPixels) {
  KV_ASSIGN_OR_RETURN(Source src, OpenSource(path));
  int width = 0, height = 0;
  char* error = nullptr;
  if (src.ops->header(path.c_str(), static_cast<int>(src.format), maxPixels, &width, &height, &error) != 0) {
    return ModuleError(src.ops, error);
  }
  return std::pair<int, int>{width, height};
}

// For 8000x5000 this gives 40,000,000 * 3 * 3 / 2 = 180,000,000 bytes. The halving comes last, so
// only the final result is rounded down.
int64_t DecodeBytes(int64_t width, int64_t height) {
  // The image at three bytes a pixel, and half as much again for libvips's
  // working buffers while it decodes and resizes and what the allocator
  // keeps of them (measured: 8000x5000 peaks at 1.5 times its pixels).
  return width * height * 3 * 3 / 2;
}

Result<Image> DecodeImage(const std::string& path, int64_t maxPixels) {
  KV_ASSIGN_OR_RETURN(Source src, OpenSource(path));
  auto impl = std::make_unique<Image::Impl>();
  // Set before the decode call, since ~Impl frees a stored img through ops.
  impl->ops = src.ops;
  char* error = nullptr;
  if (src.ops->decode(path.c_str(), static_cast<int>(src.format), maxPixels, &impl->img, &impl->width, &impl->height,
                      &error) != 0) {
    return ModuleError(src.ops, error);
  }
  return Image(std::move(impl));
}

// Limits the width first and then the height of that result, so both bounds hold. 1000x500 into
// 96x96 becomes 96 by 500*96/1000 = 48; 50x200 keeps its width at first and then becomes 50*96/200
// = 24 by 96. Division rounds down, and a side that would reach 0 is kept at 1.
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
  const Image::Impl& img = image.impl();
  int64_t rw = 0, rh = 0;
  if (crop) {
    // Scaled to cover the box; the module cuts the box out of its centre.
    const double r = static_cast<double>(img.width) / img.height;
    const double R = static_cast<double>(width) / height;
    int64_t sw = width, sh = height;
    // An image wider in shape than the box takes the box's height, any other its width, so the
    // free side sticks out. For a 96x96 box, 1000x500 (r = 2) gives 192x96 and 50x200 (r = 0.25)
    // gives 96x384.
    if (r > R) {
      sw = static_cast<int64_t>(static_cast<double>(height) * r);
    } else {
      sh = static_cast<int64_t>(static_cast<double>(width) / r);
    }
    // A very long, thin image would cover the box only at a size no
    // image can have.
    constexpr int64_t kMaxSide = 10000000;
    if (sw > kMaxSide || sh > kMaxSide) {
      return Errorf("image: {}x{} cannot cover {}x{}", img.width, img.height, width, height);
    }
    rw = std::max<int64_t>(sw, 1);
    rh = std::max<int64_t>(sh, 1);
  } else {
    std::tie(rw, rh) = ScaledSize(img.width, img.height, width, height);
  }
  void* data = nullptr;
  size_t n = 0;
  int outW = 0, outH = 0;
  char* error = nullptr;
  // The size returned to the caller comes from outW and outH, not from rw and rh, which for a crop
  // describe the image before the box is cut out.
  if (img.ops->thumbnail_jpeg(img.img, rw, rh, crop ? 1 : 0, width, height, &data, &n, &outW, &outH, &error) != 0) {
    return ModuleError(img.ops, error);
  }
  Error err = WriteFile(path, data, n);
  // Freed before the write's result is looked at, so a failed write does not leak the buffer.
  img.ops->free_buffer(data);
  if (err) return err;
  return std::pair<int64_t, int64_t>{outW, outH};
}

}  // namespace korvalin::mediaapi::thumbnailer
