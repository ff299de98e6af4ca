#pragma once
// The C interface of the libvips module (vips_module.cpp), which the image
// layer loads on its first image from the copy compiled into the binary:
// libvips brings about a hundred shared libraries with it, and a process
// that never makes a thumbnail should not load and relocate them at start.
// Only plain C types cross it; every text the module gives is freed with
// free_text.

#include <stddef.h>
#include <stdint.h>

extern "C" {

struct korvalin_vips_image;

struct korvalin_vips_ops {
  // The width and height the header of path, a file of the given format (as
  // for decode), declares, read without decoding the pixels; refused as
  // decode refuses it when they make more than max_pixels pixels. 0 on
  // success; else *error is set.
  int (*header)(const char* path, int format, int64_t max_pixels, int* width, int* height, char** error);
  // Decodes path, a file of the given format (1 GIF, 2 JPEG, 3 PNG, as
  // sniffed by the caller), to 8-bit sRGB with any transparency flattened
  // onto black. An image whose header declares more than max_pixels pixels
  // is refused before it is decoded. 0 on success; else *error is set.
  int (*decode)(const char* path, int format, int64_t max_pixels, korvalin_vips_image** out, int* width, int* height,
                char** error);
  void (*free_image)(korvalin_vips_image* img);
  // Resizes img to exactly resize_w x resize_h (Lanczos3); when crop, cuts
  // the centred box_w x box_h out of that (a box it falls short of stays
  // black). The result as a JPEG of quality 85 without metadata, in *data
  // (free_buffer), and its size. 0 on success; else *error is set.
  int (*thumbnail_jpeg)(const korvalin_vips_image* img, int64_t resize_w, int64_t resize_h, int crop, int64_t box_w,
                        int64_t box_h, void** data, size_t* size, int* width, int* height, char** error);
  void (*free_buffer)(void* data);
  void (*free_text)(char* text);
};

// The module's one exported symbol, named for the version of this
// interface, so that a module built for another one is not taken.
const korvalin_vips_ops* korvalin_vips_module_v2();
}
