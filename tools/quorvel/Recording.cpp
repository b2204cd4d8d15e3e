#include "Recording.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Output.h"
#include "Progress.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

// H.264's highest level: at most 139264 macroblocks a frame, and a side of at most
// sqrt(8 * 139264) = 1055 macroblocks.
constexpr long kMaxMacroblocks = 139264;
constexpr long kMaxSideMacroblocks = 1055;

bool BeyondH264(int width, int height) {
  const long mbWidth = (width + 15) / 16;
  const long mbHeight = (height + 15) / 16;
  return mbWidth * mbHeight > kMaxMacroblocks || mbWidth > kMaxSideMacroblocks || mbHeight > kMaxSideMacroblocks;
}

}  // namespace

int ParseEncodingOption(ArgReader& args, RecordSettings* s, std::string* audio) {
  const bool known = args.Is("--quality") || args.Is("--keyframes") || args.Is("--bitrate") || args.Is("--limit") ||
                     args.Is("--audio");
  if (!known) return -1;
  const char* v = args.Value();
  if (v == nullptr) return 2;
  const char* refusal = nullptr;
  if (args.Is("--quality")) {
    if (!ParseQuality(v, &s->quality)) refusal = "--quality takes least, low, normal, high or max";
  } else if (args.Is("--keyframes")) {
    if (!ParsePositive(v, &s->keyFrames)) refusal = "--keyframes takes a positive count";
  } else if (args.Is("--bitrate")) {
    if (!ParsePositive(v, &s->bitrateKbps)) refusal = "--bitrate takes kilobits per second";
  } else if (args.Is("--limit")) {
    if (!ParsePositive(v, &s->limitKbps)) refusal = "--limit takes kilobits per second";
  } else {
    *audio = v;
  }
  if (refusal == nullptr) return 0;
  args.Refuse(refusal);
  return 2;
}

int KbpsToLibraryRate(int kbps) { return std::max(1, static_cast<int>(std::lround(kbps * 1000.0 / 8.0 / 1024.0))); }

Recording::Recording(const char* command, const RecordSettings& settings, std::string path)
    : command_(command), settings_(settings), path_(std::move(path)) {}

Recording::~Recording() {
  if (started_) {
    CloseMovieFileQT();
    DestroyCompressionSession();
    UninitializeQT();
  }
}

int Recording::Fail(const std::string& what, int code) {
  Progress::Line("quorvel " + std::string(command_) + ": " + what + (code != 0 ? ": " + ErrorWords(code) : ""));
  return 1;
}

// A failed write of the movie: says where and after how many frames.
int Recording::FailWrite(int code) {
  const std::string after = " after " + std::to_string(frames_) + " frames";
  if (code == -34) {
    // A file size limit looks the same from here: name it when one is set.
    rlimit limit{};
    std::string also;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      also = " (or the file size limit of " + std::to_string(limit.rlim_cur) + " bytes was reached)";
    }
    return Fail("no space left on the file system of " + FolderOf(path_) + also + after + " [error -34]", 0);
  }
  return Fail("recording failed" + after, code);
}

int Recording::Begin() {
  if (InitializeQT() == 0) return Fail("starting the media layer failed", GetLastErrorQT());
  started_ = true;
  // Without --keyframes a key frame comes at least every 250 frames (what players and
  // editors expect of H.264: seeking decodes at most that many frames), whatever the rate.
  const int keyFrames = settings_.keyFrames > 0 ? settings_.keyFrames : kDefaultKeyFrames;
  // Data-rate mode 0: quality alone; 1: an average rate; 2: limits (the second limit is
  // the rate no one-second window may exceed).
  int mode = 0;
  int average = 0;
  int limit = 0;
  if (settings_.bitrateKbps > 0) {
    mode = 1;
    average = KbpsToLibraryRate(settings_.bitrateKbps);
  }
  if (settings_.limitKbps > 0) {
    mode = 2;
    limit = KbpsToLibraryRate(settings_.limitKbps);
  }
  if (settings_.dialogFrame != nullptr) {
    auto* pixels = const_cast<std::uint8_t*>(settings_.dialogFrame->data());
    if (SelectCodecParams(nullptr, nullptr, settings_.width, settings_.height, pixels, nullptr, nullptr) == 0) {
      std::fprintf(stderr, "quorvel %s: no settings chosen (the dialog was cancelled or no display is available)\n",
                   command_);
      return 1;
    }
  } else if (SetCodecParams(nullptr, nullptr, FixedRate(settings_.fps), keyFrames, average, settings_.multiPass ? 1 : 0,
                            settings_.quality, mode, 0, limit) == 0) {
    return Fail("the compression options were refused", GetLastErrorQT());
  }
  if (CreateCompressionSession(settings_.width, settings_.height) == 0) {
    const int code = GetLastErrorQT();
    if (BeyondH264(settings_.width, settings_.height)) {
      return Fail("H.264 cannot code " + std::to_string(settings_.width) + "x" + std::to_string(settings_.height) +
                      " frames: its highest level allows 139264 macroblocks of 16x16 pixels a frame (for "
                      "example 8192x4320) and at most 16880 pixels a side",
                  code);
    }
    return Fail("the H.264 encoder refused " + std::to_string(settings_.width) + "x" +
                    std::to_string(settings_.height) + " frames",
                code);
  }
  if (CreateMovieFileQT(const_cast<char*>(path_.c_str())) == 0) {
    return Fail(ExplainCreateFailure(path_), GetLastErrorQT());
  }
  if (BeginMediaEditsQT(0) == 0) return Fail("starting the recording failed", GetLastErrorQT());
  multiPass_ = MultipassYES() != 0;
  return 0;
}

int Recording::BeginPass() {
  frames_ = 0;
  if (multiPass_ && BeginPassQT() == 0) return Fail("beginning a pass failed", GetLastErrorQT());
  return 0;
}

int Recording::Frame(long index, void* pixels) {
  const int time = FrameTime(index, settings_.fps);
  return FrameAt(time, std::max(1, FrameTime(index + 1, settings_.fps) - time), pixels);
}

int Recording::FrameAt(int time, int duration, void* pixels) {
  // A frame emitted during the call that could not be written shows in the last error.
  if (CompressFrame(time, duration, pixels) == 0 || GetLastErrorQT() != 0) return FailWrite(GetLastErrorQT());
  ++frames_;
  return 0;
}

int Recording::EndPass(bool* another) {
  *another = AnotherPassRequired() != 0;
  if (GetLastErrorQT() != 0) return FailWrite(GetLastErrorQT());
  return 0;
}

int Recording::Finish() {
  EndMediaEditsQT();
  if (const int code = GetLastErrorQT(); code != 0) return FailWrite(code);
  return 0;
}

}  // namespace quorvel::cli
