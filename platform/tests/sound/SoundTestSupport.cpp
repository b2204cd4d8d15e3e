/*
 * Runs outside audio tools for the sound tests and reads, decodes and rewraps imported sounds.
 * ParseDescription turns the raw description bytes into fields and atoms; DecodePackets sets up
 * libavcodec from that result, then feeds it the packets read from the sound's data file.
 * WriteSoundMovie goes the other way: it takes the joined packet bytes and builds a movie around
 * them in memory through AtomWriter, which GstreamerFrames or another tool can then open. Failure
 * is reported by an empty vector, false or -1, so callers must check before comparing samples.
 */
#include "SoundTestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace quorvel::sound::testing {

namespace {

// The peers found when the tests were configured; empty for one that was not.
#ifdef QUORVEL_FFMPEG
constexpr const char* kFfmpeg = QUORVEL_FFMPEG;
#else
constexpr const char* kFfmpeg = "";
#endif
#ifdef QUORVEL_LAME
constexpr const char* kLame = QUORVEL_LAME;
#else
constexpr const char* kLame = "";
#endif
#ifdef QUORVEL_GST_LAUNCH
constexpr const char* kGstLaunch = QUORVEL_GST_LAUNCH;
#else
constexpr const char* kGstLaunch = "";
#endif

// Runs program with the arguments (a shell fragment), its messages going where the test's
// go; true when the program was found and exits 0.
bool RunPeer(const char* program, const std::string& args) {
  // The empty check must come first: without a program name the shell would take the first
  // argument as the command. The arguments reach the shell as they stand, so the caller quotes
  // paths with blanks.
  return *program != '\0' && std::system((std::string(program) + " " + args).c_str()) == 0;
}

}  // namespace

bool HaveFfmpeg() { return *kFfmpeg != '\0'; }
bool Ffmpeg(const std::string& args) { return RunPeer(kFfmpeg, "-nostdin -hide_banner -loglevel error -y " + args); }

bool HaveLame() { return *kLame != '\0'; }
bool Lame(const std::string& args) { return RunPeer(kLame, "--quiet " + args); }

bool HaveGstreamer() { return *kGstLaunch != '\0'; }

long GstreamerFrames(const std::string& movie, int channels, const std::string& scratch) {
  if (!HaveGstreamer()) return -1;
  const std::string command =
      std::string(kGstLaunch) + " -q filesrc location='" + movie +
      "' ! qtdemux ! decodebin ! audioconvert ! audio/x-raw,format=F32LE ! filesink location='" + scratch + "'";
  if (!quorvel::testing::RunQuietly(command)) return -1;
  // The caps fix the sample format at 4 bytes but not the channel count, so channels must be the
  // count the movie decodes to, and not 0. For stereo, 352800 bytes / (4 * 2) gives 44100 frames.
  return long(ReadFile(scratch).size() / (4u * unsigned(channels)));
}

std::string FourCC(OSType code) {
  std::string s;
  // Takes the high byte first, so 0x6D703461 gives "mp4a" on a host of either byte order.
  for (int shift = 24; shift >= 0; shift -= 8) s += char((code >> shift) & 0xFF);
  return s;
}

namespace {

// Reads n big-endian bytes, n at most 4, without a bounds check: callers test the length first.
// The bytes 00 00 01 02 give 258.
UInt32 Be(const UInt8* p, int n) {
  UInt32 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Splits a byte range into sibling atoms without descending into them. *ok is only ever cleared
// here, so the caller sets it to true first and can pass the same flag through several calls.
std::vector<Atom> Atoms(const UInt8* p, const UInt8* end, bool* ok) {
  std::vector<Atom> atoms;
  while (end - p >= 8) {
    const UInt32 size = Be(p, 4);
    // The size counts the 8-byte header. A size of 0 would keep the loop in place for good, and
    // one of 1 to 7 would put the payload's end before its start.
    if (size < 8 || size > UInt32(end - p)) {
      *ok = false;
      break;
    }
    atoms.push_back({Be(p + 4, 4), std::vector<UInt8>(p + 8, p + size)});
    p += size;
  }
  // Catches 1 to 7 stray bytes after the last whole atom, too few for another header.
  if (p != end) *ok = false;
  return atoms;
}

// The DecoderSpecificInfo inside an 'esds' payload.
std::vector<UInt8> SpecificInfo(const std::vector<UInt8>& esds) {
  std::size_t i = 4;  // version and flags
  // Reads one descriptor header at i: a tag, then a length of up to 4 bytes with 7 bits in each,
  // the top bit meaning that more follow. The length bytes 80 80 80 22 give 34. It leaves i at the
  // descriptor's content.
  auto descriptor = [&](UInt8* tag, std::size_t* length) {
    if (i >= esds.size()) return false;
    *tag = esds[i++];
    *length = 0;
    for (int k = 0; k < 4 && i < esds.size(); ++k) {
      const UInt8 b = esds[i++];
      *length = (*length << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    return true;
  };
  UInt8 tag = 0;
  std::size_t length = 0;
  if (!descriptor(&tag, &length) || tag != 3) return {};
  // Steps over the ES_ID (2 bytes) and the flags byte to the nested decoder configuration.
  i += 3;
  if (!descriptor(&tag, &length) || tag != 4) return {};
  // Steps over the object type, stream type, buffer size and the two bit rates: 1 + 1 + 3 + 4 + 4
  // bytes.
  i += 13;
  if (!descriptor(&tag, &length) || tag != 5 || i + length > esds.size()) return {};
  return std::vector<UInt8>(esds.begin() + std::ptrdiff_t(i), esds.begin() + std::ptrdiff_t(i + length));
}

}  // namespace

// Each early return leaves ok false, with the fields read so far filled in, so a caller can tell a
// truncated description from a whole one. The fixed part is 36, 52 or 72 bytes by version, and the
// extension atoms start right after it.
Description ParseDescription(const std::vector<UInt8>& bytes) {
  Description d;
  if (bytes.size() < 36) return d;
  const UInt8* p = bytes.data();
  d.size = Be(p, 4);
  d.format = Be(p + 4, 4);
  d.dataRefIndex = UInt16(Be(p + 14, 2));
  d.version = UInt16(Be(p + 16, 2));
  d.channels = UInt16(Be(p + 24, 2));
  d.sampleSize = UInt16(Be(p + 26, 2));
  d.compressionID = SInt16(Be(p + 28, 2));
  d.rateField = Be(p + 32, 4);
  std::size_t extensions = 36;
  if (d.version == 1) {
    if (bytes.size() < 52) return d;
    d.samplesPerPacket = Be(p + 36, 4);
    d.bytesPerPacket = Be(p + 40, 4);
    d.bytesPerFrame = Be(p + 44, 4);
    d.bytesPerSample = Be(p + 48, 4);
    extensions = 52;
  } else if (d.version == 2) {
    if (bytes.size() < 72) return d;
    // The version 2 rate is a big-endian double. Its bits are put together as an integer and
    // copied over, so 0x40E5888000000000 becomes 44100.0.
    UInt64 bits = (UInt64(Be(p + 40, 4)) << 32) | Be(p + 44, 4);
    std::memcpy(&d.v2Rate, &bits, sizeof bits);
    d.v2Channels = Be(p + 48, 4);
    d.v2Bits = Be(p + 56, 4);
    d.v2Flags = Be(p + 60, 4);
    d.v2BytesPerPacket = Be(p + 64, 4);
    d.v2FramesPerPacket = Be(p + 68, 4);
    extensions = 72;
  }
  // Starts from the size check; the Atoms calls below can then only turn it false.
  bool ok = d.size == bytes.size();
  d.extensions = Atoms(p + extensions, p + bytes.size(), &ok);
  for (const Atom& a : d.extensions) {
    if (a.type != FOUR_CHAR_CODE("wave")) continue;
    // The terminator is an atom of size 8 and type 0.
    d.wave = Atoms(a.payload.data(), a.payload.data() + a.payload.size(), &ok);
    for (const Atom& w : d.wave) {
      if (w.type == FOUR_CHAR_CODE("esds")) d.audioSpecificConfig = SpecificInfo(w.payload);
    }
  }
  d.ok = ok;
  return d;
}

std::vector<UInt8> PacketBytes(const ImportedSound& sound) {
  std::vector<UInt8> all;
  for (const ImportedPacket& p : sound.packets) {
    // Kept as an offset because resize may move the buffer; the read address is taken afresh after
    // it.
    const std::size_t at = all.size();
    all.resize(at + p.size);
    std::size_t got = 0;
    if (!sound.dataFile.ReadAt(p.offset, all.data() + at, p.size, &got).ok() || got != p.size) return {};
  }
  return all;
}

// *s16 is written only when a frame comes out, so it keeps the caller's value if the format has no
// decoder here, the decoder does not open or nothing decodes.
std::vector<UInt8> DecodePackets(const ImportedSound& sound, bool* s16) {
  const Description d = ParseDescription(sound.description);
  AVCodecID id = AV_CODEC_ID_NONE;
  if (d.format == FOUR_CHAR_CODE(".mp3")) id = AV_CODEC_ID_MP3;
  if (d.format == FOUR_CHAR_CODE("mp4a")) id = AV_CODEC_ID_AAC;
  if (d.format == FOUR_CHAR_CODE("ima4")) id = AV_CODEC_ID_ADPCM_IMA_QT;
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) return {};
  AVCodecContext* cc = avcodec_alloc_context3(codec);
  const int channels = d.version == 2 ? int(d.v2Channels) : d.channels;
  av_channel_layout_default(&cc->ch_layout, channels);
  // The older layouts hold the rate as 16.16 fixed point: 0xAC440000 >> 16 is 44100.
  cc->sample_rate = d.version == 2 ? int(d.v2Rate) : int(d.rateField >> 16);
  cc->block_align = int(d.bytesPerFrame);
  if (!d.audioSpecificConfig.empty()) {
    // libavcodec may read past the end of extradata, hence the zeroed padding. The context owns
    // the block, and avcodec_free_context releases it.
    cc->extradata = static_cast<uint8_t*>(av_mallocz(d.audioSpecificConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(cc->extradata, d.audioSpecificConfig.data(), d.audioSpecificConfig.size());
    cc->extradata_size = int(d.audioSpecificConfig.size());
  }
  std::vector<UInt8> out;
  if (avcodec_open2(cc, codec, nullptr) < 0) {
    avcodec_free_context(&cc);
    return out;
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // One packet may give no frame or several, so this takes frames until the decoder has none
  // ready. Planar samples are interleaved on the way out: for 16-bit stereo, sample i of channel 1
  // comes from plane 1 at i * 2, or from (i * 2 + 1) * 2 in packed data.
  auto drain = [&] {
    while (avcodec_receive_frame(cc, frame) == 0) {
      const auto fmt = AVSampleFormat(frame->format);
      const int bytes = av_get_bytes_per_sample(fmt);
      *s16 = av_get_packed_sample_fmt(fmt) == AV_SAMPLE_FMT_S16;
      const bool planar = av_sample_fmt_is_planar(fmt) != 0;
      const int ch = frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i) {
        for (int c = 0; c < ch; ++c) {
          const UInt8* s =
              planar ? frame->extended_data[c] + i * bytes : frame->extended_data[0] + (i * ch + c) * bytes;
          out.insert(out.end(), s, s + bytes);
        }
      }
      av_frame_unref(frame);
    }
  };
  for (const ImportedPacket& p : sound.packets) {
    av_new_packet(pkt, int(p.size));
    std::size_t got = 0;
    // A failed or short read ends the feeding, but what was decoded up to there is still flushed
    // and returned.
    if (!sound.dataFile.ReadAt(p.offset, pkt->data, p.size, &got).ok() || got != p.size) break;
    avcodec_send_packet(cc, pkt);
    av_packet_unref(pkt);
    drain();
  }
  // The null packet tells the decoder that the input is over, so the last drain gets the frames it
  // was holding back.
  avcodec_send_packet(cc, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&cc);
  return out;
}

namespace {

// Builds nested big-endian atoms in one growing buffer. Begin and End must pair up like brackets,
// since open is a stack of the start offsets of unfinished atoms.
class AtomWriter {
 public:
  void U8(UInt32 v) { bytes.push_back(UInt8(v)); }
  void U16(UInt32 v) {
    U8(v >> 8);
    U8(v);
  }
  void U32(UInt32 v) {
    U16(v >> 16);
    U16(v);
  }
  void Zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }
  void Append(const std::vector<UInt8>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
  void Matrix() {
    for (UInt32 v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) U32(v);
  }
  std::size_t Begin(const char* type) {
    open.push_back(bytes.size());
    U32(0);
    for (int i = 0; i < 4; ++i) U8(UInt8(type[i]));
    return open.back();
  }
  // Fills in the size that Begin left as 0, now that the content is known. An atom with 12 bytes
  // of content gets 20, written 00 00 00 14.
  void End() {
    const std::size_t at = open.back();
    open.pop_back();
    const UInt32 size = UInt32(bytes.size() - at);
    for (int i = 0; i < 4; ++i) bytes[at + i] = UInt8(size >> (24 - 8 * i));
  }
  std::vector<UInt8> bytes;
  std::vector<std::size_t> open;
};

bool IsPcm(OSType format) {
  const std::string name = FourCC(format);
  for (const char* pcm : {"twos", "sowt", "raw ", "in24", "in32", "fl32", "fl64", "lpcm", "alaw", "ulaw"}) {
    if (name == pcm) return true;
  }
  return false;
}

}  // namespace

// The media goes ahead of 'moov' so that its file offset is known when the chunk table is written.
// The movie and the media share the sample rate as time scale, so durations and the edit need no
// conversion.
bool WriteSoundMovie(const std::string& path, const ImportedSound& sound) {
  const std::vector<UInt8> media = PacketBytes(sound);
  if (media.empty()) return false;
  const bool pcm = IsPcm(sound.format);
  UInt32 total = 0;
  for (const ImportedPacket& p : sound.packets) total += p.duration;
  const UInt32 scale = sound.sampleRate;

  AtomWriter w;
  w.Begin("ftyp");
  w.U32(FOUR_CHAR_CODE("qt  "));
  w.U32(0x200);
  w.U32(FOUR_CHAR_CODE("qt  "));
  w.End();
  w.Begin("mdat");
  // Taken after the 'mdat' header, so it points at the first media byte: 20 bytes of 'ftyp' + 8 of
  // header = 28.
  const UInt32 chunk = UInt32(w.bytes.size());
  w.Append(media);
  w.End();

  w.Begin("moov");
  w.Begin("mvhd");
  w.Zeros(12);  // version, flags, times
  w.U32(scale);
  w.U32(UInt32(sound.playableDuration));
  w.U32(0x00010000);
  w.U16(0x0100);
  w.Zeros(10);
  w.Matrix();
  w.Zeros(24);
  w.U32(2);
  w.End();
  w.Begin("trak");
  w.Begin("tkhd");
  w.U32(0xF);
  w.Zeros(8);
  w.U32(1);  // track ID
  w.Zeros(4);
  w.U32(UInt32(sound.playableDuration));
  w.Zeros(12);  // reserved, layer, alternate group
  w.U16(0x0100);
  w.Zeros(2);
  w.Matrix();
  w.Zeros(8);
  w.End();
  w.Begin("edts");
  w.Begin("elst");
  w.Zeros(4);
  w.U32(1);
  w.U32(UInt32(sound.playableDuration));
  // The edit starts this far into the media: with mediaStart 1024 and playableDuration 44100,
  // frames 1024 up to 45124 play.
  w.U32(UInt32(sound.mediaStart));
  w.U32(0x00010000);
  w.End();
  w.End();
  w.Begin("mdia");
  w.Begin("mdhd");
  w.Zeros(12);
  w.U32(scale);
  w.U32(total);
  w.Zeros(4);
  w.End();
  w.Begin("hdlr");
  w.Zeros(4);
  w.U32(FOUR_CHAR_CODE("mhlr"));
  w.U32(FOUR_CHAR_CODE("soun"));
  w.Zeros(13);  // manufacturer, flags, mask, empty counted name
  w.End();
  w.Begin("minf");
  w.Begin("smhd");
  w.Zeros(8);
  w.End();
  w.Begin("dinf");
  w.Begin("dref");
  w.Zeros(4);
  w.U32(1);
  w.Begin("alis");
  w.U32(1);  // self reference
  w.End();
  w.End();
  w.End();
  w.Begin("stbl");
  w.Begin("stsd");
  w.Zeros(4);
  w.U32(1);
  // Already a whole atom with its own size and type, so it needs no Begin and End.
  w.Append(sound.description);
  w.End();
  w.Begin("stts");
  w.Zeros(4);
  if (pcm) {
    w.U32(1);
    w.U32(total);
    w.U32(1);
  } else {
    // Joins neighbouring packets of equal duration into runs: 1024, 1024, 1024, 500 becomes (3,
    // 1024), (1, 500).
    std::vector<std::pair<UInt32, UInt32>> runs;
    for (const ImportedPacket& p : sound.packets) {
      if (!runs.empty() && runs.back().second == p.duration) {
        ++runs.back().first;
      } else {
        runs.push_back({1, p.duration});
      }
    }
    w.U32(UInt32(runs.size()));
    for (const auto& [count, delta] : runs) {
      w.U32(count);
      w.U32(delta);
    }
  }
  w.End();
  const UInt32 samples = pcm ? total : UInt32(sound.packets.size());
  w.Begin("stsc");
  w.Zeros(4);
  w.U32(1);
  w.U32(1);
  w.U32(samples);
  w.U32(1);
  w.End();
  w.Begin("stsz");
  w.Zeros(4);
  if (pcm) {
    // Bytes per PCM frame, the same for all samples: 16384 bytes lasting 4096 frames give 4.
    // Element 0 exists because empty media returned early.
    w.U32(sound.packets[0].size / sound.packets[0].duration);
    w.U32(samples);
  } else {
    // A common size of 0 says that a table with one size per sample follows.
    w.U32(0);
    w.U32(samples);
    for (const ImportedPacket& p : sound.packets) w.U32(p.size);
  }
  w.End();
  w.Begin("stco");
  w.Zeros(4);
  w.U32(1);
  w.U32(chunk);
  w.End();
  w.End();  // stbl
  w.End();  // minf
  w.End();  // mdia
  w.End();  // trak
  w.End();  // moov
  WriteFile(path, w.bytes);
  return true;
}

}  // namespace quorvel::sound::testing
