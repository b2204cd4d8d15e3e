// Settings chosen in a dialog, kept as text for a later run: the compression settings as
// the record options they equal (quorvel settings --save, record --settings-file), the sound
// settings as the QUORVEL_SOUND_SETTINGS line (quorvel convert --save, --sound-settings).
#pragma once

#include <string>

#include "Recording.h"

namespace quorvel::cli {

// Applies the record options kept in the file at path (--quality, --keyframes, --bitrate,
// --limit, --multipass, --fps) to *s: 0, or 2 after writing why the file is refused.
int ReadSettingsFile(const char* command, const char* path, RecordSettings* s, bool* hasFps);

// quorvel convert's --sound-settings FILE and --save FILE, taken out of argv (*argc shrinks):
// -1 to go on, otherwise the exit status after writing why.
struct SoundSettingsOptions {
  std::string load;
  std::string save;
};
int TakeSoundSettingsOptions(int* argc, char** argv, SoundSettingsOptions* o);

// Around one conversion: Begin sets the kept sound settings (or asks the library's dialog for
// its choice), End prints the line of an accepted dialog and keeps it with --save. Each
// returns 0, or 1 after writing why.
class SoundSettingsRun {
 public:
  explicit SoundSettingsRun(SoundSettingsOptions options) : options_(std::move(options)) {}
  ~SoundSettingsRun();
  SoundSettingsRun(const SoundSettingsRun&) = delete;
  SoundSettingsRun& operator=(const SoundSettingsRun&) = delete;
  int Begin();
  int End();

 private:
  SoundSettingsOptions options_;
  int report_ = -1;
};

}  // namespace quorvel::cli
