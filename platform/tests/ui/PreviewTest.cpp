// The dialog's preview: the test image through the compression session and the decoder.
#include <gtest/gtest.h>

#include "helper/Preview.h"

namespace {

using quorvel::dialogs::MakePreview;
using quorvel::dialogs::PreviewImage;
using quorvel::dialogs::PreviewResult;

// Checks that the quality setting really affects the preview, by coding one synthetic picture at
// both ends of the scale. Smooth builds it with 4 bytes a pixel and no row padding, and
// MakePreview returns the decoded picture with its PSNR and key frame size for comparison.
PreviewImage Smooth(int width, int height) {
  PreviewImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      // Squares of 8 pixels alternate between 40 and 200, giving sharp edges over the two
      // gradients.
      p[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) % 2) * 160 + 40);
      p[3] = 0;
    }
  }
  return image;
}

TEST(Preview, BestIsCloseToTheTestImageAndLeastIsNot) {
  const PreviewImage image = Smooth(96, 64);
  SCImageSettings settings;
  settings.quality = codecMaxQuality;
  const PreviewResult best = MakePreview(image, settings);
  ASSERT_TRUE(best.ok) << best.error;
  settings.quality = codecMinQuality;
  const PreviewResult least = MakePreview(image, settings);
  ASSERT_TRUE(least.ok) << least.error;
  EXPECT_EQ(best.decoded.width, 96);
  EXPECT_EQ(best.decoded.height, 64);
  EXPECT_GT(best.psnr, 35) << "least " << least.psnr;
  // 6 dB more means roughly half the root-mean-square error.
  EXPECT_GT(best.psnr, least.psnr + 6);
  EXPECT_GT(best.keyFrameBytes, least.keyFrameBytes);
}

}  // namespace
