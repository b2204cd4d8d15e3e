// Image description bytes.
#include "AvcImageDescription.h"

#include <cstring>

namespace quorvel::codec {
namespace {

void PutU16(std::vector<UInt8>& out, UInt32 v) {
  out.push_back(static_cast<UInt8>(v >> 8));
  out.push_back(static_cast<UInt8>(v));
}

void PutU32(std::vector<UInt8>& out, UInt32 v) {
  PutU16(out, v >> 16);
  PutU16(out, v & 0xFFFF);
}

void PutAtom(std::vector<UInt8>& out, OSType type, const std::vector<UInt8>& payload) {
  PutU32(out, static_cast<UInt32>(8 + payload.size()));
  PutU32(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

std::vector<UInt8> MakeAvcConfiguration(const std::vector<UInt8>& sps, const std::vector<UInt8>& pps) {
  std::vector<UInt8> c;
  if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF) return c;
  const UInt8 profile = sps[1];
  c.push_back(1);        // configurationVersion
  c.push_back(profile);  // AVCProfileIndication
  c.push_back(sps[2]);   // profile_compatibility
  c.push_back(sps[3]);   // AVCLevelIndication
  c.push_back(0xFF);     // lengthSizeMinusOne = 3
  c.push_back(0xE1);     // one SPS
  PutU16(c, static_cast<UInt32>(sps.size()));
  c.insert(c.end(), sps.begin(), sps.end());
  c.push_back(1);  // one PPS
  PutU16(c, static_cast<UInt32>(pps.size()));
  c.insert(c.end(), pps.begin(), pps.end());
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144 || profile == 244) {
    c.push_back(0xFC | 1);  // chroma_format 4:2:0
    c.push_back(0xF8 | 0);  // 8-bit luma
    c.push_back(0xF8 | 0);  // 8-bit chroma
    c.push_back(0);         // no SPS extensions
  }
  return c;
}

std::vector<UInt8> MakeImageDescription(const DescriptionFields& f, const std::vector<UInt8>& avcC) {
  std::vector<UInt8> extensions;
  PutAtom(extensions, FOUR_CHAR_CODE("avcC"), avcC);

  std::vector<UInt8> colr;
  PutU32(colr, FOUR_CHAR_CODE("nclc"));
  PutU16(colr, kColourPrimaries);
  PutU16(colr, kTransferFunction);
  PutU16(colr, kColourMatrix);
  PutAtom(extensions, FOUR_CHAR_CODE("colr"), colr);

  std::vector<UInt8> pasp;
  PutU32(pasp, 1);
  PutU32(pasp, 1);
  PutAtom(extensions, FOUR_CHAR_CODE("pasp"), pasp);

  if (f.width != f.codedWidth || f.height != f.codedHeight) {
    // Clean aperture: the host's picture at the top left of the padded one. Offsets are the
    // aperture's centre minus the picture's centre, -1/2 per padded column or row.
    std::vector<UInt8> clap;
    PutU32(clap, static_cast<UInt32>(f.width));
    PutU32(clap, 1);
    PutU32(clap, static_cast<UInt32>(f.height));
    PutU32(clap, 1);
    PutU32(clap, static_cast<UInt32>(f.width - f.codedWidth));
    PutU32(clap, 2);
    PutU32(clap, static_cast<UInt32>(f.height - f.codedHeight));
    PutU32(clap, 2);
    PutAtom(extensions, FOUR_CHAR_CODE("clap"), clap);
  }

  ImageDescription d{};
  d.idSize = static_cast<SInt32>(sizeof(ImageDescription) + extensions.size());
  d.cType = kH264CodecType;
  d.dataRefIndex = 0;
  d.version = 0;
  d.revisionLevel = 0;
  d.vendor = 0;
  d.temporalQuality = f.temporalQuality;
  d.spatialQuality = f.spatialQuality;
  d.width = static_cast<SInt16>(f.codedWidth);
  d.height = static_cast<SInt16>(f.codedHeight);
  d.hRes = 72 << 16;
  d.vRes = 72 << 16;
  d.dataSize = 0;
  d.frameCount = 1;
  static constexpr char kName[] = "H.264";
  d.name[0] = sizeof kName - 1;
  std::memcpy(d.name + 1, kName, sizeof kName - 1);
  d.depth = 24;
  d.clutID = -1;

  std::vector<UInt8> out(sizeof d + extensions.size());
  std::memcpy(out.data(), &d, sizeof d);
  if (!extensions.empty()) std::memcpy(out.data() + sizeof d, extensions.data(), extensions.size());
  return out;
}

}  // namespace quorvel::codec
