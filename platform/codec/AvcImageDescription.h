// The 'avc1' image description of a session's frames.
#pragma once

#include <vector>

#include "platform/ImageCompression.h"

namespace quorvel::codec {

struct DescriptionFields {
  int codedWidth = 0;  // size of the decoded picture
  int codedHeight = 0;
  int width = 0;  // the host's picture (smaller by one when padded to even)
  int height = 0;
  CodecQ spatialQuality = codecNormalQuality;
  CodecQ temporalQuality = codecNormalQuality;
};

// Colour of the planes, as the stream's VUI and the 'colr' extension say it.
constexpr UInt16 kColourPrimaries = 1;   // BT.709 (= sRGB)
constexpr UInt16 kTransferFunction = 1;  // BT.709
constexpr UInt16 kColourMatrix = 6;      // BT.601

// The SPS (a NAL unit with its header byte, emulation prevention included) with its VUI
// timing replaced: a nominal rate of rateNum / rateDen frames per second becomes
// num_units_in_tick = rateDen and time_scale = 2 * rateNum with fixed_frame_rate_flag set
// when `fixed`; rateNum 0 removes the timing. Everything else is kept bit for bit. An SPS
// this cannot parse (no VUI, scaling lists, HRD parameters, picture order type 1) comes
// back unchanged.
std::vector<UInt8> WithNominalRate(const std::vector<UInt8>& sps, UInt32 rateNum, UInt32 rateDen, bool fixed);

// The avcC record (ISO/IEC 14496-15) for one SPS and one PPS, each a NAL unit with its
// header byte and without a length prefix. Empty when the SPS is too short.
std::vector<UInt8> MakeAvcConfiguration(const std::vector<UInt8>& sps, const std::vector<UInt8>& pps);

// The whole description: the 86-byte fixed part in native byte order, then the extensions
// as in a movie file: 'avcC', 'colr' ('nclc'), 'pasp' (square pixels) and, when the picture
// was padded to an even size, 'clap' with the host's size.
std::vector<UInt8> MakeImageDescription(const DescriptionFields& fields, const std::vector<UInt8>& avcC);

}  // namespace quorvel::codec
