// The live preview of the compression settings dialog: the test image encoded by an H.264
// compression session at the chosen settings, decoded again and compared with the original.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/StdCompression.h"

namespace quorvel::dialogs {

struct PreviewImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // top-down, 4 bytes a pixel: blue, green, red, fourth byte
};

struct PreviewResult {
  bool ok = false;
  std::string error;
  PreviewImage decoded;             // the picture as a recording at these settings shows it
  std::uint32_t keyFrameBytes = 0;  // the test image as a key frame
  std::uint32_t otherFrameBytes = 0;
  std::uint32_t estimateBytesPerSecond = 0;  // while the picture holds still
  std::uint32_t busyBytesPerSecond = 0;      // when every frame is new (each costs a key frame)
  double psnr = 0;  // of decoded against the test image, over blue, green and red, dB
};

// Encodes two frames of the test image (a key frame and one that follows it) and decodes
// the key frame. Safe to call on a worker thread.
PreviewResult MakePreview(const PreviewImage& test, const SCImageSettings& settings);

// Peak signal-to-noise ratio of b against a over the colour bytes they share; 99 when equal.
double Psnr(const PreviewImage& a, const PreviewImage& b);

}  // namespace quorvel::dialogs
