// Sound files made by ffmpeg import with the sound description their format calls for, and their
// packets hold exactly the sound ffmpeg decodes from the source.
#include <gtest/gtest.h>

#include <string>

#include "SoundTestSupport.h"
#include "platform/testing/Peers.h"

namespace quorvel::sound::testing {
namespace {

struct FormatCase {
  const char* name;
  const char* file;    // the source's name; ffmpeg picks its muxer by it
  const char* encode;  // ffmpeg output options, or the lame tool's after "lame "
  int rate;
  int channels;
  const char* format;
  UInt16 version;
  UInt16 sampleSize;
  SInt16 compressionID;
  UInt32 samplesPerPacket;  // version 1
  UInt32 bytesPerFrame;     // version 1
  int enda;                 // 'enda' value in 'wave', -1 for none
  bool decoded;
  // ffmpeg output options whose output equals the stored bytes; nullptr: the packets are
  // decoded and compared with ffmpeg's decoding of the source.
  const char* reference;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

const FormatCase kCases[] = {
    {"Mp3Cbr", "cbr.mp3", "-c:a libmp3lame -b:a 128k", 44100, 2, ".mp3", 1, 16, -2, 1152, 0, -1, false, nullptr},
    {"Mp3VbrXing", "vbr.mp3", "-c:a libmp3lame -q:a 2", 44100, 2, ".mp3", 1, 16, -2, 1152, 0, -1, false, nullptr},
    {"Mp3Id3Tags", "tags.mp3",
     "-c:a libmp3lame -b:a 96k -id3v2_version 3 -write_id3v1 1 -metadata title=Quorvel -metadata "
     "artist=Somebody -metadata comment=0123456789abcdef0123456789abcdef0123456789abcdef",
     48000, 2, ".mp3", 1, 16, -2, 1152, 0, -1, false, nullptr},
    {"Mp3WithoutTag", "plain.mp3", "-c:a libmp3lame -b:a 64k -write_xing 0", 32000, 2, ".mp3", 1, 16, -2, 1152, 0, -1,
     false, nullptr},
    {"LameCbr", "lame.mp3", "lame -b 128", 44100, 2, ".mp3", 1, 16, -2, 1152, 0, -1, false, nullptr},
    {"LameVbr", "lamev.mp3", "lame -V 2", 48000, 2, ".mp3", 1, 16, -2, 1152, 0, -1, false, nullptr},
    {"LameMono22k", "lamem.mp3", "lame -m m -V 5", 22050, 1, ".mp3", 1, 16, -2, 576, 0, -1, false, nullptr},
    {"Mp3Mono22k", "mono.mp3", "-c:a libmp3lame -q:a 5", 22050, 1, ".mp3", 1, 16, -2, 576, 0, -1, false, nullptr},
    {"AacAdts", "sound.aac", "-c:a aac -b:a 128k", 44100, 2, "mp4a", 1, 16, -2, 1024, 0, -1, false, nullptr},
    {"AacAdtsMono48k", "mono.adts", "-c:a aac -b:a 64k -f adts", 48000, 1, "mp4a", 1, 16, -2, 1024, 0, -1, false,
     nullptr},
    {"Wav16", "s16.wav", "-c:a pcm_s16le", 44100, 2, "sowt", 0, 16, 0, 0, 0, -1, false, "-c:a pcm_s16le -f s16le"},
    {"Wav24", "s24.wav", "-c:a pcm_s24le", 48000, 2, "in24", 1, 16, 0, 1, 6, 1, false, "-c:a pcm_s24le -f s24le"},
    {"WavFloat", "f32.wav", "-c:a pcm_f32le", 44100, 2, "fl32", 1, 16, 0, 1, 8, 1, false, "-c:a pcm_f32le -f f32le"},
    {"WavUnsigned8", "u8.wav", "-c:a pcm_u8", 22050, 1, "raw ", 0, 8, 0, 0, 0, -1, false, "-c:a pcm_u8 -f u8"},
    {"Wav96k", "hi.wav", "-c:a pcm_s16le", 96000, 2, "lpcm", 2, 0, 0, 0, 0, -1, false, "-c:a pcm_s16le -f s16le"},
    {"Aiff16", "s16.aiff", "-c:a pcm_s16be", 44100, 2, "twos", 0, 16, 0, 0, 0, -1, false, "-c:a pcm_s16be -f s16be"},
    {"Aiff24", "s24.aiff", "-c:a pcm_s24be", 44100, 2, "in24", 1, 16, 0, 1, 6, 0, false, "-c:a pcm_s24be -f s24be"},
    {"WavALaw", "alaw.wav", "-c:a pcm_alaw", 8000, 1, "alaw", 0, 16, 0, 0, 0, -1, false, "-c:a copy -f alaw"},
    {"WavMuLaw", "ulaw.wav", "-c:a pcm_mulaw", 8000, 2, "ulaw", 0, 16, 0, 0, 0, -1, false, "-c:a copy -f mulaw"},
    {"AiffIma4", "ima4.aiff", "-c:a adpcm_ima_qt", 44100, 2, "ima4", 1, 16, -2, 64, 68, -1, false, nullptr},
    {"WavImaAdpcm", "ima.wav", "-c:a adpcm_ima_wav", 44100, 2, "sowt", 0, 16, 0, 0, 0, -1, true,
     "-c:a pcm_s16le -f s16le"},
    {"Flac16", "s16.flac", "-c:a flac -sample_fmt s16", 44100, 2, "sowt", 0, 16, 0, 0, 0, -1, true,
     "-c:a pcm_s16le -f s16le"},
    {"Flac24", "s24.flac", "-c:a flac -sample_fmt s32", 48000, 2, "in24", 1, 16, 0, 1, 6, 1, true,
     "-c:a pcm_s24le -f s24le"},
    {"OggOpus", "sound.opus", "-c:a libopus -b:a 96k", 48000, 2, "fl32", 1, 16, 0, 1, 8, 1, true,
     "-c:a pcm_f32le -f f32le"},
    {"OggVorbis", "sound.ogg", "-c:a libvorbis", 44100, 1, "fl32", 1, 16, 0, 1, 4, 1, true, "-c:a pcm_f32le -f f32le"},
};

class ImportFormat : public ::testing::TestWithParam<FormatCase> {};

// A tone per channel (different ones, so that a channel swap shows), 1.3 s: not a whole number of
// packets for any format.
std::string ToneSource(int rate, int channels) {
  std::string expr = channels == 1 ? "0.5*sin(440*2*PI*t)" : "0.5*sin(440*2*PI*t)|0.4*sin(660*2*PI*t)";
  return "-f lavfi -i 'aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=1.3'";
}

bool IsLame(const FormatCase& c) { return std::string(c.encode).rfind("lame ", 0) == 0; }

bool MakeSource(const TempDir& dir, const FormatCase& c, const std::string& source) {
  if (!IsLame(c)) return Ffmpeg(ToneSource(c.rate, c.channels) + " " + c.encode + " '" + source + "'");
  const std::string wav = dir.File("input.wav");
  return Ffmpeg(ToneSource(c.rate, c.channels) + " -c:a pcm_s16le '" + wav + "'") &&
         Lame(std::string(c.encode + 5) + " '" + wav + "' '" + source + "'");
}

TEST_P(ImportFormat, DescriptionAndSoundMatchTheSource) {
  const FormatCase& c = GetParam();
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  if (IsLame(c) && !HaveLame()) QUORVEL_PEER_MISSING("lame not found");
  TempDir dir;
  const std::string source = dir.File(c.file);
  ASSERT_TRUE(MakeSource(dir, c, source));

  ImportedSound sound;
  ASSERT_EQ(ImportSoundFile(source.c_str(), &sound), noErr);
  const Description d = ParseDescription(sound.description);
  ASSERT_TRUE(d.ok) << "description atoms do not add up";
  EXPECT_EQ(FourCC(d.format), c.format);
  EXPECT_EQ(d.format, sound.format);
  EXPECT_EQ(d.dataRefIndex, 1);
  EXPECT_EQ(d.version, c.version);
  if (d.version == 2) {
    EXPECT_EQ(d.v2Rate, double(c.rate));
    EXPECT_EQ(d.v2Channels, UInt32(c.channels));
    EXPECT_EQ(d.v2Flags, 12u);  // signed integer, packed, little-endian
    EXPECT_EQ(d.v2BytesPerPacket, 2u * c.channels);
    EXPECT_EQ(d.v2FramesPerPacket, 1u);
  } else {
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.rateField, UInt32(c.rate) << 16);
    EXPECT_EQ(d.sampleSize, c.sampleSize);
    EXPECT_EQ(d.compressionID, c.compressionID);
  }
  if (d.version == 1) {
    EXPECT_EQ(d.samplesPerPacket, c.samplesPerPacket);
    EXPECT_EQ(d.bytesPerFrame, c.bytesPerFrame);
    EXPECT_EQ(d.bytesPerSample, 2u);
  }
  EXPECT_EQ(sound.sampleRate, UInt32(c.rate));
  EXPECT_EQ(sound.channels, c.channels);
  EXPECT_EQ(sound.dataIsDecoded, c.decoded);
  EXPECT_EQ(sound.otherStreams, 0);
  ASSERT_FALSE(sound.packets.empty());

  // 'wave': 'frma' naming the format, then 'mp4a' and 'esds' for AAC or 'enda' for wide PCM, then
  // the terminator.
  std::vector<std::string> wave;
  for (const Atom& a : d.wave) wave.push_back(FourCC(a.type));
  if (FourCC(d.format) == "mp4a") {
    ASSERT_EQ(wave, (std::vector<std::string>{"frma", "mp4a", "esds", std::string(4, '\0')}));
    const UInt8 rateIndex = c.rate == 44100 ? 4 : 3;
    EXPECT_EQ(d.audioSpecificConfig,
              (std::vector<UInt8>{UInt8(0x10 | rateIndex >> 1), UInt8((rateIndex & 1) << 7 | c.channels << 3)}));
  } else if (c.enda >= 0) {
    ASSERT_EQ(wave, (std::vector<std::string>{"frma", "enda", std::string(4, '\0')}));
    EXPECT_EQ(d.wave[1].payload, (std::vector<UInt8>{0, UInt8(c.enda)}));
  } else {
    EXPECT_TRUE(d.extensions.empty());
  }
  if (!d.wave.empty()) {
    EXPECT_EQ(d.wave[0].payload.size(), 4u);
  }

  SInt64 total = 0;
  for (const ImportedPacket& p : sound.packets) total += p.duration;
  ASSERT_GE(sound.mediaStart, 0);
  ASSERT_LE(sound.mediaStart + sound.playableDuration, total);

  const std::string reference = dir.File("reference.raw");
  // ffmpeg reads the sound from a movie that holds the description and packets as they are.
  const std::string movie = dir.File("sound.mov");
  const std::string fromMovie = dir.File("movie.raw");
  ASSERT_TRUE(WriteSoundMovie(movie, sound));
  if (c.reference != nullptr) {
    ASSERT_TRUE(Ffmpeg("-i '" + source + "' " + c.reference + " '" + reference + "'"));
    EXPECT_EQ(sound.mediaStart, 0);
    EXPECT_EQ(sound.playableDuration, total);
    const std::vector<UInt8> stored = PacketBytes(sound);
    const std::vector<UInt8> expected = ReadFile(reference);
    ASSERT_EQ(stored.size(), expected.size());
    EXPECT_TRUE(stored == expected) << "stored sound differs from ffmpeg's decoding";
    ASSERT_TRUE(Ffmpeg("-i '" + movie + "' " + c.reference + " '" + fromMovie + "'"));
    EXPECT_TRUE(ReadFile(fromMovie) == expected) << "ffmpeg reads other sound from the movie";
  } else {
    EXPECT_TRUE(sound.constantFramesPerPacket);
    bool s16 = false;
    const std::vector<UInt8> decoded = DecodePackets(sound, &s16);
    const std::string pcm = s16 ? " -c:a pcm_s16le -f s16le '" : " -c:a pcm_f32le -f f32le '";
    ASSERT_TRUE(Ffmpeg("-i '" + source + "'" + pcm + reference + "'"));
    const std::vector<UInt8> expected = ReadFile(reference);
    const std::size_t frameBytes = (s16 ? 2u : 4u) * c.channels;
    ASSERT_EQ(decoded.size(), std::size_t(total) * frameBytes);
    // The playable range is what ffmpeg plays of the source, sample for sample.
    ASSERT_EQ(expected.size(), std::size_t(sound.playableDuration) * frameBytes);
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.end(), decoded.begin() + std::ptrdiff_t(sound.mediaStart * frameBytes)))
        << "decoded packets differ from ffmpeg's decoding of the source";
    // From the movie, ffmpeg starts where the edit says; it may play the last packet whole.
    ASSERT_TRUE(Ffmpeg("-i '" + movie + "'" + pcm + fromMovie + "'"));
    const std::vector<UInt8> played = ReadFile(fromMovie);
    ASSERT_GE(played.size(), expected.size());
    EXPECT_LT(played.size(), expected.size() + std::size_t(sound.packets[0].duration) * frameBytes);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), played.begin()))
        << "ffmpeg reads other sound from the movie";
  }
}

// GStreamer plays the same length from the movie. Its layer III path clips an edited track up to
// two packets short (it does so with ffmpeg's own MP3-in-QuickTime files too).
TEST_P(ImportFormat, GstreamerPlaysTheMovie) {
  const FormatCase& c = GetParam();
  if (!HaveFfmpeg() || !HaveGstreamer()) QUORVEL_PEER_MISSING("ffmpeg or gst-launch-1.0 not found");
  if (IsLame(c) && !HaveLame()) QUORVEL_PEER_MISSING("lame not found");
  TempDir dir;
  const std::string source = dir.File(c.file);
  ASSERT_TRUE(MakeSource(dir, c, source));
  ImportedSound sound;
  ASSERT_EQ(ImportSoundFile(source.c_str(), &sound), noErr);
  const std::string movie = dir.File("sound.mov");
  ASSERT_TRUE(WriteSoundMovie(movie, sound));
  const long played = GstreamerFrames(movie, c.channels, dir.File("gst.raw"));
  if (FourCC(sound.format) == ".mp3") {
    EXPECT_LE(played, sound.playableDuration);
    EXPECT_GT(played, sound.playableDuration - 2 * long(sound.packets[0].duration));
  } else {
    EXPECT_EQ(played, sound.playableDuration);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ImportFormat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase>& p) { return p.param.name; });

// The LAME tag's delay and padding: the track plays exactly the encoded signal.
TEST(ImportMp3, LameDelayAndPaddingTrimToTheSignal) {
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  const std::string source = dir.File("tone.mp3");
  ASSERT_TRUE(Ffmpeg(ToneSource(44100, 2) + " -c:a libmp3lame -b:a 160k '" + source + "'"));
  ImportedSound sound;
  ASSERT_EQ(ImportSoundFile(source.c_str(), &sound), noErr);
  // 1.3 s at 44.1 kHz; the delay is the encoder's 576 frames plus the decoder's 529.
  EXPECT_EQ(sound.playableDuration, 57330);
  EXPECT_EQ(sound.mediaStart, 576 + 529);
  // The ID3v2 tag and the Info frame are no packets: every packet is a layer III frame.
  const std::vector<UInt8> file = ReadFile(source);
  for (const ImportedPacket& p : sound.packets) {
    ASSERT_LE(p.offset + p.size, file.size());
    EXPECT_EQ(file[p.offset], 0xFF);
    EXPECT_EQ(file[p.offset + 1] & 0xE6, 0xE2);
    EXPECT_EQ(p.duration, 1152u);
  }
  const UInt8* first = file.data() + sound.packets[0].offset;
  EXPECT_NE(std::string(reinterpret_cast<const char*>(first) + 36, 4), "Info");
}

}  // namespace
}  // namespace quorvel::sound::testing

namespace quorvel::sound::testing {
namespace {

// ADTS frames with a CRC have 9-byte headers; the raw frames are the same as without it.
TEST(ImportAdts, FramesWithCrcGiveTheSameRawFrames) {
  if (!HaveFfmpeg()) QUORVEL_PEER_MISSING("ffmpeg not found");
  TempDir dir;
  const std::string plain = dir.File("plain.aac");
  ASSERT_TRUE(Ffmpeg(ToneSource(44100, 2) + " -c:a aac -b:a 96k '" + plain + "'"));
  const std::vector<UInt8> in = ReadFile(plain);
  std::vector<UInt8> out;
  for (std::size_t at = 0; at + 7 <= in.size();) {
    ASSERT_EQ(in[at], 0xFF);
    ASSERT_TRUE(in[at + 1] & 1) << "source already has CRCs";
    const std::size_t length = (std::size_t(in[at + 3] & 3) << 11) | (std::size_t(in[at + 4]) << 3) | (in[at + 5] >> 5);
    ASSERT_LE(at + length, in.size());
    std::vector<UInt8> frame(in.begin() + std::ptrdiff_t(at), in.begin() + std::ptrdiff_t(at + 7));
    frame[1] &= 0xFE;  // protection present
    const std::size_t withCrc = length + 2;
    frame[3] = UInt8((frame[3] & 0xFC) | (withCrc >> 11));
    frame[4] = UInt8(withCrc >> 3);
    frame[5] = UInt8((frame[5] & 0x1F) | ((withCrc & 7) << 5));
    frame.push_back(0xA5);  // a CRC nobody checks here
    frame.push_back(0x5A);
    frame.insert(frame.end(), in.begin() + std::ptrdiff_t(at + 7), in.begin() + std::ptrdiff_t(at + length));
    out.insert(out.end(), frame.begin(), frame.end());
    at += length;
  }
  const std::string crc = dir.File("crc.aac");
  WriteFile(crc, out);

  ImportedSound a, b;
  ASSERT_EQ(ImportSoundFile(plain.c_str(), &a), noErr);
  ASSERT_EQ(ImportSoundFile(crc.c_str(), &b), noErr);
  ASSERT_EQ(a.packets.size(), b.packets.size());
  EXPECT_TRUE(PacketBytes(a) == PacketBytes(b));
  EXPECT_EQ(FourCC(b.format), "mp4a");
  EXPECT_EQ(ParseDescription(a.description).audioSpecificConfig, ParseDescription(b.description).audioSpecificConfig);
  EXPECT_EQ(b.playableDuration, a.playableDuration);
}

}  // namespace
}  // namespace quorvel::sound::testing
