// The standard sound settings dialog, as the sound compression component asks for it. The
// window itself is shown by the dialog helper program (GTK), never inside the library.
#pragma once

#include <string>

#include "platform/MacTypes.h"

namespace quorvel::ui {

struct SoundDialogSettings {
  OSType format = 0;      // 'mp4a', 'alac', 'ima4', 'alaw', 'ulaw', 'twos', 'sowt', 'in24', ...
  UInt32 sampleRate = 0;  // frames per second
  UInt16 channels = 0;    // 1 or 2
  UInt16 sampleSize = 0;  // bits, for the linear PCM formats
  UInt32 bitRate = 0;     // bits per second, for AAC
  UInt32 quality = 0;     // 0..127 encoder quality, for AAC
};

// What the next sound dialog names as converted: the file (a length-prefixed name, as an
// FSSpec holds it) and its sound format. The converter sets it before it asks for
// settings; the dialog that runs next shows it, and it is cleared then.
void SetSoundDialogSource(const unsigned char* pascalName, OSType format, UInt32 sampleRate, SInt16 channels,
                          SInt16 sampleSize);
// The format in words: "MP3, 44.1 kHz stereo".
std::string DescribeSoundFormat(OSType format, UInt32 sampleRate, SInt16 channels, SInt16 sampleSize);

// Called once for every event the dialog's windows see, on the calling thread.
using DialogEventHook = void (*)(void* context);

// Shows the dialog with `current` selected. noErr with *chosen filled when the user accepts;
// userCanceledErr when the user cancels; another error (nothing chosen) when no dialog can
// be shown, for example with no display.
[[nodiscard]] OSErr RunSoundSettingsDialog(const SoundDialogSettings& current, SoundDialogSettings* chosen,
                                           DialogEventHook hook, void* hookContext);

}  // namespace quorvel::ui
