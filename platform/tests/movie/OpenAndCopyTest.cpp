// Movies read from files and imported sound: memory follows what a file holds, not what its
// tables declare; an imported sound (built here by hand, as the importer hands it over)
// becomes a sound track whose samples ffmpeg decodes exactly as in the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "AtomBuilder.h"
#include "MovieFileTable.h"
#include "MovieTestSupport.h"
#include "StartState.h"

namespace {

using namespace quorvel::movie;
using namespace quorvel::movie::testing;

using Bytes = std::vector<UInt8>;

class OpenAndCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { quorvel::core::SetMediaLayerStarted(true); }
  void TearDown() override { quorvel::core::SetMediaLayerStarted(false); }

  OSErr Open(const std::string& path, Movie* movie) {
    Str255 name;
    c2pstrcpy(name, path.c_str());
    FSSpec file;
    FSMakeFSSpec(0, 0, name, &file);
    short ref = 0;
    if (OSErr err = OpenMovieFile(&file, &ref, fsCurPerm); err != noErr) return err;
    OSErr err = NewMovieFromFile(movie, ref, nullptr, nullptr, newMovieActive, nullptr);
    CloseMovieFile(ref);
    return err;
  }

  TempDir dir_;
};

// A sound description of version 0 for 16-bit PCM, as stored in a file.
Bytes SoundEntry(OSType format, UInt16 channels, UInt16 bits, UInt32 rate) {
  AtomBuilder b;
  b.Begin(format);
  b.Zeros(6);
  b.U16(1);
  b.U16(0);
  b.U16(0);
  b.U32(0);
  b.U16(channels);
  b.U16(bits);
  b.U16(0);
  b.U16(0);
  b.U32(rate << 16);
  b.End();
  return b.bytes();
}

// A movie whose one sound track declares count one-byte samples in one chunk at dataOffset;
// the file holds only its header (the rest is a hole).
Bytes DeclaringMovie(UInt32 count, UInt64 dataOffset) {
  AtomBuilder b;
  b.Begin(FOUR_CHAR_CODE("ftyp"));
  b.U32(FOUR_CHAR_CODE("qt  "));
  b.U32(0);
  b.U32(FOUR_CHAR_CODE("qt  "));
  b.End();
  b.Begin(FOUR_CHAR_CODE("moov"));
  b.BeginFull(FOUR_CHAR_CODE("mvhd"), 0, 0);
  b.Zeros(8);
  b.U32(1000);
  b.U32(count / 8);
  b.U32(0x00010000);
  b.U16(0x0100);
  b.Zeros(10 + 36 + 24);
  b.U32(2);
  b.End();
  b.Begin(FOUR_CHAR_CODE("trak"));
  b.BeginFull(FOUR_CHAR_CODE("tkhd"), 0, 3);
  b.Zeros(8);
  b.U32(1);
  b.Zeros(4);
  b.U32(count / 8);
  b.Zeros(8 + 4);
  b.U16(0x0100);
  b.Zeros(2 + 36 + 8);
  b.End();
  b.Begin(FOUR_CHAR_CODE("mdia"));
  b.BeginFull(FOUR_CHAR_CODE("mdhd"), 0, 0);
  b.Zeros(8);
  b.U32(8000);
  b.U32(count);
  b.U32(0);
  b.End();
  b.BeginFull(FOUR_CHAR_CODE("hdlr"), 0, 0);
  b.U32(FOUR_CHAR_CODE("mhlr"));
  b.U32(FOUR_CHAR_CODE("soun"));
  b.Zeros(13);
  b.End();
  b.Begin(FOUR_CHAR_CODE("minf"));
  b.Begin(FOUR_CHAR_CODE("stbl"));
  b.BeginFull(FOUR_CHAR_CODE("stsd"), 0, 0);
  b.U32(1);
  Bytes entry = SoundEntry(FOUR_CHAR_CODE("raw "), 1, 8, 8000);
  b.Bytes(entry.data(), entry.size());
  b.End();
  b.BeginFull(FOUR_CHAR_CODE("stts"), 0, 0);
  b.U32(1);
  b.U32(count);
  b.U32(1);
  b.End();
  b.BeginFull(FOUR_CHAR_CODE("stsc"), 0, 0);
  b.U32(1);
  b.U32(1);
  b.U32(count);
  b.U32(1);
  b.End();
  b.BeginFull(FOUR_CHAR_CODE("stsz"), 0, 0);
  b.U32(1);
  b.U32(count);
  b.End();
  const bool wide = dataOffset > 0xFFFFFFFFu;
  b.BeginFull(wide ? FOUR_CHAR_CODE("co64") : FOUR_CHAR_CODE("stco"), 0, 0);
  b.U32(1);
  if (wide) {
    b.U64(dataOffset);
  } else {
    b.U32(static_cast<UInt32>(dataOffset));
  }
  b.End();
  b.End();
  b.End();
  b.End();
  b.End();
  b.End();
  return b.bytes();
}

long PeakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// 300 million one-byte samples declared in an 8 KB file with a hole: a file that holds
// them opens without a record per sample; one byte short, the count is refused.
TEST_F(OpenAndCopyTest, DeclaredSamplesCostNothingPerSample) {
  constexpr UInt32 kCount = 300'000'000;
  constexpr UInt64 kDataOffset = 8192;
  struct Row {
    UInt64 fileSize;
    OSErr expected;
  };
  for (const Row& row : {Row{kDataOffset + kCount, noErr}, Row{kDataOffset + kCount - 1, invalidSampleTable}}) {
    const std::string path = dir_.File("declaring.mov");
    Bytes header = DeclaringMovie(kCount, kDataOffset);
    ASSERT_LT(header.size(), kDataOffset);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    }
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(row.fileSize)), 0);
    const long before = PeakKilobytes();
    Movie movie = nullptr;
    EXPECT_EQ(Open(path, &movie), row.expected);
    if (movie) {
      Media media = GetTrackMedia(GetMovieIndTrack(movie, 1));
      EXPECT_EQ(GetMediaSampleCount(media), static_cast<long>(kCount));
      EXPECT_EQ(GetMediaDuration(media), static_cast<TimeValue>(kCount));
      DisposeMovie(movie);
    }
    EXPECT_LT(PeakKilobytes() - before, 64 * 1024) << "memory grew with the declared count";
  }
}

// A movie whose samples lie past 4 GiB (a 'co64' table over a hole in a sparse file) is
// flattened into a small self-contained movie holding the same bytes.
TEST_F(OpenAndCopyTest, SamplesPast4GiBAreFlattened) {
  constexpr UInt32 kCount = 4000;
  constexpr UInt64 kDataOffset = (UInt64(5) << 30) + 3;
  const std::string path = dir_.File("far.mov");
  Bytes header = DeclaringMovie(kCount, kDataOffset);
  Bytes samples(kCount);
  for (UInt32 i = 0; i < kCount; ++i) samples[i] = static_cast<UInt8>(i * 7 + 1);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, samples.data(), samples.size(), static_cast<off_t>(kDataOffset)),
            static_cast<ssize_t>(samples.size()));
  close(fd);

  Movie movie = nullptr;
  ASSERT_EQ(Open(path, &movie), noErr);
  const std::string flat = dir_.File("flat.mov");
  Str255 name;
  c2pstrcpy(name, flat.c_str());
  FSSpec target;
  FSMakeFSSpec(0, 0, name, &target);
  Movie flattened = FlattenMovieData(movie, flattenAddMovieToDataFork | flattenForceMovieResourceBeforeMovieData,
                                     &target, kMovieCreatorTVOD, smSystemScript, createMovieFileDeleteCurFile);
  ASSERT_NE(flattened, nullptr) << GetMoviesError();
  DisposeMovie(flattened);
  DisposeMovie(movie);

  MovieInfo info;
  ASSERT_EQ(ReadMovieFile(flat, &info), noErr);
  ASSERT_EQ(info.tracks.size(), 1u);
  EXPECT_FALSE(info.tracks[0].wideChunkOffsets);  // the new file is small
  ASSERT_EQ(info.tracks[0].samples.size(), kCount);
  const std::string bytes = FileContents(flat);
  const UInt64 first = info.tracks[0].samples[0].offset;
  ASSERT_LE(first + kCount, bytes.size());
  EXPECT_EQ(Bytes(bytes.begin() + static_cast<long>(first), bytes.begin() + static_cast<long>(first + kCount)),
            samples);
}

// A WAV file written here and the sound an importer makes of it: PCM packets of 4096 frames.
struct Wave {
  std::string path;
  std::vector<SInt16> samples;  // interleaved stereo
};

Wave WriteWave(const std::string& path, UInt32 frames) {
  Wave wave{path, {}};
  for (UInt32 i = 0; i < frames; ++i) {
    auto v = static_cast<SInt16>(std::lround(8000 * std::sin(i * 2 * M_PI * 440 / 44100)));
    wave.samples.push_back(v);
    wave.samples.push_back(static_cast<SInt16>(-v));
  }
  auto le32 = [](std::ofstream& o, UInt32 v) {
    for (int i = 0; i < 4; ++i) o.put(static_cast<char>(v >> (8 * i)));
  };
  auto le16 = [](std::ofstream& o, UInt16 v) {
    o.put(static_cast<char>(v));
    o.put(static_cast<char>(v >> 8));
  };
  std::ofstream o(path, std::ios::binary);
  const UInt32 data = frames * 4;
  o.write("RIFF", 4);
  le32(o, 36 + data);
  o.write("WAVEfmt ", 8);
  le32(o, 16);
  le16(o, 1);
  le16(o, 2);
  le32(o, 44100);
  le32(o, 44100 * 4);
  le16(o, 4);
  le16(o, 16);
  o.write("data", 4);
  le32(o, data);
  o.write(reinterpret_cast<const char*>(wave.samples.data()), static_cast<std::streamsize>(data));
  return wave;
}

quorvel::sound::ImportedSound ImportWave(const Wave& wave, SInt64 start, SInt64 playable) {
  quorvel::sound::ImportedSound sound;
  sound.description = SoundEntry(FOUR_CHAR_CODE("sowt"), 2, 16, 44100);
  sound.format = FOUR_CHAR_CODE("sowt");
  sound.sampleRate = 44100;
  sound.channels = 2;
  const auto frames = static_cast<UInt32>(wave.samples.size() / 2);
  for (UInt32 at = 0; at < frames; at += 4096) {
    UInt32 n = std::min<UInt32>(4096, frames - at);
    sound.packets.push_back({44 + UInt64(at) * 4, n * 4, n});
  }
  sound.mediaStart = start;
  sound.playableDuration = playable;
  sound.dataFile = quorvel::os::File(open(wave.path.c_str(), O_RDONLY | O_CLOEXEC));
  return sound;
}

// A recording of three frames to which the imported sound is added as the library does it.
OSErr RecordWithImportedSound(const std::string& path, quorvel::sound::ImportedSound sound) {
  Movie source = nullptr;
  if (OSErr err = MovieFromImportedSound(sound, &source); err != noErr) return err;
  VideoMovie m;
  OSErr err = CreateStorageAt(path, &m.dh, &m.movie);
  if (err == noErr) err = AddVideoTrack(&m, 64, 48);
  DescriptionPtr desc = MakeImageDescription(64, 48);
  if (err == noErr) err = AddPlannedSamples(m.media, PlanSamples(StandardPlans()[0]), desc.get());
  if (err == noErr) {
    Track sourceTrack = GetMovieIndTrack(source, 1);
    Media sourceMedia = GetTrackMedia(sourceTrack);
    Track track = NewMovieTrack(m.movie, 0, 0, GetTrackVolume(sourceTrack));
    Media media = NewTrackMedia(track, SoundMediaType, GetMediaTimeScale(sourceMedia), nullptr, 0);
    BeginMediaEdits(media);
    err = InsertTrackSegment(sourceTrack, track, 0, GetTrackDuration(sourceTrack), 0);
    EndMediaEdits(media);
  }
  DisposeMovie(source);
  OSErr finished = FinishRecording(m.movie, m.media, m.dh);
  return err != noErr ? err : finished;
}

std::vector<SInt16> DecodedSound(const std::string& path) {
  std::string bytes = RunCommand("ffmpeg -v quiet -i '" + path + "' -map 0:a:0 -f s16le -");
  std::vector<SInt16> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST_F(OpenAndCopyTest, ImportedSoundBecomesTheSoundTrack) {
  constexpr UInt32 kFrames = 30000;
  const Wave wave = WriteWave(dir_.File("tone.wav"), kFrames);
  struct Row {
    SInt64 start;
    SInt64 playable;
  };
  // The whole file, and a part of it as an importer trims encoder delay and padding.
  for (const Row& row : {Row{0, kFrames}, Row{1000, 20000}}) {
    SCOPED_TRACE(row.start);
    const std::string out = dir_.File("rec.mov");
    ASSERT_EQ(RecordWithImportedSound(out, ImportWave(wave, row.start, row.playable)), noErr);
    MovieInfo info;
    ASSERT_EQ(ReadMovieFile(out, &info), noErr);
    ASSERT_EQ(info.tracks.size(), 2u);
    const TrackInfo& sound = info.tracks[1];
    EXPECT_EQ(sound.mediaType, SoundMediaType);
    EXPECT_EQ(sound.descriptions.at(0).format, FOUR_CHAR_CODE("sowt"));
    EXPECT_EQ(sound.constantSampleSize, 4u);  // one sample per frame
    ASSERT_EQ(sound.edits.size(), 1u);
    // Uncompressed frames outside the playable part are not copied at all.
    EXPECT_EQ(sound.edits[0].mediaTime, 0);
    EXPECT_EQ(sound.mediaDuration, static_cast<UInt64>(row.playable));

    std::vector<SInt16> want(wave.samples.begin() + row.start * 2,
                             wave.samples.begin() + (row.start + row.playable) * 2);
    std::vector<SInt16> got = DecodedSound(out);
    EXPECT_EQ(got, want);
  }
}

TEST_F(OpenAndCopyTest, CopyOfAMovieReadFromFileNeedsItsData) {
  // A source file removed after opening still serves its samples (the movie keeps it open);
  // a movie that is not being recorded takes no segment.
  const Wave wave = WriteWave(dir_.File("tone.wav"), 5000);
  Movie source = nullptr;
  quorvel::sound::ImportedSound sound = ImportWave(wave, 0, 5000);
  ASSERT_EQ(MovieFromImportedSound(sound, &source), noErr);
  ASSERT_EQ(unlink(wave.path.c_str()), 0);
  Movie other = nullptr;
  ASSERT_EQ(MovieFromImportedSound(sound, &other), invalidMovie);  // the descriptor went to the first
  Track track = GetMovieIndTrack(source, 1);
  EXPECT_EQ(InsertTrackSegment(track, track, 0, 100, 0), dataNotOpenForWrite);
  EXPECT_EQ(GetMovieIndTrack(source, 2), nullptr);
  EXPECT_EQ(GetMoviesError(), badTrackIndex);
  EXPECT_EQ(GetMovieIndTrackType(source, 1, VideoMediaType, movieTrackMediaType), nullptr);
  EXPECT_EQ(GetMovieIndTrackType(source, 1, SoundMediaType, movieTrackMediaType), track);
  DisposeMovie(source);
}

TEST_F(OpenAndCopyTest, BeforeStartUpFilesDoNotOpen) {
  quorvel::core::SetMediaLayerStarted(false);
  Str255 name;
  c2pstrcpy(name, dir_.File("x.mov").c_str());
  FSSpec file;
  FSMakeFSSpec(0, 0, name, &file);
  short ref = 7;
  EXPECT_EQ(OpenMovieFile(&file, &ref, fsCurPerm), movieToolboxUninitialized);
  EXPECT_EQ(ref, 0);
  EXPECT_EQ(EnterMovies(), movieToolboxUninitialized);
  Movie movie = nullptr;
  EXPECT_EQ(NewMovieFromFile(&movie, 1, nullptr, nullptr, newMovieActive, nullptr), movieToolboxUninitialized);
}

}  // namespace
