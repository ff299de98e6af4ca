// Without its libvips module the image layer answers with an error. A
// binary of its own: the module is loaded once per process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "mediaapi/thumbnailer/image.h"
#include "mediaapi/thumbnailer/images_fixture_test.h"

namespace korvalin::mediaapi::thumbnailer {
namespace {

TEST(ImageModuleTest, MissingModuleIsAnError) {
  korvalin::testing::TempDir dir;
  const std::string png = dir.File("a.png");
  testing::WriteImage(png, testing::Format::kPNG, 8, 8);
  const std::string missing = dir.File("no-such-module.so");
  setenv("KORVALIN_VIPS_MODULE", missing.c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    auto img = DecodeImage(png, 1 << 20);
    ASSERT_FALSE(img.ok());
    EXPECT_NE(img.error().Message().find("image: loading the image module " + missing), std::string::npos)
        << img.error().Message();
  }
  // Files that are no image are refused before the module is needed.
  korvalin::testing::WriteFile(dir.File("a.txt"), "hello");
  auto text = DecodeImage(dir.File("a.txt"), 1 << 20);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "image: unknown format");
}

}  // namespace
}  // namespace korvalin::mediaapi::thumbnailer
