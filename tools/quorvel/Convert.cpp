// quorvel convert: the sound of a sound file or movie into a new movie file, in the format
// chosen in the sound dialog (or QUORVEL_SOUND_SETTINGS where no dialog can be shown).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Commands.h"
#include "SettingsFile.h"
#include "quorvel.h"

namespace quorvel::cli {
namespace {

constexpr char kConvertHelp[] =
    "usage: quorvel [--verbose] convert [--sound-settings FILE] [--save FILE] SOURCE DEST.mov\n"
    "Converts the sound of SOURCE (a sound file or a movie) into a new movie file, in the format\n"
    "chosen in the sound dialog, or set by QUORVEL_SOUND_SETTINGS (see the README) where no\n"
    "dialog can be shown. DEST.mov is replaced. An accepted dialog prints its settings as a\n"
    "QUORVEL_SOUND_SETTINGS line; --save FILE keeps that line and --sound-settings FILE uses it.\n";

// Whether the file at path is new or changed since before (when it existed then).
bool Written(const char* path, bool existed, const struct stat& before) {
  struct stat after {};
  if (stat(path, &after) != 0) return false;
  return !existed || after.st_ino != before.st_ino || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
         after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
}

}  // namespace

int Convert(int argc, char** argv) {
  SoundSettingsOptions kept;
  if (const int status = TakeSoundSettingsOptions(&argc, argv, &kept); status >= 0) return status;
  SoundSettingsRun keep(kept);
  const bool help = argc >= 1 && std::strcmp(argv[0], "--help") == 0;
  if (argc != 2 || help) {
    std::fputs(kConvertHelp, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  InstallLog();
  if (InitializeQT() == 0) {
    std::fprintf(stderr, "quorvel convert: starting the media layer failed (error %d)\n", GetLastErrorQT());
    return 1;
  }
  struct stat before {};
  const bool existed = stat(argv[1], &before) == 0;
  // The library says nothing of the outcome: the destination tells.
  if (keep.Begin() != 0) return 1;
  const int result = ConvertMP3ToAAC(argv[0], argv[1]);
  UninitializeQT();
  if (result == 0) {
    std::fprintf(stderr, "quorvel convert: the sound conversion is not available, or %s has no usable path\n", argv[0]);
    return 1;
  }
  if (!Written(argv[1], existed, before)) {
    std::fprintf(stderr,
                 "quorvel convert: nothing converted: %s has no sound track or cannot be read, or the dialog was "
                 "cancelled\n",
                 argv[0]);
    return 1;
  }
  return keep.End();
}

}  // namespace quorvel::cli
