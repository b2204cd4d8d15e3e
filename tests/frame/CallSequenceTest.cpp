// Seeded random sequences over all 21 exports, with random arguments: null pointers, sizes
// 0, 1, odd and huge, times that go backwards, every call before and after every other.
// A model of the guard chain, moved on by the results the calls give, predicts each
// refusal: a refused call returns 0, writes its enter line alone and leaves the last error
// 0. Calls that pass their guards must end with their own exit line. Crashes, leaks and
// undefined behaviour are left to the sanitizers, hangs to the test's time limit.
//
// The sequences run in kShards shards, each a test of its own, so that ctest -j spreads them.
//   QUORVEL_SEQUENCES=N   number of sequences of each shard (default 500)
//   QUORVEL_SEED=S        first seed (default 1); sequence i of shard k uses seed S + k * N + i
//   QUORVEL_TRACE=1       print every call as it is made
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "frame/Logging.h"
#include "support/LibraryFixture.h"
#include "support/Recorder.h"

using namespace quorvel;

namespace {

using LineList = std::vector<std::string>;

// The exports, in the order of their ordinals.
enum Call {
  kAddMP3FileAsTrack,
  kAnotherPassRequired,
  kBeginMediaEditsQT,
  kBeginPassQT,
  kCleatLastErrorQT,
  kCloseMovieFileQT,
  kCompressFrame,
  kConvertMP3ToAAC,
  kCreateCompressionSession,
  kCreateMovieFileQT,
  kDestroyCompressionSession,
  kDoLogging,
  kEndMediaEditsQT,
  kFlattenMovieQT,
  kGetLastErrorQT,
  kInitializeQT,
  kMultipassYES,
  kSelectCodecParams,
  kSetCodecParams,
  kSetupLogText,
  kUninitializeQT,
  kCallCount
};

const char* const kCallNames[kCallCount] = {"AddMP3FileAsTrack",
                                            "AnotherPassRequired",
                                            "BeginMediaEditsQT",
                                            "BeginPassQT",
                                            "CleatLastErrorQT",
                                            "CloseMovieFileQT",
                                            "CompressFrame",
                                            "ConvertMP3ToAAC",
                                            "CreateCompressionSession",
                                            "CreateMovieFileQT",
                                            "DestroyCompressionSession",
                                            "DoLogging",
                                            "EndMediaEditsQT",
                                            "FlattenMovieQT",
                                            "GetLastErrorQT",
                                            "InitializeQT",
                                            "MultipassYES",
                                            "SelectCodecParams",
                                            "SetCodecParams",
                                            "SetupLogText",
                                            "UninitializeQT"};

// The log name of each export; null for those that write no lines.
const char* const kLogNames[kCallCount] = {LogName::AddMP3FileAsTrack,
                                           LogName::AnotherPassRequired,
                                           LogName::BeginMediaEditsQT,
                                           LogName::BeginPassQT,
                                           nullptr,
                                           LogName::CloseMovieFileQT,
                                           LogName::CompressFrame,
                                           nullptr,
                                           LogName::CreateCompressionSession,
                                           LogName::CreateMovieFileQT,
                                           LogName::DestroyCompressionSession,
                                           LogName::DoLogging,
                                           LogName::EndMediaEditsQT,
                                           LogName::FlattenMovieQT,
                                           nullptr,
                                           LogName::InitializeQT,
                                           nullptr,
                                           LogName::SelectCodecParams,
                                           LogName::SetCodecParams,
                                           nullptr,
                                           LogName::UninitializeQT};

// Names that may open a line: the exports' and those of the internal steps they nest.
const char* const kNestedLogNames[] = {LogName::EnableMultiPassWithTemporaryFile,
                                       LogName::GrabCSessionOptionsFromStdCompression,
                                       LogName::createCompressionSession, LogName::QTSave_FlattenMovie};
constexpr char kFillFailureLine[] = "GetMediaSample - Failed in FillBufferDataProc";

// How far along the guard chain a guarded export needs the state to be.
enum class Needs { Nothing, QuickTime, Options, Session, Movie, MediaEdits };

Needs NeedsOf(Call call) {
  switch (call) {
    case kAddMP3FileAsTrack:
    case kAnotherPassRequired:
    case kBeginPassQT:
    case kCompressFrame:
    case kEndMediaEditsQT:
    case kMultipassYES:
      return Needs::MediaEdits;
    case kBeginMediaEditsQT:
      return Needs::Movie;
    case kCloseMovieFileQT:
    case kCreateMovieFileQT:
      return Needs::Session;
    case kCreateCompressionSession:
      return Needs::Options;
    case kSelectCodecParams:
    case kSetCodecParams:
      return Needs::QuickTime;
    default:
      return Needs::Nothing;
  }
}

// What the host knows of the library's state from the results it was given.
struct Model {
  bool started = false;
  int starts = 0;  // successful starts not yet undone
  bool options = false;
  bool session = false;
  int width = 0, height = 0;  // of the last session created
  bool movie = false;
  bool span = false;
  // The span's buffers were made for the session now there: a new session (even a failed
  // attempt) takes the scratch frame away.
  bool spanFits = false;
  int lastTime = 0;

  bool Admits(Needs needs) const {
    if (needs == Needs::Nothing) return true;
    if (!started) return false;
    switch (needs) {
      case Needs::Nothing:
      case Needs::QuickTime:
        return true;
      case Needs::Options:
        return options;
      case Needs::Session:
        return session;
      case Needs::Movie:
        return session && movie;
      case Needs::MediaEdits:
        return session && movie && span;
    }
    return false;
  }
};

void QUORVEL_CALL DialogEvent() {}

class CallSequences : public LibraryFixture {
 protected:
  void SetUp() override {
    LibraryFixture::SetUp();
    const std::string base = dir.path();
    paths = {"", dir.File("a.mov"), dir.File("b.mov"), dir.File("missing/c.mov"), dir.File("plain-file/d.mov"), base,
             // Fits the 260 bytes of a full path but not the 255 of a file record's name.
             base + "/" + std::string(257 - base.size(), 'n'),
             // Does not fit the full path at all.
             base + "/" + std::string(300, 'l')};
    std::ofstream(dir.File("plain-file")) << "not a directory";
    soundPaths = {"", dir.File("a.mov"), dir.File("missing.mp3"), dir.File("plain-file")};
    // A real MP3 when a peer can make one, so that the sound calls, once they exist, get
    // to work on it.
    const std::string mp3 = dir.File("tone.mp3");
    if (std::system(
            ("ffmpeg -v quiet -f lavfi -i sine=frequency=440:duration=0.3 -ac 1 -ar 22050 -y '" + mp3 + "' 2>/dev/null")
                .c_str()) == 0) {
      soundPaths.push_back(mp3);
    }
    // A finished movie, put back before every sequence, so that flattening (and the sound
    // call, which refuses a movie with a video track) get past opening their file.
    RecordingPlan plan;
    plan.width = 16;
    plan.height = 16;
    plan.frames = 4;
    ASSERT_TRUE(RecordMovie(plan, dir.File("pristine.mov")));
    ResetState();
    SetupLogText(Capture);
    Lines().clear();
    finished = dir.File("finished.mov");
    flattenPaths = paths;
    flattenPaths.push_back(finished);
    flattenPaths.push_back(finished);
    soundPaths.push_back(finished);
  }

  char* PathArgument(const std::vector<std::string>& from) {
    std::uniform_int_distribution<std::size_t> pick(0, from.size());  // one past the end: null
    const std::size_t i = pick(rng);
    if (i == from.size()) return nullptr;
    return const_cast<char*>(from[i].c_str());
  }

  // The full path CreateMovieFileQT makes of an argument (all of ours are absolute and
  // folded already).
  std::string FullPath(const char* path) const {
    if (path == nullptr || *path == '\0') return std::filesystem::current_path().string();
    return path;
  }

  std::pair<int, int> SizeArgument() {
    static const std::pair<int, int> kCommon[] = {{1, 1}, {2, 2}, {3, 5}, {16, 16}, {17, 9}, {32, 24}, {8, 30}};
    static const std::pair<int, int> kOdd[] = {{0, 16},       {16, 0},       {-1, 8},           {INT_MAX, 64},
                                               {64, INT_MAX}, {INT_MIN, -7}, {16385, 2},        {32768, 32768},
                                               {16384, 2},    {2, 16384},    {INT_MAX, INT_MAX}};
    if (std::uniform_int_distribution<int>(0, 9)(rng) < 8) {
      return kCommon[std::uniform_int_distribution<std::size_t>(0, std::size(kCommon) - 1)(rng)];
    }
    return kOdd[std::uniform_int_distribution<std::size_t>(0, std::size(kOdd) - 1)(rng)];
  }

  int IntFrom(std::initializer_list<int> values) {
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    return *(values.begin() + pick(rng));
  }

  bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }

  // The next call: mostly the one that takes the chain a step further, so that sequences
  // reach deep states, otherwise any of the 21.
  Call NextCall() {
    chainStep = Chance(45);
    if (chainStep) {
      if (!model.started) return kInitializeQT;
      if (!model.session && !model.options) return Chance(90) ? kSetCodecParams : kSelectCodecParams;
      if (!model.session) return kCreateCompressionSession;
      if (!model.movie) return kCreateMovieFileQT;
      if (!model.span) return kBeginMediaEditsQT;
      static const Call kInSpan[] = {kCompressFrame, kCompressFrame, kCompressFrame,       kCompressFrame,
                                     kMultipassYES,  kBeginPassQT,   kAnotherPassRequired, kEndMediaEditsQT};
      return kInSpan[std::uniform_int_distribution<std::size_t>(0, std::size(kInSpan) - 1)(rng)];
    }
    return static_cast<Call>(std::uniform_int_distribution<int>(0, kCallCount - 1)(rng));
  }

  // Makes one call with random arguments, checks what the guards and the model promise, and
  // moves the model on. Returns a description of the call for the trace.
  std::string MakeCall(Call call);

  void RunSequence(unsigned seed, int length);

  TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> soundPaths;
  std::vector<std::string> flattenPaths;
  std::string finished;
  std::mt19937 rng;
  Model model;
  bool logging = true;
  bool chainStep = false;
  int framesAccepted = 0;
  int moviesFinished = 0;
  std::set<std::pair<int, int>> pairsSeen;
  std::vector<std::string> trace;
};

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string CallSequences::MakeCall(Call call) {
  const char* logName = kLogNames[call];
  const bool admitted = model.Admits(NeedsOf(call));
  std::string description = kCallNames[call];
  const SInt32 errorBefore = GetLastErrorQT();
  TakeLines();
  int result = 0;
  bool hasResult = true;
  // Set for calls whose lines depend on more than the guards.
  bool onlyEnterLine = false;

  switch (call) {
    case kAddMP3FileAsTrack: {
      char* path = PathArgument(soundPaths);
      description += std::string("(") + (path ? path : "null") + ")";
      result = AddMP3FileAsTrack(path);
      break;
    }
    case kAnotherPassRequired:
      result = AnotherPassRequired();
      break;
    case kBeginMediaEditsQT:
      result = BeginMediaEditsQT(IntFrom({0, 1, -1, INT_MAX}));
      if (admitted) {
        model.span = result == 1;
        model.spanFits = result == 1;
        model.lastTime = -1;
      }
      break;
    case kBeginPassQT:
      result = BeginPassQT();
      break;
    case kCleatLastErrorQT:
      CleatLastErrorQT();
      hasResult = false;
      EXPECT_EQ(GetLastErrorQT(), 0);
      break;
    case kCloseMovieFileQT:
      CloseMovieFileQT();
      hasResult = false;
      if (admitted) model.movie = false;
      break;
    case kCompressFrame: {
      // Mostly the next frame of the recording; sometimes times that go backwards, repeat,
      // or sit at the ends of the range, and durations that are zero, negative or huge.
      auto clamp = [](long long t) { return static_cast<int>(std::clamp<long long>(t, INT_MIN, INT_MAX)); };
      int time = clamp(model.lastTime + 33LL);
      if (Chance(15)) time = IntFrom({0, -1, model.lastTime, clamp(model.lastTime - 40LL), INT_MAX, INT_MIN, 1 << 30});
      const int duration = Chance(85) ? 33 : IntFrom({0, -1, 1, INT_MAX, INT_MIN});
      const bool nullPixels = Chance(8);
      std::vector<std::uint8_t> frame;
      if (!nullPixels && model.session) {
        frame = HostFrame(model.width, model.height, static_cast<int>(trace.size()));
      } else if (!nullPixels) {
        frame.resize(64);
      }
      description += "(" + std::to_string(time) + ", " + std::to_string(duration) + (nullPixels ? ", null)" : ")");
      result = CompressFrame(time, duration, nullPixels ? nullptr : frame.data());
      if (admitted && (nullPixels || !model.spanFits)) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(GetLastErrorQT(), paramErr);
      }
      if (result == 1) {
        model.lastTime = time;
        ++framesAccepted;
      }
      break;
    }
    case kConvertMP3ToAAC: {
      char* source = PathArgument(soundPaths);
      char* destination = PathArgument(paths);
      description += std::string("(") + (source ? source : "null") + ", " + (destination ? destination : "null") + ")";
      result = ConvertMP3ToAAC(source, destination);
      break;
    }
    case kCreateCompressionSession: {
      const auto [width, height] = SizeArgument();
      description += "(" + std::to_string(width) + ", " + std::to_string(height) + ")";
      result = CreateCompressionSession(width, height);
      if (admitted) {
        model.options = false;
        model.session = result == 1;
        model.spanFits = false;
        if (result == 1) {
          model.width = width;
          model.height = height;
        }
      }
      break;
    }
    case kCreateMovieFileQT: {
      // A step along the chain mostly names a place where a movie can be made.
      char* path =
          chainStep && Chance(75) ? const_cast<char*>(paths[1 + trace.size() % 2].c_str()) : PathArgument(paths);
      description += std::string("(") + (path ? path : "null") + ")";
      result = CreateMovieFileQT(path);
      if (admitted) {
        const std::string full = FullPath(path);
        if (full.size() + 1 > 260) {
          onlyEnterLine = true;  // the full path does not fit: refused like a guard
          EXPECT_EQ(result, 0);
        } else if (full.size() > 255) {
          EXPECT_EQ(result, 0);  // refused before any file is touched; an open movie stays
        } else {
          model.movie = result == 1;
        }
      }
      break;
    }
    case kDestroyCompressionSession:
      DestroyCompressionSession();
      hasResult = false;
      model.session = false;
      EXPECT_EQ(GetLastErrorQT(), errorBefore);
      break;
    case kDoLogging:
      DoLogging(Chance(50) ? nullptr : const_cast<char*>("%s %d %n"));
      hasResult = false;
      EXPECT_EQ(GetLastErrorQT(), errorBefore);
      break;
    case kEndMediaEditsQT:
      EndMediaEditsQT();
      hasResult = false;
      if (admitted) {
        model.movie = false;
        model.span = false;
        if (GetLastErrorQT() == 0) ++moviesFinished;
      }
      break;
    case kFlattenMovieQT: {
      char* path = PathArgument(flattenPaths);
      const bool whole = path != nullptr && path == finished && std::filesystem::exists(finished);
      description += std::string("(") + (path ? path : "null") + ")";
      result = FlattenMovieQT(path);
      // A finished movie flattens once the media layer is started.
      if (whole && model.started) {
        EXPECT_EQ(result, 1);
      }
      break;
    }
    case kGetLastErrorQT:
      hasResult = false;
      EXPECT_EQ(GetLastErrorQT(), errorBefore);
      break;
    case kInitializeQT: {
      // Now and then a start-up that fails, or a media layer that is too old.
      StartupOutcome failing;
      if (Chance(5)) {
        failing.initializeResult = Chance(50) ? OSErr{-50} : OSErr{noErr};
        failing.version = 0x06000000;
        SetStartupOutcome(&failing);
        description += "[failing]";
      }
      result = InitializeQT();
      SetStartupOutcome(nullptr);
      model.started = result == 1;
      if (result == 1) model.starts += 1;
      break;
    }
    case kMultipassYES:
      result = MultipassYES();
      break;
    case kSelectCodecParams: {
      const auto [width, height] = SizeArgument();
      std::vector<std::uint8_t> frame;
      const bool framed = width > 0 && height > 0 && width <= 64 && height <= 64 && Chance(80);
      if (framed) frame = HostFrame(width, height, 0);
      int reserved[2] = {7, 9};
      result = SelectCodecParams(Chance(50) ? nullptr : &reserved[0], Chance(50) ? nullptr : &reserved[1], width,
                                 height, framed ? frame.data() : nullptr, nullptr, Chance(50) ? nullptr : DialogEvent);
      EXPECT_EQ(reserved[0], 7);
      EXPECT_EQ(reserved[1], 9);
      description += "(" + std::to_string(width) + ", " + std::to_string(height) + ")";
      // The dialog's outcome for the options is read back from the state: the host only
      // sees that it failed or succeeded.
      if (admitted) model.options = libraryState.sessionOptions != nullptr;
      break;
    }
    case kSetCodecParams: {
      const int multiPass = Chance(30) ? IntFrom({1, -1, 2}) : 0;
      const int mode = IntFrom({0, 1, 2, -1, 7, INT_MIN});
      const int rate = IntFrom({0, 100, 1, -1, INT_MAX, 1 << 22});
      const int quality = IntFrom({0x200, 0, 0x3FF, -1, INT_MAX});
      const int frameRate = IntFrom({30 << 16, 0, -1, 1, INT_MAX});
      const int keyFrames = IntFrom({30, 0, 1, -1, INT_MAX});
      description += "(" + std::to_string(frameRate) + ", " + std::to_string(keyFrames) + ", " + std::to_string(rate) +
                     ", " + std::to_string(multiPass) + ", " + std::to_string(quality) + ", " + std::to_string(mode) +
                     ")";
      result = SetCodecParams(nullptr, nullptr, frameRate, keyFrames, rate, multiPass, quality, mode, rate, rate);
      if (admitted) model.options = result == 1;
      break;
    }
    case kSetupLogText: {
      logging = Chance(80);
      LogCallback wanted = logging ? &LibraryFixture::Capture : nullptr;
      EXPECT_EQ(SetupLogText(wanted), wanted);
      hasResult = false;
      EXPECT_EQ(GetLastErrorQT(), errorBefore);
      break;
    }
    case kUninitializeQT:
      UninitializeQT();
      hasResult = false;
      if (model.started) {
        model.starts -= 1;
        if (model.starts != 0) {
          onlyEnterLine = true;
        } else {
          model.started = false;
          model.options = false;
          model.session = false;
        }
      }
      break;
    case kCallCount:
      break;
  }

  const LineList lines = TakeLines();
  if (hasResult) description += " -> " + std::to_string(result);
  if (const SInt32 error = GetLastErrorQT(); error != 0) description += " error " + std::to_string(error);
  if (hasResult) {
    EXPECT_TRUE(result == 0 || result == 1) << "result " << result;
  }
  if (!logging) {
    EXPECT_TRUE(lines.empty());
    if (!admitted) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(GetLastErrorQT(), 0);
    }
    return description;
  }
  if (!admitted) {
    // A refusal at the guards: 0, the enter line alone (none for MultipassYES), no error.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines, logName ? LineList{std::string(logName) + " enter"} : LineList{});
    EXPECT_EQ(GetLastErrorQT(), 0);
    return description;
  }
  for (const std::string& line : lines) {
    bool known = line == kFillFailureLine;
    for (const char* name : kLogNames) known = known || (name != nullptr && StartsWith(line, std::string(name) + " "));
    for (const char* name : kNestedLogNames) known = known || StartsWith(line, std::string(name) + " ");
    EXPECT_TRUE(known) << line;
  }
  if (logName == nullptr) {
    for (const std::string& line : lines) EXPECT_EQ(line, kFillFailureLine);
    return description;
  }
  const std::string name = logName;
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return description;
  EXPECT_EQ(lines.front(), name + " enter");
  if (onlyEnterLine) {
    EXPECT_EQ(lines.size(), 1u);
    return description;
  }
  EXPECT_GE(lines.size(), 2u) << "no exit line";
  if (lines.size() < 2) return description;
  const std::string& last = lines.back();
  switch (call) {
    case kInitializeQT:
      EXPECT_EQ(last, result == 1 ? name + " exit with true"
                                  : name + " exit with false error=" + std::to_string(GetLastErrorQT()));
      break;
    case kAnotherPassRequired:
    case kCloseMovieFileQT:
    case kDestroyCompressionSession:
    case kDoLogging:
    case kEndMediaEditsQT:
    case kFlattenMovieQT:
    case kUninitializeQT:
      EXPECT_EQ(last, name + " exit");
      break;
    default:
      EXPECT_EQ(last, name + (result == 1 ? " exit with true" : " exit with false"));
      break;
  }
  return description;
}

void CallSequences::RunSequence(unsigned seed, int length) {
  rng.seed(seed);
  model = Model{};
  std::error_code ignored;
  std::filesystem::copy_file(dir.File("pristine.mov"), finished, std::filesystem::copy_options::overwrite_existing,
                             ignored);
  logging = true;
  SetupLogText(&LibraryFixture::Capture);
  trace.clear();
  const bool print = std::getenv("QUORVEL_TRACE") != nullptr;
  int previous = -1;
  for (int i = 0; i < length && !HasFailure(); ++i) {
    const Call call = NextCall();
    if (previous >= 0) pairsSeen.insert({previous, call});
    previous = call;
    trace.push_back(MakeCall(call));
    if (print) std::fprintf(stderr, "%u: %s\n", seed, trace.back().c_str());
  }
  // Everything the sequence left is given back, as after the host's last call.
  ResetState();
  Lines().clear();
  if (HasFailure()) {
    std::string calls;
    for (const std::string& step : trace) calls += "  " + step + "\n";
    ADD_FAILURE() << "sequence with seed " << seed << ":\n" << calls;
  }
}

constexpr int kShards = 4;
constexpr int kSequencesPerShard = 500;

class CallSequenceShard : public CallSequences, public ::testing::WithParamInterface<int> {};

TEST_P(CallSequenceShard, EveryOrderKeepsTheGuardsPromises) {
  const char* count = std::getenv("QUORVEL_SEQUENCES");
  const char* first = std::getenv("QUORVEL_SEED");
  const int sequences = count != nullptr ? std::atoi(count) : kSequencesPerShard;
  const unsigned seed = (first != nullptr ? static_cast<unsigned>(std::strtoul(first, nullptr, 10)) : 1u) +
                        static_cast<unsigned>(GetParam() * sequences);
  // The sequences run in the temporary directory, so that relative and empty paths land there.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Nothing a sequence leaves may be lost once its state is given back: the leak check
  // runs after every few sequences (it scans the whole heap) and names them.
  for (int i = 0; i < sequences && !HasFailure(); ++i) {
    RunSequence(seed + static_cast<unsigned>(i), 60);
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kLeakCheckEvery = 25;
    if ((i + 1) % kLeakCheckEvery == 0 || i + 1 == sequences) {
      if (__lsan_do_recoverable_leak_check() != 0) {
        ADD_FAILURE() << "memory leaked in the sequences with seeds up to " << seed + static_cast<unsigned>(i)
                      << " since the last check; run them one by one with QUORVEL_SEQUENCES=1";
      }
    }
#endif
  }
  std::filesystem::current_path(saved);
  RecordProperty("sequences", sequences);
  RecordProperty("call_pairs_seen", static_cast<int>(pairsSeen.size()));
  RecordProperty("frames_accepted", framesAccepted);
  RecordProperty("movies_finished", moviesFinished);
  // Every call has come right after every other one, in each shard.
  if (sequences >= kSequencesPerShard) {
    EXPECT_EQ(pairsSeen.size(), static_cast<std::size_t>(kCallCount * kCallCount));
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, CallSequenceShard, ::testing::Range(0, kShards));

}  // namespace
