#include "SoundTestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace quorvel::sound::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/quorvel-sound-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool HaveFfmpeg() {
#ifdef QUORVEL_FFMPEG
  return true;
#else
  return false;
#endif
}

bool Ffmpeg(const std::string& args) {
#ifdef QUORVEL_FFMPEG
  const std::string command = std::string(QUORVEL_FFMPEG) + " -nostdin -hide_banner -loglevel error -y " + args;
  return std::system(command.c_str()) == 0;
#else
  (void)args;
  return false;
#endif
}

std::vector<UInt8> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<UInt8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<UInt8>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string FourCC(OSType code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += char((code >> shift) & 0xFF);
  return s;
}

namespace {

UInt32 Be(const UInt8* p, int n) {
  UInt32 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::vector<Atom> Atoms(const UInt8* p, const UInt8* end, bool* ok) {
  std::vector<Atom> atoms;
  while (end - p >= 8) {
    const UInt32 size = Be(p, 4);
    if (size < 8 || size > UInt32(end - p)) {
      *ok = false;
      break;
    }
    atoms.push_back({Be(p + 4, 4), std::vector<UInt8>(p + 8, p + size)});
    p += size;
  }
  if (p != end) *ok = false;
  return atoms;
}

// The DecoderSpecificInfo inside an 'esds' payload.
std::vector<UInt8> SpecificInfo(const std::vector<UInt8>& esds) {
  std::size_t i = 4;  // version and flags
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
  i += 3;
  if (!descriptor(&tag, &length) || tag != 4) return {};
  i += 13;
  if (!descriptor(&tag, &length) || tag != 5 || i + length > esds.size()) return {};
  return std::vector<UInt8>(esds.begin() + std::ptrdiff_t(i), esds.begin() + std::ptrdiff_t(i + length));
}

}  // namespace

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
    UInt64 bits = (UInt64(Be(p + 40, 4)) << 32) | Be(p + 44, 4);
    std::memcpy(&d.v2Rate, &bits, sizeof bits);
    d.v2Channels = Be(p + 48, 4);
    d.v2Bits = Be(p + 56, 4);
    d.v2Flags = Be(p + 60, 4);
    d.v2BytesPerPacket = Be(p + 64, 4);
    d.v2FramesPerPacket = Be(p + 68, 4);
    extensions = 72;
  }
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
    const std::size_t at = all.size();
    all.resize(at + p.size);
    if (pread(sound.dataFd, all.data() + at, p.size, off_t(p.offset)) != ssize_t(p.size)) return {};
  }
  return all;
}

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
  cc->sample_rate = d.version == 2 ? int(d.v2Rate) : int(d.rateField >> 16);
  cc->block_align = int(d.bytesPerFrame);
  if (!d.audioSpecificConfig.empty()) {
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
    if (pread(sound.dataFd, pkt->data, p.size, off_t(p.offset)) != ssize_t(p.size)) break;
    avcodec_send_packet(cc, pkt);
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(cc, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&cc);
  return out;
}

}  // namespace quorvel::sound::testing
