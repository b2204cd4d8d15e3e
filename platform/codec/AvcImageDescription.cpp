// Image description bytes.
#include "AvcImageDescription.h"

#include <cstring>

#include "platform/AtomBuilder.h"
#include "platform/BigEndian.h"

namespace quorvel::codec {
namespace {

// Bits of an RBSP, most significant first. Reading past the end sets `over`.
class BitReader {
 public:
  // The reader keeps a reference to the vector, so the bytes must outlive it and stay unchanged
  // while it reads.
  explicit BitReader(const std::vector<UInt8>& bytes) : bytes_(bytes) {}
  UInt32 Bit() {
    if (at_ >= bytes_.size() * 8) {
      over = true;
      return 0;
    }
    const UInt32 bit = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return bit;
  }
  // Bits past the width of v are shifted out, so a count above 32 serves to skip a field; only the
  // position then matters.
  UInt32 Bits(int n) {
    UInt32 v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
  // Exp-Golomb code: n zeros, a one, then n more bits, giving 2^n - 1 plus those bits. The loop
  // consumes the one. For 00101, zeros is 2 and the last bits are 01, so the value is 3 + 1 = 4.
  // More than 31 zeros counts as reading past the end, which keeps the shift below 32 and the loop
  // finite.
  UInt32 Golomb() {
    int zeros = 0;
    while (Bit() == 0 && !over) {
      if (++zeros > 31) over = true;
    }
    return over ? 0 : (UInt32{1} << zeros) - 1 + Bits(zeros);
  }
  std::size_t at() const { return at_; }
  bool over = false;

 private:
  const std::vector<UInt8>& bytes_;
  std::size_t at_ = 0;
};

class BitWriter {
 public:
  void Bits(UInt32 v, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  void Bit(UInt32 bit) {
    // A fresh zero byte starts every eighth bit, so only ones need storing and an unfinished last
    // byte is already padded with zeros.
    if (used_ % 8 == 0) bytes.push_back(0);
    if (bit) bytes.back() |= static_cast<UInt8>(0x80 >> (used_ % 8));
    ++used_;
  }
  std::vector<UInt8> bytes;

 private:
  std::size_t used_ = 0;
};

// There is no bounds check: i must be below bytes.size() * 8.
bool BitAt(const std::vector<UInt8>& bytes, std::size_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

// Walks the SPS field by field only to find where the VUI timing starts and ends, then splices new
// timing between the untouched bits on either side. Field lengths vary, so one misread field would
// shift all later ones; every case the walk does not handle returns the input.
std::vector<UInt8> WithNominalRate(const std::vector<UInt8>& sps, UInt32 rateNum, UInt32 rateDen, bool fixed) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7 || (rateNum != 0 && rateDen == 0)) return sps;
  std::vector<UInt8> rbsp;  // without the header byte and the emulation prevention bytes
  for (std::size_t i = 1, zeros = 0; i < sps.size(); ++i) {
    // A 3 after two zeros was inserted to avoid a start code and is not payload: 00 00 03 01 is
    // read as 00 00 01.
    if (zeros >= 2 && sps[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = sps[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(sps[i]);
  }
  BitReader r(rbsp);
  const UInt32 profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level
  r.Golomb();  // seq_parameter_set_id
  // Only these profiles carry the chroma format and bit depth fields; reading them for another
  // profile would misplace everything after.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
      profile == 135) {
    if (r.Golomb() == 3) r.Bit();  // chroma_format_idc, separate_colour_plane_flag
    r.Golomb();                    // bit depths
    r.Golomb();
    r.Bit();                       // qpprime_y_zero_transform_bypass_flag
    if (r.Bit() != 0) return sps;  // scaling matrices
  }
  r.Golomb();  // log2_max_frame_num_minus4
  const UInt32 pocType = r.Golomb();
  // Type 0 has one more field here and type 2 has none.
  if (pocType == 0) {
    r.Golomb();
  } else if (pocType != 2) {
    return sps;
  }
  r.Golomb();  // max_num_ref_frames
  r.Bit();     // gaps_in_frame_num_value_allowed_flag
  r.Golomb();  // picture size in macroblocks
  r.Golomb();
  if (r.Bit() == 0) r.Bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.Bit();                    // direct_8x8_inference_flag
  if (r.Bit() != 0) {         // frame cropping
    for (int i = 0; i < 4; ++i) r.Golomb();
  }
  if (r.Bit() == 0) return sps;                      // no VUI
  if (r.Bit() != 0 && r.Bits(8) == 255) r.Bits(32);  // aspect ratio, extended SAR
  if (r.Bit() != 0) r.Bit();                         // overscan
  if (r.Bit() != 0) {                                // video signal type
    r.Bits(4);
    if (r.Bit() != 0) r.Bits(24);  // colour description
  }
  if (r.Bit() != 0) {  // chroma sample location
    r.Golomb();
    r.Golomb();
  }
  const std::size_t timingAt = r.at();
  // Two 32-bit numbers and the fixed rate flag, 65 bits in all.
  if (r.Bit() != 0) r.Bits(65);
  const std::size_t restAt = r.at();
  // One test of over covers the whole walk, since it stays set. Both flags lie after restAt, so
  // they are copied with the rest.
  if (r.Bit() != 0 || r.Bit() != 0 || r.over) return sps;  // HRD parameters follow
  // Ends just past the last one bit, which is the stop bit. The zeros after it are dropped because
  // the new timing may change the alignment; the writer pads the last byte anew.
  std::size_t stop = rbsp.size() * 8;
  while (stop > restAt && !BitAt(rbsp, stop - 1)) --stop;
  if (stop <= restAt) return sps;  // no stop bit

  BitWriter w;
  for (std::size_t i = 0; i < timingAt; ++i) w.Bit(BitAt(rbsp, i));
  w.Bit(rateNum != 0 ? 1 : 0);
  if (rateNum != 0) {
    // For 30000/1001 frames per second this writes 1001 and 60000.
    w.Bits(rateDen, 32);                           // num_units_in_tick
    w.Bits(static_cast<UInt32>(2 * rateNum), 32);  // time_scale: two ticks a frame
    w.Bit(fixed ? 1 : 0);
  }
  for (std::size_t i = restAt; i < stop; ++i) w.Bit(BitAt(rbsp, i));  // up to the stop bit
  std::vector<UInt8> out{sps[0]};
  std::size_t zeros = 0;
  for (UInt8 b : w.bytes) {
    // Puts the emulation prevention back, as the new timing can create or remove runs of zeros: 00
    // 00 01 becomes 00 00 03 01. The count restarts after the inserted byte.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::vector<UInt8> MakeAvcConfiguration(const std::vector<UInt8>& sps, const std::vector<UInt8>& pps) {
  std::vector<UInt8> c;
  // Both lengths are stored in 16 bits, and sps[1] to sps[3] are read below.
  if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF) return c;
  const UInt8 profile = sps[1];
  c.push_back(1);        // configurationVersion
  c.push_back(profile);  // AVCProfileIndication
  c.push_back(sps[2]);   // profile_compatibility
  c.push_back(sps[3]);   // AVCLevelIndication
  // Six reserved one bits, then 3: each NAL unit in the samples has a 4-byte length prefix.
  c.push_back(0xFF);     // lengthSizeMinusOne = 3
  c.push_back(0xE1);     // one SPS
  core::AppendU16(c, static_cast<UInt16>(sps.size()));
  c.insert(c.end(), sps.begin(), sps.end());
  c.push_back(1);  // one PPS
  core::AppendU16(c, static_cast<UInt16>(pps.size()));
  c.insert(c.end(), pps.begin(), pps.end());
  // These profiles end the record with four more bytes. Their values are constants, not read from
  // the SPS, so they hold only for 8-bit 4:2:0 streams.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144 || profile == 244) {
    c.push_back(0xFC | 1);  // chroma_format 4:2:0
    c.push_back(0xF8 | 0);  // 8-bit luma
    c.push_back(0xF8 | 0);  // 8-bit chroma
    c.push_back(0);         // no SPS extensions
  }
  return c;
}

std::vector<UInt8> MakeImageDescription(const DescriptionFields& f, const std::vector<UInt8>& avcC) {
  core::AtomBuilder extensions;
  extensions.Atom(FOUR_CHAR_CODE("avcC"), avcC);

  extensions.Begin(FOUR_CHAR_CODE("colr"));
  extensions.U32(FOUR_CHAR_CODE("nclc"));
  extensions.U16(kColourPrimaries);
  extensions.U16(kTransferFunction);
  extensions.U16(kColourMatrix);
  extensions.End();

  extensions.Begin(FOUR_CHAR_CODE("pasp"));
  extensions.U32(1);
  extensions.U32(1);
  extensions.End();

  if (f.width != f.codedWidth || f.height != f.codedHeight) {
    // Clean aperture: the host's picture at the top left of the padded one. Offsets are the
    // aperture's centre minus the picture's centre, -1/2 per padded column or row.
    extensions.Begin(FOUR_CHAR_CODE("clap"));
    extensions.U32(static_cast<UInt32>(f.width));
    extensions.U32(1);
    extensions.U32(static_cast<UInt32>(f.height));
    extensions.U32(1);
    // A width of 639 coded as 640 gives -1 over 2. The cast keeps the negative numerator as two's
    // complement.
    extensions.U32(static_cast<UInt32>(f.width - f.codedWidth));
    extensions.U32(2);
    extensions.U32(static_cast<UInt32>(f.height - f.codedHeight));
    extensions.U32(2);
    extensions.End();
  }
  const std::vector<UInt8>& atoms = extensions.bytes();

  ImageDescription d{};
  // The size counts the fixed part and the extensions, and must equal the length of the buffer
  // returned.
  d.idSize = static_cast<SInt32>(sizeof(ImageDescription) + atoms.size());
  d.cType = kH264CodecType;
  d.dataRefIndex = 0;
  d.version = 0;
  d.revisionLevel = 0;
  d.vendor = 0;
  d.temporalQuality = f.temporalQuality;
  d.spatialQuality = f.spatialQuality;
  d.width = static_cast<SInt16>(f.codedWidth);
  d.height = static_cast<SInt16>(f.codedHeight);
  // 72 dots per inch in 16.16 fixed point.
  d.hRes = 72 << 16;
  d.vRes = 72 << 16;
  d.dataSize = 0;
  d.frameCount = 1;
  static constexpr char kName[] = "H.264";
  // A Pascal string: a length byte of 5, then the characters without their terminator. The rest of
  // the field is zero from the initialisation of d.
  d.name[0] = sizeof kName - 1;
  std::memcpy(d.name + 1, kName, sizeof kName - 1);
  d.depth = 24;
  d.clutID = -1;

  std::vector<UInt8> out(sizeof d + atoms.size());
  // The struct is copied as it lies in memory, so its layout is the output format.
  std::memcpy(out.data(), &d, sizeof d);
  std::memcpy(out.data() + sizeof d, atoms.data(), atoms.size());
  return out;
}

}  // namespace quorvel::codec
