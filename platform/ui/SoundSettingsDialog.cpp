// The standard sound settings dialog, shown by the dialog helper program.
#include "ui/SoundSettingsDialog.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "ui/DialogHost.h"
#include "ui/DialogReport.h"

namespace quorvel::ui {
namespace {

// Builds the request for the sound settings dialog, has the helper program show it and passes back
// the accepted settings. The words that name the sound being converted are prepared beforehand by
// SetSoundDialogSource and wait in one string shared by the whole process, under this mutex. The
// next RunSoundSettingsDialog moves them into its request and empties the string, so they must be
// set again before each dialog that is to show them.
std::mutex gSourceMutex;
std::string gSource;

}  // namespace

// The rate is a 16.16 number here, unlike the whole rate in SoundDialogSettings. The sample size
// appears only for integer PCM, and only when it is above 0.
std::string DescribeSoundFormat(OSType format, UInt32 sampleRate, SInt16 channels, SInt16 sampleSize) {
  std::string name;
  bool pcm = false;
  switch (format) {
    case FOUR_CHAR_CODE(".mp3"):
    case 0x6D730055:  // MP3 in a WAVE file
      name = "MP3";
      break;
    case FOUR_CHAR_CODE("mp4a"):
      name = "AAC";
      break;
    case FOUR_CHAR_CODE("alac"):
      name = "Apple Lossless";
      break;
    case FOUR_CHAR_CODE("fLaC"):
      name = "FLAC";
      break;
    case FOUR_CHAR_CODE("Opus"):
      name = "Opus";
      break;
    case FOUR_CHAR_CODE("ima4"):
      name = "IMA 4:1";
      break;
    case FOUR_CHAR_CODE("ulaw"):
      // The UTF-8 bytes of the micro sign.
      name = "\xC2\xB5-law";
      break;
    case FOUR_CHAR_CODE("alaw"):
      name = "A-law";
      break;
    case FOUR_CHAR_CODE("fl32"):
    case FOUR_CHAR_CODE("fl64"):
      // The pcm flag stays false, so no bit depth is added for floating point.
      name = "Linear PCM, floating point";
      break;
    case FOUR_CHAR_CODE("twos"):
    case FOUR_CHAR_CODE("sowt"):
    case FOUR_CHAR_CODE("raw "):
    case FOUR_CHAR_CODE("NONE"):
    case FOUR_CHAR_CODE("in24"):
    case FOUR_CHAR_CODE("in32"):
    case FOUR_CHAR_CODE("lpcm"):
      name = "Linear PCM";
      pcm = true;
      break;
    default: {
      char code[5] = {static_cast<char>(format >> 24), static_cast<char>(format >> 16), static_cast<char>(format >> 8),
                      static_cast<char>(format), 0};
      // An unlisted code is shown as its own characters in quotes, with unprintable ones as
      // question marks. A zero byte is left alone and ends the text there.
      for (char& c : code) {
        if (c != 0 && (c < 0x20 || c > 0x7E)) c = '?';
      }
      name = std::string("'") + code + "'";
      break;
    }
  }
  char text[96];
  // The high half holds whole hertz and the low half the fraction: 44100 << 16 gives 44.1, which
  // %g prints without trailing zeros.
  const double kHz = (sampleRate >> 16) / 1000.0 + (sampleRate & 0xFFFF) / 65536.0 / 1000.0;
  const char* layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : nullptr;
  std::string channelsText = layout != nullptr ? layout : std::to_string(channels) + " channels";
  if (pcm && sampleSize > 0) {
    std::snprintf(text, sizeof text, "%s %d-bit, %g kHz %s", name.c_str(), sampleSize, kHz, channelsText.c_str());
  } else {
    std::snprintf(text, sizeof text, "%s, %g kHz %s", name.c_str(), kHz, channelsText.c_str());
  }
  return text;
}

void SetSoundDialogSource(const unsigned char* pascalName, OSType format, UInt32 sampleRate, SInt16 channels,
                          SInt16 sampleSize) {
  // The first byte is the length and the characters follow it, with no terminator needed.
  std::string path =
      pascalName != nullptr ? std::string(reinterpret_cast<const char*>(pascalName + 1), pascalName[0]) : std::string();
  // Only the part after the last slash is shown; a name without a slash is used whole.
  const std::size_t slash = path.rfind('/');
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::lock_guard lock(gSourceMutex);
  gSource = file + "\n" + DescribeSoundFormat(format, sampleRate, channels, sampleSize);
}

OSErr RunSoundSettingsDialog(const SoundDialogSettings& current, SoundDialogSettings* chosen, DialogEventHook hook,
                             void* hookContext) {
  if (chosen == nullptr) return paramErr;
  protocol::SoundRequestRecord request{};
  request.version = protocol::kVersion;
  request.settings = current;
  if (hook != nullptr) request.flags |= protocol::kFilterInstalled;
  {
    std::lock_guard lock(gSourceMutex);
    // The record starts zeroed and its last byte is never written, so a longer text is cut but
    // still terminated.
    std::strncpy(request.source, gSource.c_str(), sizeof request.source - 1);
    // Emptied so that a later dialog without a source of its own does not show this one.
    gSource.clear();
  }

  DialogRun run;
  run.requestKind = protocol::Kind::SoundRequest;
  run.request = &request;
  run.requestLength = sizeof request;
  if (hook != nullptr) {
    // The hook learns only that an event came; the filter drops the event's contents and reports
    // false each time.
    run.filter = [hook, hookContext](const EventRecord&) {
      hook(hookContext);
      return false;
    };
  }
  protocol::ResultRecord result{};
  const OSErr err = RunDialog(run, &result);
  // On cancel or failure the caller's settings stay untouched.
  if (err == noErr) {
    *chosen = result.sound;
    ReportAcceptedDialog(SoundSettingsLine(result.sound));
  }
  return err;
}

}  // namespace quorvel::ui
