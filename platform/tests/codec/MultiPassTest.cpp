// Multi-pass encoding: storage, pass protocol, and the frames of each pass.
#include <gtest/gtest.h>

#include <ostream>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "MultiPassStorage.h"
#include "SessionHarness.h"

namespace quorvel::test {
namespace {

// The two pass modes of a recording. kAnalysis is what a session with storage asks for first, and
// it delivers no samples; kFinal is what it asks for after one analysis pass, reading the storage
// and delivering every frame. The tests compare flags for exact equality, so an extra bit from the
// session fails them.
constexpr ICMCompressionPassModeFlags kAnalysis =
    kICMCompressionPassMode_WriteToMultiPassStorage | kICMCompressionPassMode_NotReadyToOutputEncodedFrames;
constexpr ICMCompressionPassModeFlags kFinal =
    kICMCompressionPassMode_ReadFromMultiPassStorage | kICMCompressionPassMode_OutputEncodedFrames;

// The pattern shifts with the frame number, so successive frames differ and the encoder has motion
// to analyse. The masks keep each component in 0 to 255: at x = y = 0, frame 0 gives {0, 0, 255}
// and frame 1 gives {5, 5, 250}.
Rgb Moving(int frame, int x, int y) {
  int v = (x * 3 + y * 2 + frame * 5) & 255;
  return {v, (v + x) & 255, (255 - v + y) & 255};
}

// Uneven display times that start at 500 rather than 0, so a test notices a lost offset or an
// assumed constant frame rate. The gap is picked by the current size, so the first one is
// kGaps[1]: 500, 517, 533, 583, 617, 638, 671. A count below 1 still gives one time.
std::vector<TimeValue64> VariableTimes(int count) {
  static constexpr int kGaps[] = {33, 17, 16, 50, 34, 21};
  std::vector<TimeValue64> t{500};
  while (static_cast<int>(t.size()) < count) t.push_back(t.back() + kGaps[t.size() % 6]);
  return t;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Returns the path by value, so a test can still look for the folder after the storage is gone.
// Options without storage give an empty string, which callers must rule out before using it as a
// path.
std::string StorageDirectory(ICMCompressionSessionOptionsRef options) {
  ICMMultiPassStorageRef storage = nullptr;
  ICMCompressionSessionOptionsGetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                          kICMCompressionSessionOptionsPropertyID_MultiPassStorage, sizeof storage,
                                          &storage, nullptr);
  return storage == nullptr ? std::string() : storage->directory;
}

// The library's pass loop: begin, frames, complete, end, process between passes.
struct PassDriver {
  // Held by reference: the recording must outlive the driver, and its samples accumulate over all
  // passes.
  Recording& rec;
  std::vector<TimeValue64> times;
  std::vector<std::size_t> completeAfter;  // CompleteFrames after these many frames (and at the end)

  // Runs one pass; returns the number of frames that the sink received during it.
  std::size_t Run(ICMCompressionPassModeFlags flags) {
    // Samples of earlier passes are still in the recording, so only the difference belongs to this
    // pass.
    std::size_t before = rec.samples.size();
    EXPECT_EQ(ICMCompressionSessionBeginPass(rec.session(), flags, 0), noErr);
    for (std::size_t i = 0; i < times.size(); ++i) {
      // Each frame lasts until the next one starts; the last has no successor and gets 33. With
      // times 500, 517, 533 the durations are 17, 16, 33.
      TimeValue64 duration = i + 1 < times.size() ? times[i + 1] - times[i] : 33;
      EXPECT_EQ(rec.Encode(Moving, static_cast<int>(i), times[i], duration), noErr) << i;
      // Cuts count frames, not indices: a cut of 50 completes after index 49. Cuts 50 and 51
      // together leave a run of a single frame between them.
      for (std::size_t cut : completeAfter) {
        if (cut == i + 1) {
          EXPECT_EQ(rec.Complete(), noErr);
        }
      }
    }
    // Completing first brings out the frames the encoder still holds, so they are counted in this
    // pass.
    EXPECT_EQ(rec.Complete(), noErr);
    EXPECT_EQ(rec.EndPass(), noErr);
    return rec.samples.size() - before;
  }
};

TEST(MultiPassTest, SupportedWhenTheOptionsHoldStorage) {
  struct Case {
    bool storage;
    CodecQ quality;
    bool supported;
  };
  // Storage alone is not enough: lossless quality has no rate control for an analysis to help, so
  // that session must ask for one ordinary output pass, just as one without storage does.
  for (Case c : {Case{true, codecNormalQuality, true}, Case{false, codecNormalQuality, false},
                 Case{true, codecLosslessQuality, false}}) {
    SessionSetup setup;
    setup.multiPass = c.storage;
    setup.quality = c.quality;
    Recording rec(setup);
    ASSERT_EQ(rec.status(), noErr);
    // A value no session returns, so a call that leaves the flags unwritten fails the comparison
    // below.
    ICMCompressionPassModeFlags first = 0xFFFF;
    EXPECT_EQ(ICMCompressionSessionSupportsMultiPassEncoding(rec.session(), 0, &first) != 0, c.supported);
    EXPECT_EQ(first, c.supported ? kAnalysis : kICMCompressionPassMode_OutputEncodedFrames);
  }
}

struct PassCase {
  const char* name;
  // Bytes a second; 0 sets no target, and the test then skips its check of the rate.
  SInt32 averageDataRate;
  std::vector<ICMDataRateLimit> limits;
  bool reordering;
  std::vector<std::size_t> firstPassCuts;   // extra CompleteFrames points in the analysis pass
  std::vector<std::size_t> finalPassCuts;   // and in the final pass
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }


class TwoPassTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(TwoPassTest, AnalysisEmitsNothingAndTheFinalPassEveryFrame) {
  const PassCase& c = GetParam();
  SessionSetup setup;
  setup.width = 96;
  setup.height = 64;
  setup.multiPass = true;
  setup.reordering = c.reordering;
  setup.averageDataRate = c.averageDataRate;
  setup.limits = c.limits;
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  ICMCompressionPassModeFlags flags = 0;
  ASSERT_TRUE(ICMCompressionSessionSupportsMultiPassEncoding(rec.session(), 0, &flags));

  // The same driver runs both passes, so the final pass gets exactly the frames and times that the
  // analysis saw. Only the cuts change in between.
  PassDriver driver{rec, VariableTimes(150), c.firstPassCuts};
  EXPECT_EQ(driver.Run(flags), 0u);
  Boolean done = false;
  ASSERT_EQ(ICMCompressionSessionProcessBetweenPasses(rec.session(), 0, &done, &flags), noErr);
  EXPECT_TRUE(done);
  EXPECT_EQ(flags, kFinal);

  driver.completeAfter = c.finalPassCuts;
  EXPECT_EQ(driver.Run(flags), driver.times.size());
  EXPECT_EQ(rec.stray(), 0);

  std::string error;
  std::vector<DecodedFrame> decoded = Decode(rec.samples, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(decoded.size(), driver.times.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    // Decoded times count from the first frame, while the session's start at 500: the second
    // frame, encoded at 517, must come back at 17.
    ASSERT_EQ(decoded[i].displayTime, driver.times[i] - driver.times[0]) << i;
  }
  if (c.averageDataRate > 0) {
    // The final pass knows the whole recording: its rate lands near the target.
    std::size_t bytes = 0;
    for (const Sample& s : rec.samples) bytes += s.data.size();
    // Times are in thousandths of a second, and the last frame's 33 counts too. The 149 gaps add
    // up to 4242, so the recording lasts 4.275 seconds; at 40000 bytes a second that is 171000
    // bytes, give or take 15 percent.
    double seconds = (driver.times.back() + 33 - driver.times.front()) / 1000.0;
    EXPECT_NEAR(bytes / seconds, c.averageDataRate, 0.15 * c.averageDataRate);
  }
}

// The cut cases cover passes that complete at the same frames and passes that complete at
// different ones: the final pass must deliver all 150 frames wherever the analysis was cut.
INSTANTIATE_TEST_SUITE_P(
    Passes, TwoPassTest,
    ::testing::Values(PassCase{"Quality", 0, {}, true, {}, {}}, PassCase{"AverageRate", 40000, {}, true, {}, {}},
                      PassCase{"HardLimit", 0, {{30000, 1.0f}}, true, {}, {}},
                      PassCase{"NoReordering", 0, {}, false, {}, {}},
                      PassCase{"SameCuts", 0, {}, true, {50, 51}, {50, 51}},
                      PassCase{"CutsOnlyFirst", 0, {}, true, {60}, {}},
                      PassCase{"CutsOnlyFinal", 0, {}, true, {}, {30, 90}}),
    [](const auto& p) { return std::string(p.param.name); });

// Puts storage (or none) into options, as the library's settings do.
OSStatus AttachStorage(ICMCompressionSessionOptionsRef options, ICMMultiPassStorageRef storage) {
  // The property's value is the reference itself, hence the size of a pointer and the address of
  // the parameter. A null reference goes the same way and leaves later sessions without multi-pass
  // support.
  return ICMCompressionSessionOptionsSetProperty(options, kQTPropertyClass_ICMCompressionSessionOptions,
                                                 kICMCompressionSessionOptionsPropertyID_MultiPassStorage,
                                                 sizeof storage, &storage);
}

// The session copies what it needs at creation: options changed or released afterwards
// change nothing, and the storage stays with the session.
TEST(MultiPassTest, SessionKeepsWhatItTookFromTheOptions) {
  ICMCompressionSessionOptionsRef options = nullptr;
  ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
  ICMMultiPassStorageRef storage = nullptr;
  ASSERT_EQ(ICMMultiPassStorageCreateWithTemporaryFile(nullptr, nullptr, nullptr, 0, &storage), noErr);
  ASSERT_EQ(AttachStorage(options, storage), noErr);
  ICMCompressionSessionRef withStorage = nullptr;
  ASSERT_EQ(ICMCompressionSessionCreate(nullptr, 32, 32, kH264CodecType, 1000, options, nullptr, nullptr, &withStorage),
            noErr);
  ICMMultiPassStorageRef none = nullptr;
  // Taken out after the first session exists and before the second is created, so the same options
  // yield one session with storage and one without.
  ASSERT_EQ(AttachStorage(options, none), noErr);
  ICMCompressionSessionRef withoutStorage = nullptr;
  ASSERT_EQ(
      ICMCompressionSessionCreate(nullptr, 32, 32, kH264CodecType, 1000, options, nullptr, nullptr, &withoutStorage),
      noErr);
  ICMCompressionSessionOptionsRelease(options);
  EXPECT_EQ(CFGetRetainCount(storage), 2);  // ours and the first session's
  EXPECT_TRUE(ICMCompressionSessionSupportsMultiPassEncoding(withStorage, 0, nullptr));
  EXPECT_FALSE(ICMCompressionSessionSupportsMultiPassEncoding(withoutStorage, 0, nullptr));
  ICMCompressionSessionRelease(withStorage);
  ICMCompressionSessionRelease(withoutStorage);
  // Back to one: the first session gave up its reference, and the second never had one.
  EXPECT_EQ(CFGetRetainCount(storage), 1);
  ICMMultiPassStorageRelease(storage);
}

TEST(MultiPassTest, LaterPassRefusesFramesTheAnalysisDidNotSee) {
  SessionSetup setup;
  setup.multiPass = true;
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  std::vector<TimeValue64> times = VariableTimes(40);
  PassDriver driver{rec, times, {}};
  driver.Run(kAnalysis);

  ASSERT_EQ(ICMCompressionSessionBeginPass(rec.session(), kFinal, 0), noErr);
  for (std::size_t i = 0; i < times.size(); ++i) {
    // The refusal must not use up the analysis's entry for frame 10, because the right frame 10 is
    // offered immediately afterwards and has to be accepted.
    if (i == 10) {
      EXPECT_NE(rec.Encode(Moving, 10, times[10] + 1, 20), noErr);  // another time
    }
    // The duration of 20 matches none of those given in the analysis pass, yet the frame must be
    // accepted: a later pass may change durations, but not display times.
    ASSERT_EQ(rec.Encode(Moving, static_cast<int>(i), times[i], 20), noErr) << i;
  }
  // More frames than the analysis pass had.
  EXPECT_NE(rec.Encode(Moving, 40, times.back() + 50, 20), noErr);
  EXPECT_NE(rec.Encode(Moving, 41, times.back() + 90, 20), noErr);
  ASSERT_EQ(rec.Complete(), noErr);
  ASSERT_EQ(rec.EndPass(), noErr);
  // Refused frames leave no sample behind, and the pass still completes and ends normally after
  // them.
  EXPECT_EQ(rec.samples.size(), times.size());
  std::string error;
  EXPECT_EQ(Decode(rec.samples, &error).size(), times.size());
}

TEST(MultiPassTest, PassProtocolErrorsAreStatuses) {
  SessionSetup setup;
  setup.multiPass = true;
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  ICMCompressionSessionRef s = rec.session();
  EXPECT_NE(ICMCompressionSessionEndPass(s), noErr);                      // no pass running
  EXPECT_NE(ICMCompressionSessionBeginPass(s, kFinal, 0), noErr);         // nothing to read yet
  EXPECT_NE(ICMCompressionSessionBeginPass(s, kAnalysis | kICMCompressionPassMode_OutputEncodedFrames, 0),
            noErr);                                                       // output while not ready
  ASSERT_EQ(ICMCompressionSessionBeginPass(s, kAnalysis, 0), noErr);
  EXPECT_NE(ICMCompressionSessionBeginPass(s, kAnalysis, 0), noErr);      // already running
  Boolean done = false;
  ICMCompressionPassModeFlags next = 0;
  // Asked while a pass is running, which is an error. Since done starts as false, the call itself
  // must have set it to true.
  EXPECT_NE(ICMCompressionSessionProcessBetweenPasses(s, 0, &done, &next), noErr);
  EXPECT_TRUE(done);  // never leaves a caller's loop running
  // The refused calls above must leave the running pass intact: it still takes a frame, and it can
  // end without CompleteFrames.
  ASSERT_EQ(rec.Encode(Moving, 0, 0, 33), noErr);
  ASSERT_EQ(rec.EndPass(), noErr);
  EXPECT_NE(rec.Encode(Moving, 1, 33, 33), noErr);  // between passes
  EXPECT_TRUE(rec.samples.empty());

  SessionSetup single;
  Recording plain(single);
  ASSERT_EQ(plain.status(), noErr);
  EXPECT_NE(ICMCompressionSessionBeginPass(plain.session(), kAnalysis, 0), noErr);  // no storage
}

TEST(MultiPassTest, StorageIsPrivateAndRemovedWithTheLastReference) {
  ICMCompressionSessionOptionsRef options = nullptr;
  ASSERT_EQ(ICMCompressionSessionOptionsCreate(nullptr, &options), noErr);
  ICMMultiPassStorageRef storage = nullptr;
  ASSERT_EQ(ICMMultiPassStorageCreateWithTemporaryFile(nullptr, nullptr, nullptr, 0, &storage), noErr);
  ASSERT_EQ(AttachStorage(options, storage), noErr);
  ICMMultiPassStorageRelease(storage);  // the options hold it now
  const std::string directory = StorageDirectory(options);
  ASSERT_FALSE(directory.empty());
  EXPECT_EQ(ModeOf(directory), 0700u);
  const char* tmp = std::getenv("TMPDIR");
  // A search from the end limited to position 0 finds the text only at the very start, so 0 means
  // the folder lies under the temporary directory. An empty TMPDIR counts as unset.
  EXPECT_EQ(directory.rfind(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", 0), 0u);

  ICMCompressionSessionRef session = nullptr;
  ASSERT_EQ(ICMCompressionSessionCreate(nullptr, 64, 48, kH264CodecType, 1000, options, nullptr, nullptr, &session),
            noErr);
  ICMCompressionSessionOptionsRelease(options);  // the session holds the storage now
  ASSERT_TRUE(Exists(directory));

  CVPixelBufferRef buffer = nullptr;
  // One buffer serves for all 30 frames and is never drawn into: only the files the analysis
  // writes matter here, not the pictures.
  CVPixelBufferPoolCreatePixelBuffer(nullptr, ICMCompressionSessionGetPixelBufferPool(session), &buffer);
  ASSERT_EQ(ICMCompressionSessionBeginPass(session, kAnalysis, 0), noErr);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(ICMCompressionSessionEncodeFrame(session, buffer, i * 33, 33, 3, nullptr, nullptr, nullptr), noErr);
  }
  ASSERT_EQ(ICMCompressionSessionCompleteFrames(session, true, 0, 0), noErr);
  ASSERT_EQ(ICMCompressionSessionEndPass(session), noErr);
  // With no name given, the statistics file is called stats, followed by the index of the pass,
  // here 0.
  ASSERT_TRUE(Exists(directory + "/stats-0"));
  // Every file the encoder left there (statistics and their side files) is the owner's only.
  DIR* dir = opendir(directory.c_str());
  ASSERT_NE(dir, nullptr);
  int files = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips the folder's own entries, "." and "..", whose modes are not 0600.
    if (entry->d_name[0] == '.') continue;
    ++files;
    EXPECT_EQ(ModeOf(directory + "/" + entry->d_name), 0600u) << entry->d_name;
  }
  closedir(dir);
  // Without a single file the loop would have checked nothing and passed.
  EXPECT_GE(files, 1);

  CVPixelBufferRelease(buffer);
  ICMCompressionSessionRelease(session);
  EXPECT_FALSE(Exists(directory));
}

// Descriptors of this process open on a file whose name ends in suffix.
int DescriptorsOpenOn(const std::string& suffix) {
  int open = 0;
  DIR* fds = opendir("/proc/self/fd");
  // A count of -1 makes a caller that expects 0 fail, instead of passing without having looked.
  if (fds == nullptr) return -1;
  while (dirent* entry = readdir(fds)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminating zero, so the string below is built from the returned length.
    // For "." and "..", which are not links, it returns -1 and they are passed over.
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).ends_with(suffix)) ++open;
  }
  closedir(fds);
  return open;
}

// A final pass whose data rate is below what the analysis found the frames need is refused
// by x264 when it opens, after it has opened the analysis's macroblock-tree file: that file
// is closed again (on Windows an open file would keep the pass folder in %TEMP%).
TEST(MultiPassTest, RefusedFinalPassLeavesNoFileOpen) {
  SessionSetup setup;
  setup.width = 320;
  setup.height = 240;
  setup.multiPass = true;
  setup.averageDataRate = 1;  // 1024 bytes a second
  Recording rec(setup);
  ASSERT_EQ(rec.status(), noErr);
  ICMCompressionPassModeFlags flags = 0;
  ASSERT_TRUE(ICMCompressionSessionSupportsMultiPassEncoding(rec.session(), 0, &flags));
  PassDriver driver{rec, VariableTimes(30), {}};
  EXPECT_EQ(driver.Run(flags), 0u);
  Boolean done = false;
  ASSERT_EQ(ICMCompressionSessionProcessBetweenPasses(rec.session(), 0, &done, &flags), noErr);
  ASSERT_EQ(flags, kFinal);
  ASSERT_EQ(ICMCompressionSessionBeginPass(rec.session(), flags, 0), noErr);
  // BeginPass has succeeded, so the refusal only shows as the status of the first frame. The check
  // below runs while the session still exists, so its release cannot be what closed the file. The
  // leading slash in the suffix makes the whole file name match.
  EXPECT_EQ(rec.Encode(Moving, 0, driver.times[0], 33), codecErr);
  EXPECT_EQ(DescriptorsOpenOn("/stats-0.mbtree"), 0);
}

TEST(MultiPassTest, StorageCreationOptions) {
  ICMMultiPassStorageRef storage = nullptr;
  CFStringRef name = CFStringCreateWithCString(nullptr, "recording", kCFStringEncodingUTF8);
  ASSERT_EQ(ICMMultiPassStorageCreateWithTemporaryFile(nullptr, nullptr, name, kICMMultiPassStorage_DoNotDeleteWhenDone,
                                                       &storage),
            noErr);
  const std::string directory = storage->directory;
  EXPECT_EQ(storage->StatsPath(1), directory + "/recording-1");
  ICMMultiPassStorageRelease(storage);
  EXPECT_TRUE(Exists(directory));  // kept as asked
  // No pass has run, so the folder is empty and rmdir can remove it; it would fail on a folder
  // with files in it.
  rmdir(directory.c_str());
  CFRelease(name);

  // A name with a path in it would put the statistics outside the private folder. The refusal must
  // also clear the output, which still holds the reference released above.
  CFStringRef escaping = CFStringCreateWithCString(nullptr, "../x", kCFStringEncodingUTF8);
  EXPECT_NE(ICMMultiPassStorageCreateWithTemporaryFile(nullptr, nullptr, escaping, 0, &storage), noErr);
  EXPECT_EQ(storage, nullptr);
  CFRelease(escaping);
  // A location chosen by the caller, given as a non-null FSRef, is refused even when no name comes
  // with it.
  EXPECT_NE(ICMMultiPassStorageCreateWithTemporaryFile(nullptr, reinterpret_cast<FSRef*>(&storage), nullptr, 0,
                                                       &storage),
            noErr);
}

}  // namespace
}  // namespace quorvel::test
