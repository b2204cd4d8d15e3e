// The Sound Converter on its own: every output format decoded back with libavcodec,
// every source format converted to PCM, the fill-buffer protocol, priming and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "SoundConverterCookies.h"
#include "SoundConverterHarness.h"
#include "platform/testing/Peers.h"

namespace {

using namespace soundtest;
using quorvel::sound::AacAudioSpecificConfig;
using quorvel::sound::AacWaveAtoms;
using quorvel::sound::AlacCookie;
using quorvel::sound::AlacWaveAtoms;
using quorvel::sound::EndianWaveAtoms;

constexpr OSType kTwos = k16BitBigEndianFormat;

// Wraps a sound as big-endian or little-endian integer PCM, cut into runs of whole frames. The
// default run of 44100 frames is 176400 bytes for 16-bit stereo. The last run may be shorter, and
// FeedProc then reports its real byte count.
FeedSource PcmSource(const Sound& s, int bits = 16, bool le = false, std::size_t runFrames = 44100) {
  FeedSource src;
  src.bytes = PcmBytes(s, bits, false, le);
  const std::size_t bpf = static_cast<std::size_t>(bits / 8 * s.channels);
  src.runBytes = runFrames * bpf;
  src.sampleFramesPerRun = static_cast<SInt32>(runFrames);
  return src;
}

// Describes a conversion from 16-bit big-endian PCM. Zero for channels or rate means the same as
// the source, so a test names just what it changes.
Formats FromTwos(const Sound& s, OSType out, SInt16 sampleSize, SInt16 channels = 0, UInt32 rate = 0) {
  return {kTwos,      static_cast<SInt16>(s.channels),
          16,         static_cast<UInt32>(s.rate),
          out,        channels ? channels : static_cast<SInt16>(s.channels),
          sampleSize, rate ? rate : static_cast<UInt32>(s.rate)};
}

// One output format: how to ask for it and how to decode it.
struct OutputCase {
  // Also the suffix of the generated test name, so it has to be unique in its table and made of
  // letters and digits.
  const char* name;
  OSType format;
  SInt16 sampleSize;
  // Which parameter atoms the format needs. sowt16 uses kNone because its byte order is part of
  // the format type, whereas in24, in32, fl32 and fl64 are big-endian unless atoms say otherwise.
  enum Extra { kNone, kLittleEndian, kAac, kAlac } extra;
  AVCodecID decoder;
  // Means that 16-bit input comes back bit for bit. The 8-bit formats are PCM but still false
  // here, as they drop the low half of each sample.
  bool lossless;
  double minSnr;  // for lossy formats, against a tone
  SInt16 compressionID;
  UInt16 samplesPerPacket;
  // Counted for one channel, so the test doubles it for stereo. Zero marks formats whose packets
  // vary in size.
  UInt16 bytesPerPacket;
  UInt16 bytesPerSample;
};

// The minimum ratios leave room below what the format can reach. At 8 bits, a tone of amplitude
// 0.5 has energy 0.125 against rounding noise of about 0.000005, or some 44 dB, and the table asks
// for 35.
const OutputCase kOutputs[] = {
    {"twos16", kTwos, 16, OutputCase::kNone, AV_CODEC_ID_PCM_S16BE, true, 0, 0, 1, 2, 2},
    {"sowt16", k16BitLittleEndianFormat, 16, OutputCase::kNone, AV_CODEC_ID_PCM_S16LE, true, 0, 0, 1, 2, 2},
    {"twos8", kTwos, 8, OutputCase::kNone, AV_CODEC_ID_PCM_S8, false, 35, 0, 1, 1, 1},
    {"raw8", k8BitOffsetBinaryFormat, 8, OutputCase::kNone, AV_CODEC_ID_PCM_U8, false, 35, 0, 1, 1, 1},
    {"NONE8", kSoundNotCompressed, 8, OutputCase::kNone, AV_CODEC_ID_PCM_U8, false, 35, 0, 1, 1, 1},
    {"twos24", kTwos, 24, OutputCase::kNone, AV_CODEC_ID_PCM_S24BE, true, 0, 0, 1, 3, 2},
    {"in24be", k24BitFormat, 24, OutputCase::kNone, AV_CODEC_ID_PCM_S24BE, true, 0, 0, 1, 3, 2},
    {"in24le", k24BitFormat, 24, OutputCase::kLittleEndian, AV_CODEC_ID_PCM_S24LE, true, 0, 0, 1, 3, 2},
    {"in32be", k32BitFormat, 32, OutputCase::kNone, AV_CODEC_ID_PCM_S32BE, true, 0, 0, 1, 4, 2},
    {"in32le", k32BitFormat, 32, OutputCase::kLittleEndian, AV_CODEC_ID_PCM_S32LE, true, 0, 0, 1, 4, 2},
    {"fl32be", kFloat32Format, 32, OutputCase::kNone, AV_CODEC_ID_PCM_F32BE, true, 0, 0, 1, 4, 2},
    {"fl32le", kFloat32Format, 32, OutputCase::kLittleEndian, AV_CODEC_ID_PCM_F32LE, true, 0, 0, 1, 4, 2},
    {"fl64be", kFloat64Format, 64, OutputCase::kNone, AV_CODEC_ID_PCM_F64BE, true, 0, 0, 1, 8, 2},
    {"ulaw", kULawCompression, 16, OutputCase::kNone, AV_CODEC_ID_PCM_MULAW, false, 30, -1, 1, 1, 2},
    {"alaw", kALawCompression, 16, OutputCase::kNone, AV_CODEC_ID_PCM_ALAW, false, 30, -1, 1, 1, 2},
    {"ima4", kIMACompression, 16, OutputCase::kNone, AV_CODEC_ID_ADPCM_IMA_QT, false, 20, -2, 64, 34, 2},
    {"alac16", kAppleLosslessFormat, 16, OutputCase::kAlac, AV_CODEC_ID_ALAC, true, 0, -2, 4096, 0, 2},
    {"aac", kMPEG4AudioFormat, 16, OutputCase::kAac, AV_CODEC_ID_AAC, false, 15, -2, 1024, 0, 2},
};

class OutputFormatTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(OutputFormatTest, DecodesBackToTheSource) {
  const OutputCase& c = GetParam();
  // Noise exposes any changed bit in a lossless format. Lossy coders do badly on noise, so they
  // get a tone and a minimum ratio instead.
  const Sound source = c.lossless ? Noise16(44100, 2, 1.5) : Tone(44100, 2, 1.5);
  // Runs of 10000 frames are no multiple of 64, 1024 or 4096, so the converter has to carry part
  // of a packet from one source run into the next.
  FeedSource feed = PcmSource(source, 16, false, 10000);
  std::vector<UInt8> evaw, extradata;
  if (c.extra == OutputCase::kLittleEndian) evaw = EndianWaveAtoms(c.format, true);
  if (c.extra == OutputCase::kAac) {
    evaw = AacWaveAtoms(44100, 2, 128000);
    extradata = AacAudioSpecificConfig(44100, 2);
  }
  if (c.extra == OutputCase::kAlac) {
    evaw = AlacWaveAtoms(44100, 2, 16);
    extradata = AlacCookie(44100, 2, 16);
  }
  const Conversion r = Convert(FromTwos(source, c.format, c.sampleSize), &feed, evaw);
  ASSERT_EQ(r.openErr, noErr);
  ASSERT_EQ(r.err, noErr);
  EXPECT_EQ(r.info.format, c.format);
  EXPECT_EQ(r.info.compressionID, c.compressionID);
  EXPECT_EQ(r.info.samplesPerPacket, c.samplesPerPacket);
  EXPECT_EQ(r.info.bytesPerPacket, c.bytesPerPacket);
  EXPECT_EQ(r.info.bytesPerSample, c.bytesPerSample);
  EXPECT_GT(r.maxPacket, 0u);
  ASSERT_FALSE(r.runs.empty());
  ASSERT_FALSE(r.flags.empty());
  EXPECT_FALSE(r.flags.back() & kSoundConverterHasLeftOverData);
  // The flag is the loop's only end signal, so it has to be set on each fill but the last.
  // Clearing it early would cut the sound short.
  for (std::size_t i = 0; i + 1 < r.flags.size(); ++i) EXPECT_TRUE(r.flags[i] & kSoundConverterHasLeftOverData);
  // The fill loop has to deliver everything, including the final padded packet, leaving nothing
  // for EndConversion to write.
  EXPECT_EQ(r.endBytes, 0u);

  // AAC and ALAC packets vary in size and come one per call; IMA4 packets are all alike.
  const bool variable = c.format == kMPEG4AudioFormat || c.format == kAppleLosslessFormat;
  std::vector<std::vector<UInt8>> packets = r.runs;
  UInt64 packetCount = 0;
  for (std::size_t i = 0; i < r.runs.size(); ++i) {
    if (variable) {
      EXPECT_EQ(r.frames[i], 1u) << "one packet per call";
      EXPECT_LE(r.runs[i].size(), r.maxPacket);
    } else {
      // Bytes of one packet over both channels: 68 for IMA4, 6 for 24-bit PCM. The frames count
      // that FillBuffer returns is thus in packets, which for PCM are sample frames.
      const UInt32 unit = c.format == kIMACompression ? 34u * 2 : UInt32(c.bytesPerPacket) * 2;
      EXPECT_EQ(r.runs[i].size(), UInt64(r.frames[i]) * unit);
    }
    packetCount += r.frames[i];
  }
  if (!variable) packets = {Join(r.runs)};
  const int blockAlign = c.format == kIMACompression ? 68 : 0;
  const Sound decoded = Decode(c.decoder, extradata, 2, 44100, blockAlign, packets);
  const UInt64 spp = c.samplesPerPacket;
  if (variable) {
    // Every frame in the packets is priming, sound or padding. For AAC, 1024 + 66150 frames need
    // 66 packets, or 67584 frames, which leaves 410 trailing. A padding of a whole packet or more
    // would mean a needless packet.
    EXPECT_EQ(packetCount * spp, r.prime.leadingFrames + source.frames() + r.prime.trailingFrames);
    EXPECT_LT(r.prime.trailingFrames, spp);
  } else {
    // Fixed formats report no priming here and just round up to whole packets: 66150 frames in
    // IMA4 become 1034 packets of 64, or 66176 frames. For PCM the count is exact.
    EXPECT_EQ(packetCount * spp, (source.frames() + spp - 1) / spp * spp);
  }
  if (c.format == kMPEG4AudioFormat) {
    EXPECT_EQ(r.prime.leadingFrames, 1024u);
  }
  const std::size_t offset = r.prime.leadingFrames;
  ASSERT_GE(decoded.frames(), source.frames() + offset) << c.name;
  if (c.lossless) {
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < source.samples.size(); ++i) {
      // Exact float comparison works because the source values are multiples of 1/32768, which
      // each lossless format and Decode represent without rounding. The offset is doubled because
      // samples are interleaved stereo.
      if (source.samples[i] != decoded.samples[i + offset * 2]) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u) << c.name;
  } else {
    EXPECT_GT(SnrDb(source, decoded, offset), c.minSnr) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, OutputFormatTest, ::testing::ValuesIn(kOutputs),
                         [](const auto& param) { return std::string(param.param.name); });

// Source formats: made by the converter itself (or written directly for PCM), then
// converted to 16-bit PCM and compared with libavcodec's decode of the same bytes.
struct SourceCase {
  const char* name;
  OSType format;
  SInt16 sampleSize;
  OutputCase::Extra extra;
  AVCodecID decoder;
};

const SourceCase kSources[] = {
    {"sowt16", k16BitLittleEndianFormat, 16, OutputCase::kNone, AV_CODEC_ID_PCM_S16LE},
    {"raw8", k8BitOffsetBinaryFormat, 8, OutputCase::kNone, AV_CODEC_ID_PCM_U8},
    {"in24le", k24BitFormat, 24, OutputCase::kLittleEndian, AV_CODEC_ID_PCM_S24LE},
    {"fl32be", kFloat32Format, 32, OutputCase::kNone, AV_CODEC_ID_PCM_F32BE},
    {"ulaw", kULawCompression, 16, OutputCase::kNone, AV_CODEC_ID_PCM_MULAW},
    {"alaw", kALawCompression, 16, OutputCase::kNone, AV_CODEC_ID_PCM_ALAW},
    {"ima4", kIMACompression, 16, OutputCase::kNone, AV_CODEC_ID_ADPCM_IMA_QT},
    {"alac", kAppleLosslessFormat, 16, OutputCase::kAlac, AV_CODEC_ID_ALAC},
    {"aac", kMPEG4AudioFormat, 16, OutputCase::kAac, AV_CODEC_ID_AAC},
};

class SourceFormatTest : public ::testing::TestWithParam<SourceCase> {};

// Encodes a tone with the converter, then compares two decodes of the same bytes: the converter's
// and libavcodec's. The reference is the decoded sound and not the tone, so what the encoder lost
// does not count against the source side.
TEST_P(SourceFormatTest, ConvertsToPcmAsLibavcodecDecodes) {
  const SourceCase& c = GetParam();
  const Sound tone = Tone(44100, 2, 1.2);
  FeedSource first = PcmSource(tone);
  std::vector<UInt8> wave, extradata;
  if (c.extra == OutputCase::kLittleEndian) wave = EndianWaveAtoms(c.format, true);
  if (c.extra == OutputCase::kAac) {
    wave = AacWaveAtoms(44100, 2, 128000);
    extradata = AacAudioSpecificConfig(44100, 2);
  }
  if (c.extra == OutputCase::kAlac) {
    wave = AlacWaveAtoms(44100, 2, 16);
    extradata = AlacCookie(44100, 2, 16);
  }
  // The atoms serve twice: here as compression parameters, and in the second conversion as
  // decompression parameters describing the same stream.
  const Conversion made = Convert(FromTwos(tone, c.format, c.sampleSize), &first, wave);
  ASSERT_EQ(made.err, noErr);
  const bool variable = c.format == kMPEG4AudioFormat || c.format == kAppleLosslessFormat;
  const int blockAlign = c.format == kIMACompression ? 68 : 0;
  const Sound reference = Decode(c.decoder, extradata, 2, 44100, blockAlign,
                                 variable ? made.runs : std::vector<std::vector<UInt8>>{Join(made.runs)});
  ASSERT_GT(reference.frames(), 0u);

  // Fed back in runs as a client reads a media: variable sources packet by packet with
  // their common size, fixed ones in runs of whole units.
  FeedSource second;
  second.bytes = Join(made.runs);
  if (variable) {
    second.variable = true;
    for (const auto& p : made.runs) second.packetSizes.push_back(static_cast<SInt32>(p.size()));
    // With zero here and one packet per run, FeedProc reports the size of the packet at hand as
    // the common size, which is exact for each run.
    second.commonFrameSize = 0;
  } else {
    // Runs have to end on whole units, so IMA4 uses 68 bytes, a 34-byte packet for each of the two
    // channels. bytesPerFrame already covers both channels.
    const std::size_t unit = c.format == kIMACompression ? 68 : static_cast<std::size_t>(made.info.bytesPerFrame);
    second.runBytes = unit * 1000;
  }
  const Conversion back = Convert({c.format, 2, c.sampleSize, 44100, kTwos, 2, 16, 44100}, &second, {}, wave);
  ASSERT_EQ(back.openErr, noErr);
  ASSERT_EQ(back.err, noErr);
  const Sound got = Decode(AV_CODEC_ID_PCM_S16BE, {}, 2, 44100, 0, {Join(back.runs)});
  // Equal lengths show that the converter drops no decoded frames, not even the encoder's priming,
  // which is present in both.
  EXPECT_EQ(got.frames(), reference.frames());
  // Rounding to 16 bits alone puts the error about 92 dB below this tone, so 80 tolerates
  // differences in rounding but not a different decode.
  EXPECT_GT(SnrDb(reference, got), 80) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Formats, SourceFormatTest, ::testing::ValuesIn(kSources),
                         [](const auto& param) { return std::string(param.param.name); });

// Rate and channel changes: the length follows the rate, and the sound is still there.
TEST(SoundConverterTest, ChangesRateAndChannels) {
  struct Case {
    int inRate, inChannels, outRate, outChannels;
    OSType out;
  } cases[] = {{44100, 2, 22050, 1, kTwos},
               {8000, 1, 48000, 2, kTwos},
               {48000, 2, 44100, 2, kMPEG4AudioFormat},
               {32000, 1, 16000, 1, kMPEG4AudioFormat}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.outRate);
    const Sound tone = Tone(k.inRate, k.inChannels, 1.0);
    FeedSource feed = PcmSource(tone, 16, false, 4000);
    const bool aac = k.out == kMPEG4AudioFormat;
    const std::vector<UInt8> evaw =
        aac ? AacWaveAtoms(static_cast<UInt32>(k.outRate), static_cast<UInt16>(k.outChannels), 64000)
            : std::vector<UInt8>{};
    const Conversion r = Convert(
        FromTwos(tone, k.out, 16, static_cast<SInt16>(k.outChannels), static_cast<UInt32>(k.outRate)), &feed, evaw);
    ASSERT_EQ(r.err, noErr);
    // Every rate asked for here is one the AAC encoder supports, so it has to come back unchanged,
    // as 16.16 fixed point.
    EXPECT_EQ(r.outRate, UInt32(k.outRate) << 16);
    const Sound got = aac ? Decode(AV_CODEC_ID_AAC, AacAudioSpecificConfig(UInt32(k.outRate), UInt16(k.outChannels)),
                                   k.outChannels, k.outRate, 0, r.runs)
                          : Decode(AV_CODEC_ID_PCM_S16BE, {}, k.outChannels, k.outRate, 0, {Join(r.runs)});
    // One second at 8000 Hz becomes 48000 frames at 48000 Hz. AAC adds its priming in front, and
    // the wider tolerance below covers the padding of its last packet.
    const double expected = double(tone.frames()) * k.outRate / k.inRate + r.prime.leadingFrames;
    EXPECT_NEAR(double(got.frames()), expected, aac ? 1024 : 2);
    double energy = 0;
    for (float v : got.samples) energy += double(v) * v;
    // Guards against output of the right length that is silent. A sine of amplitude 0.5 has an RMS
    // near 0.35, and averaging two of different frequency into mono still leaves 0.25.
    EXPECT_GT(std::sqrt(energy / double(got.samples.size())), 0.1);
  }
}

// AAC's priming is reported, so that a click in the source sits at the same time once the
// leading frames are skipped.
TEST(SoundConverterTest, AacPrimingIsReportedExactly) {
  for (int rate : {44100, 48000}) {
    Sound click;
    click.rate = rate;
    click.channels = 2;
    click.samples.assign(static_cast<std::size_t>(rate) * 2 * 2, 0.0f);
    // Samples are interleaved, so index rate * 2 is the left sample of frame number rate: the
    // click sits exactly one second into two seconds of silence.
    click.samples[static_cast<std::size_t>(rate) * 2] = click.samples[static_cast<std::size_t>(rate) * 2 + 1] = 0.9f;
    FeedSource feed = PcmSource(click, 16, false, 5000);
    const Conversion r =
        Convert(FromTwos(click, kMPEG4AudioFormat, 16), &feed, AacWaveAtoms(static_cast<UInt32>(rate), 2, 128000));
    ASSERT_EQ(r.err, noErr);
    const Sound got = Decode(AV_CODEC_ID_AAC, AacAudioSpecificConfig(static_cast<UInt32>(rate), 2), 2, rate, 0, r.runs);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < got.frames(); ++i) {
      if (std::fabs(got.samples[i * 2]) > std::fabs(got.samples[peak * 2])) peak = i;
    }
    // After the priming is taken off, the loudest frame may be one millisecond away from the
    // click, 44 frames at 44100 Hz. An error of a whole 1024-frame packet would fail clearly.
    EXPECT_NEAR(double(peak) - r.prime.leadingFrames, rate, rate / 1000.0) << rate;
  }
}

// The bit rate of the compression parameters is the encoder's: noise, which needs every bit,
// comes out at it; the encoder spends less on a simple tone and never more than asked.
TEST(SoundConverterTest, AacBitRateFollowsTheCompressionParameters) {
  const Sound noise = Noise16(44100, 2, 4.0);
  const Sound tone = Tone(44100, 2, 4.0);
  const struct {
    const Sound* sound;
    UInt32 bitRate;
  } cases[] = {{&noise, 64000}, {&noise, 192000}, {&tone, 128000}, {&tone, 320000}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.bitRate) + (k.sound == &tone ? " tone" : " noise"));
    FeedSource feed = PcmSource(*k.sound);
    const Conversion r = Convert(FromTwos(*k.sound, kMPEG4AudioFormat, 16), &feed, AacWaveAtoms(44100, 2, k.bitRate));
    ASSERT_EQ(r.err, noErr);
    // Bytes to bits, over the four seconds of sound: 64000 bits per second comes to 32000 bytes.
    // The length keeps priming and padding small beside the tolerance.
    const double rate = double(Join(r.runs).size()) * 8 / 4.0;
    if (k.sound == &noise) {
      EXPECT_NEAR(rate, k.bitRate, k.bitRate * 0.05);
    } else {
      EXPECT_LE(rate, k.bitRate * 1.05);
    }
  }
}

// Convert gets no compression parameters, so the encoder picks its own rate. The input is noise,
// which keeps the encoder from spending much less than its target.
TEST(SoundConverterTest, MonoAacDefaultsTo64kbit) {
  const Sound tone = Noise16(44100, 1, 4.0);
  FeedSource feed = PcmSource(tone);
  const Conversion r = Convert(FromTwos(tone, kMPEG4AudioFormat, 16), &feed);
  ASSERT_EQ(r.err, noErr);
  EXPECT_NEAR(double(Join(r.runs).size()) * 8 / 4.0, 64000, 64000 * 0.2);
}

// MP3 arrives as runs of frames whose common size is only an average; the converter finds
// the frames itself. Compared with what ffmpeg decodes from the same file.
TEST(SoundConverterTest, Mp3SourceMatchesFfmpegDecode) {
  if (!quorvel::testing::HaveProgram("ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const quorvel::testing::TempDir folder("soundconv");
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  const Sound tone = Tone(44100, 2, 3.0);
  ASSERT_TRUE(WriteFile(dir + "/in.raw", PcmBytes(tone, 16, false, true)));
  // Leaving out the Xing frame and the ID3 tag makes the file start directly with an audio frame,
  // so both decoders see the same frames from the first byte.
  const std::string make = "ffmpeg -v error -y -f s16le -ar 44100 -ac 2 -i " + dir +
                           "/in.raw -c:a libmp3lame -b:a 128k " + "-write_xing 0 -id3v2_version 0 " + dir +
                           "/a.mp3 && ffmpeg -v error -y -i " + dir + "/a.mp3 -f s16be " + dir + "/ref.raw";
  ASSERT_EQ(std::system(make.c_str()), 0);
  FeedSource mp3;
  mp3.bytes = ReadFile(dir + "/a.mp3");
  mp3.variable = true;
  // A run is ten times the declared frame size. At 128 kbit/s and 44100 Hz a frame averages 417.96
  // bytes, so real frames have 417 or 418, and run ends drift away from frame ends.
  mp3.runBytes = 4180;
  mp3.commonFrameSize = 418;
  mp3.sampleFramesPerRun = 11520;
  const Sound reference = Decode(AV_CODEC_ID_PCM_S16BE, {}, 2, 44100, 0, {ReadFile(dir + "/ref.raw")});

  const Conversion pcm = Convert({kMP3Format, 2, 16, 44100, kTwos, 2, 16, 44100}, &mp3);
  ASSERT_EQ(pcm.err, noErr);
  const Sound got = Decode(AV_CODEC_ID_PCM_S16BE, {}, 2, 44100, 0, {Join(pcm.runs)});
  EXPECT_NEAR(double(got.frames()), double(reference.frames()), 1152);
  EXPECT_GT(SnrDb(reference, got), 60);

  // Cut inside its last frame: what decodes is kept, the cut frame costs at most itself.
  FeedSource cut = mp3;
  // The copy also took over the read position, which the first conversion left at the end. Without
  // the rewind the source would look empty.
  cut.at = 0;
  // 200 bytes are less than one frame of 417, so the cut damages the last frame and leaves the one
  // before it whole.
  cut.bytes.resize(cut.bytes.size() - 200);
  const Conversion truncated = Convert({kMP3Format, 2, 16, 44100, kTwos, 2, 16, 44100}, &cut);
  ASSERT_EQ(truncated.err, noErr);
  const Sound shorter = Decode(AV_CODEC_ID_PCM_S16BE, {}, 2, 44100, 0, {Join(truncated.runs)});
  // Accepts from two frames fewer than the full decode up to the same length.
  EXPECT_NEAR(double(shorter.frames()), double(got.frames()) - 1152, 1152);
  EXPECT_GT(SnrDb(reference, shorter), 60);

  mp3.at = 0;
  const Conversion aac =
      Convert({kMP3Format, 2, 16, 44100, kMPEG4AudioFormat, 2, 16, 44100}, &mp3, AacWaveAtoms(44100, 2, 128000));
  ASSERT_EQ(aac.err, noErr);
  const Sound aacDecoded = Decode(AV_CODEC_ID_AAC, AacAudioSpecificConfig(44100, 2), 2, 44100, 0, aac.runs);
  EXPECT_GT(SnrDb(reference, aacDecoded, aac.prime.leadingFrames), 15);
}

// MP3 frames that change from stereo to mono (and their rate) halfway: both halves convert.
TEST(SoundConverterTest, Mp3WhoseFormatChangesHalfway) {
  if (!quorvel::testing::HaveProgram("ffmpeg")) QUORVEL_PEER_MISSING("no ffmpeg");
  const quorvel::testing::TempDir folder("soundconv");
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=44100:duration=1 -ac 2 "
      "-c:a libmp3lame -write_xing 0 -id3v2_version 0 " +
      dir +
      "/a.mp3 && "
      "ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=48000:duration=1 -ac 1 "
      "-c:a libmp3lame -write_xing 0 -id3v2_version 0 " +
      dir + "/b.mp3";
  ASSERT_EQ(std::system(make.c_str()), 0);
  FeedSource mp3;
  mp3.bytes = ReadFile(dir + "/a.mp3");
  const std::vector<UInt8> second = ReadFile(dir + "/b.mp3");
  mp3.bytes.insert(mp3.bytes.end(), second.begin(), second.end());
  mp3.variable = true;
  // No common frame size is set, so FeedProc declares each run of 3000 bytes as one frame. The
  // converter has to find the real frames from their headers.
  mp3.runBytes = 3000;
  const Conversion r = Convert({kMP3Format, 2, 16, 44100, kTwos, 2, 16, 44100}, &mp3);
  ASSERT_EQ(r.err, noErr);
  const Sound got = Decode(AV_CODEC_ID_PCM_S16BE, {}, 2, 44100, 0, {Join(r.runs)});
  // The output format stays at 44100 Hz stereo, so the 48000 Hz mono second also has to become
  // 44100 frames. The tolerance of four MP3 frames allows for encoder delay and padding in both
  // files.
  EXPECT_NEAR(double(got.frames()), 2 * 44100.0, 4 * 1152);
}

// A damaged AAC packet costs at most its own sound; the rest still converts.
TEST(SoundConverterTest, DamagedAacPacketIsSkipped) {
  const Sound tone = Tone(44100, 2, 2.0);
  FeedSource first = PcmSource(tone);
  const std::vector<UInt8> wave = AacWaveAtoms(44100, 2, 128000);
  const Conversion made = Convert(FromTwos(tone, kMPEG4AudioFormat, 16), &first, wave);
  ASSERT_EQ(made.err, noErr);
  FeedSource damaged;
  damaged.variable = true;
  std::vector<std::vector<UInt8>> packets = made.runs;
  // The packet keeps its length, so the sizes given to the source still locate all the packets
  // after it. With about 88 packets, number 40 has good ones on both sides.
  for (auto& b : packets[40]) b = 0xFF;
  damaged.bytes = Join(packets);
  for (const auto& p : packets) damaged.packetSizes.push_back(static_cast<SInt32>(p.size()));
  damaged.packetsPerRun = 10;
  damaged.commonFrameSize = 0;
  // Packets of a run have different sizes, so hand them over one at a time.
  damaged.packetsPerRun = 1;
  const Conversion back = Convert({kMPEG4AudioFormat, 2, 16, 44100, kTwos, 2, 16, 44100}, &damaged, {}, wave);
  ASSERT_EQ(back.err, noErr);
  const Sound got = Decode(AV_CODEC_ID_PCM_S16BE, {}, 2, 44100, 0, {Join(back.runs)});
  // Each packet decodes to 1024 frames, so the sound may be at most two packets short or long.
  EXPECT_NEAR(double(got.frames()), double(packets.size() * 1024), 2 * 1024);
}

// The protocol around the loop: a source that ends at once, calls after the end, small
// buffers, and calls out of order.
TEST(SoundConverterTest, FillBufferProtocol) {
  {
    FeedSource empty;
    const Conversion r = Convert({kTwos, 2, 16, 44100, kMPEG4AudioFormat, 2, 16, 44100}, &empty);
    ASSERT_EQ(r.err, noErr);
    // No input means no packets at all, not even ones holding just priming, and the first fill
    // already reports the end.
    EXPECT_TRUE(r.runs.empty());
    ASSERT_EQ(r.flags.size(), 1u);
    EXPECT_EQ(r.flags[0] & kSoundConverterHasLeftOverData, 0u);
  }
  {
    // A buffer of 1000 bytes holds 250 frames of 16-bit stereo: never more.
    const Sound tone = Tone(44100, 2, 0.5);
    FeedSource feed = PcmSource(tone);
    // 1001 is one byte more than 250 frames of 4 bytes, so the converter has to leave the odd byte
    // unused rather than split a frame.
    const Conversion r = Convert(FromTwos(tone, kTwos, 16), &feed, {}, {}, 1001);
    ASSERT_EQ(r.err, noErr);
    for (std::size_t i = 0; i + 1 < r.runs.size(); ++i) EXPECT_EQ(r.runs[i].size(), 1000u);
    // 22050 frames are 88200 bytes: 88 full buffers of 1000 and a last one of 200, which is why
    // the loop above skips the final run.
    EXPECT_EQ(Join(r.runs).size(), tone.frames() * 4);
    EXPECT_EQ(feed.callsAfterEnd, 1) << "the source is asked once after it ended";
  }
  {
    SoundComponentData in{0, kTwos, 2, 16, 44100u << 16, 0, nullptr, 0};
    SoundComponentData out{0, kMPEG4AudioFormat, 2, 16, 44100u << 16, 0, nullptr, 0};
    SoundConverter sc = nullptr;
    ASSERT_EQ(SoundConverterOpen(&in, &out, &sc), noErr);
    UInt8 buffer[16];
    // Nonzero start values show that the refused call itself clears the byte count.
    UInt32 bytes = 9, frames = 9, flags = 9;
    FeedSource feed;
    EXPECT_EQ(SoundConverterFillBuffer(sc, FeedProc, &feed, buffer, sizeof buffer, &bytes, &frames, &flags), paramErr)
        << "before BeginConversion";
    EXPECT_EQ(bytes, 0u);
    ASSERT_EQ(SoundConverterBeginConversion(sc), noErr);
    const Sound tone = Tone(44100, 2, 0.5);
    feed = PcmSource(tone);
    // 16 bytes cannot hold an AAC packet of this tone, and the call has to say so instead of
    // returning part of one.
    EXPECT_EQ(SoundConverterFillBuffer(sc, FeedProc, &feed, buffer, sizeof buffer, &bytes, &frames, &flags),
              notEnoughBufferSpace);
    EXPECT_EQ(SoundConverterGetInfo(sc, FOUR_CHAR_CODE("what"), &bytes), siUnknownInfoType);
    EXPECT_EQ(SoundConverterSetInfo(sc, FOUR_CHAR_CODE("what"), &bytes), paramErr) << "while converting";
    // Ending has to work even after a failed fill, with source data possibly still waiting in the
    // converter.
    EXPECT_EQ(SoundConverterEndConversion(sc, buffer, &frames, &bytes), noErr);
    EXPECT_EQ(SoundConverterClose(sc), noErr);
  }
}

TEST(SoundConverterTest, OpenRefusesWhatItCannotConvert) {
  struct Case {
    OSType in;
    SInt16 inChannels;
    UInt32 inRate;
    OSType out;
    SInt16 outChannels;
    OSErr expected;
  } cases[] = {
      {FOUR_CHAR_CODE("what"), 2, 44100, kTwos, 2, noCodecErr},
      {kTwos, 2, 44100, kMP3Format, 2, noCodecErr},
      {kTwos, 0, 44100, kTwos, 2, paramErr},
      {kTwos, 2, 44100, kTwos, 9, paramErr},
      {kTwos, 2, 0, kTwos, 2, paramErr},
  };
  for (const Case& k : cases) {
    SoundComponentData in{0, k.in, k.inChannels, 16, k.inRate << 16, 0, nullptr, 0};
    SoundComponentData out{0, k.out, k.outChannels, 16, 44100u << 16, 0, nullptr, 0};
    // Starts as a non-null value, so the null check after the call proves that a failed open
    // resets the caller's handle.
    SoundConverter sc = reinterpret_cast<SoundConverter>(1);
    EXPECT_EQ(SoundConverterOpen(&in, &out, &sc), k.expected);
    EXPECT_EQ(sc, nullptr);
  }
  // Null pointers are reported as a parameter error as well, and are not dereferenced.
  EXPECT_EQ(SoundConverterOpen(nullptr, nullptr, nullptr), paramErr);
}

// 'cort' gives the rate the encoder runs at: AAC has a fixed set of rates.
TEST(SoundConverterTest, OutputRateOfAac) {
  SoundComponentData in{0, kTwos, 2, 16, 44100u << 16, 0, nullptr, 0};
  SoundComponentData out{0, kMPEG4AudioFormat, 2, 16, 44100u << 16, 0, nullptr, 0};
  SoundConverter sc = nullptr;
  ASSERT_EQ(SoundConverterOpen(&in, &out, &sc), noErr);
  for (auto [asked, actual] : {std::pair{44100u, 44100u}, {22000u, 22050u}, {50000u, 48000u}, {7000u, 8000u}}) {
    // The same variable carries the request in and the answer out. For 22000, 50000 and 7000 the
    // comparison therefore fails unless the converter overwrites it with the rate it chose.
    UnsignedFixed rate = asked << 16;
    ASSERT_EQ(SoundConverterSetInfo(sc, siCompressionSampleRate, &rate), noErr);
    ASSERT_EQ(SoundConverterGetInfo(sc, siCompressionOutputSampleRate, &rate), noErr);
    EXPECT_EQ(rate, actual << 16);
  }
  UInt32 maxPacket = 0;
  ASSERT_EQ(SoundConverterGetInfo(sc, siCompressionMaxPacketSize, &maxPacket), noErr);
  // The bound is 8192 bytes for each channel, so 16384 for stereo. It is available before
  // BeginConversion, when a client has to size its buffer.
  EXPECT_EQ(maxPacket, 8192u * 2);  // the encoder's bound for a packet
  SoundConverterClose(sc);
}

}  // namespace
