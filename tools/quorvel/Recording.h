// One recording through the library's C interface, from start-up to shut-down, in the
// order the interface asks for: options, session, movie file, media edits, the frames of
// each pass, then the end of the edits, which finishes the movie file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Options.h"

namespace quorvel::cli {

// Key frame interval of record and capture without --keyframes, in frames.
constexpr int kDefaultKeyFrames = 250;

struct RecordSettings {
  int width = 0;
  int height = 0;
  Rate fps;
  int quality = 0x200;
  int keyFrames = 0;    // 0: kDefaultKeyFrames
  int bitrateKbps = 0;  // average data rate
  int limitKbps = 0;    // data rate no second may exceed
  bool multiPass = false;
  bool shortest = false;  // a sound longer than the video is cut to the video's length
  // When set, the settings come from the compression settings dialog, which shows this
  // bottom-up frame as its preview (the numbers above are then not used).
  const std::vector<std::uint8_t>* dialogFrame = nullptr;
};

// Takes the current argument when it is one of the encoding options record and capture share
// (--quality, --keyframes, --bitrate, --limit, --audio FILE, --shortest): 0 when taken, 2 after writing
// why its value is refused, -1 when the argument is another one.
int ParseEncodingOption(ArgReader& args, RecordSettings* settings, std::string* audio);

// Why the sound file at path (resolved as the library resolves it) cannot give the movie a
// sound track, in words ("no such file", "is a directory", "has no sound: ..."), or an empty
// string when it can. Looked at before the first frame, so that a bad file costs nothing.
// onlySound: the file's only stream must be its sound (as for a sound track added to a
// recording); otherwise other streams may stand beside it (as for a conversion).
std::string SoundFileProblem(const std::string& path, bool onlySound = true);

// The --audio option of record and capture, checked before anything is recorded: false after
// saying why the file cannot be added; otherwise *resolved is the path to give AddSound (empty
// without the option).
bool CheckSoundOption(const char* command, const std::string& given, std::string* resolved);

// After a movie is finished at path: when its sound makes it longer than its videoTime
// (thousandths of a second) of video, says how long it really lasts. Its length in
// thousandths of a second, read from the movie's header (-1 when unreadable).
long long SayMovieLength(const char* command, const std::string& path, int videoTime, bool shortest);

// Kilobits per second (1000 bits) in the library's units of 1024 bytes per second.
int KbpsToLibraryRate(int kbps);

class Recording {
 public:
  // command names the subcommand in messages; path is where the library writes.
  Recording(const char* command, const RecordSettings& settings, std::string path);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Each returns 0, or the exit status after writing why it failed.
  int Begin();
  int BeginPass();
  // Frame `index` of a steady rate, timed from its index.
  int Frame(long index, void* pixels);
  // Whether frame `index` of the steady rate still starts within the library's times, which
  // end at 2^31 - 1 thousandths of a second (24.8 days): a frame reaching past that end is
  // cut at it, and frames after it cannot be given.
  bool HasTimeFor(long index) const { return FrameTime(index, settings_.fps) < kLastTime; }
  static constexpr int kLastTime = 0x7FFFFFFF;
  // A frame with its own display time and duration (thousandths of a second).
  int FrameAt(int time, int duration, void* pixels);
  // Completes the frames of the pass; *another: the frames must be given once more.
  int EndPass(bool* another);
  // Adds the sound of the file at path while the edits are open. A failure is said (the
  // movie then holds its video alone) and returns false; the recording goes on.
  bool AddSound(const std::string& path, const std::string& shownOutput);
  int Finish();
  // After a write failure for want of space: the movie file holds complete fragments and is
  // kept for quorvel repair (not removed when the recording is given up).
  bool keptForRepair() const { return keep_; }

  bool multiPass() const { return multiPass_; }
  long frames() const { return frames_; }  // frames given in the current pass
  // The end of the last frame given, in thousandths of a second.
  int recordedTime() const { return endTime_; }

 private:
  int Fail(const std::string& what, int code);
  int FailWrite(int code);

  const char* command_;
  RecordSettings settings_;
  std::string path_;
  bool started_ = false;
  bool keep_ = false;
  bool multiPass_ = false;
  long frames_ = 0;
  int endTime_ = 0;
  std::string soundCopyFolder_;  // the cut copy of a sound file (--shortest), removed at the end
};

}  // namespace quorvel::cli
