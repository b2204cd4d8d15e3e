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
  // When set, the settings come from the compression settings dialog, which shows this
  // bottom-up frame as its preview (the numbers above are then not used).
  const std::vector<std::uint8_t>* dialogFrame = nullptr;
};

// Takes the current argument when it is one of the encoding options record and capture share
// (--quality, --keyframes, --bitrate, --limit, --audio FILE): 0 when taken, 2 after writing
// why its value is refused, -1 when the argument is another one.
int ParseEncodingOption(ArgReader& args, RecordSettings* settings, std::string* audio);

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
  // A frame with its own display time and duration (thousandths of a second).
  int FrameAt(int time, int duration, void* pixels);
  // Completes the frames of the pass; *another: the frames must be given once more.
  int EndPass(bool* another);
  int Finish();

  bool multiPass() const { return multiPass_; }
  long frames() const { return frames_; }  // frames given in the current pass
  // The display position reached, in thousandths of a second.
  int recordedTime() const { return FrameTime(frames_, settings_.fps); }

 private:
  int Fail(const std::string& what, int code);
  int FailWrite(int code);

  const char* command_;
  RecordSettings settings_;
  std::string path_;
  bool started_ = false;
  bool multiPass_ = false;
  long frames_ = 0;
};

}  // namespace quorvel::cli
