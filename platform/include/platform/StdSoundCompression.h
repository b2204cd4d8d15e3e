// The standard sound compression component ('scdi', 'soun'): the sound settings a user
// picks in the standard sound dialog, kept as info values and as an atom container.
//
// Settings a batch host gives without a dialog: the environment variable
// QUORVEL_SOUND_SETTINGS, read by SCRequestImageSettings, for example
// "format=aac,rate=44100,channels=2,bitrate=128000". Keys: format (aac, alac, ima4, ulaw,
// alaw, twos, sowt, raw, in24, in32, fl32, fl64 or a four-character code), rate (Hz, up to
// 65535), channels (1 or 2), size (bits, for linear PCM and ALAC), bitrate (bits per second,
// AAC), endian (big or little, for in24, in32, fl32 and fl64). Keys and names take any case,
// numbers a k for thousands (128k, 44.1k). When it is set, no dialog is shown: the settings
// are taken as accepted, or the whole value is refused.
#pragma once

#include "platform/AtomContainer.h"
#include "platform/Components.h"
#include "platform/Sound.h"

// Info types of the sound settings.
constexpr OSType scSoundVBRCompressionOK = FOUR_CHAR_CODE("cvbr");     // Boolean
constexpr OSType scSoundSampleRateChangeOK = FOUR_CHAR_CODE("rcok");   // Boolean
constexpr OSType scSoundCompressionType = FOUR_CHAR_CODE("ssct");      // OSType
constexpr OSType scSoundChannelCountType = FOUR_CHAR_CODE("sscc");     // SInt16
constexpr OSType scSoundSampleSizeType = FOUR_CHAR_CODE("ssss");       // SInt16
constexpr OSType scSoundSampleRateType = FOUR_CHAR_CODE("ssrt");       // UnsignedFixed
constexpr OSType scSoundInputSampleRateType = FOUR_CHAR_CODE("ssir");  // UnsignedFixed, 0: as ssrt
constexpr OSType scCodecSettingsType = FOUR_CHAR_CODE("cdec");         // Handle: 'wave' atoms, or null

constexpr const char* kSoundSettingsEnvironmentVariable = "QUORVEL_SOUND_SETTINGS";

// SCSetInfo and SCGetInfo (platform/StdCompression.h) take the info types above for a sound
// instance. SCSetInfo: paramErr for a value the settings cannot take (a rate of 0, a format
// the converter cannot write; more than two channels are taken as two);
// badComponentSelector for an unknown type. SCGetInfo 'cdec' makes a new handle (the caller
// disposes of it), null for formats that need no codec settings.
// Settings from a container made by SCGetSettingsAsAtomContainer; values it lacks stay.
ComponentResult SCSetSettingsFromAtomContainer(ComponentInstance ci, QTAtomContainer settings);
// A new container with the current settings (the caller disposes of it).
ComponentResult SCGetSettingsAsAtomContainer(ComponentInstance ci, QTAtomContainer* settings);
// Shows the standard sound dialog with the current settings. noErr when the user accepts
// (the settings are then the chosen ones), userCanceledErr when the user cancels, another
// error when no dialog can be shown (no display): the settings stay as they were.
// With the settings variable set it reads that instead: noErr when every item is taken,
// paramErr when one is not (the settings stay as they were, and SoundSettingsRefusal names it).
ComponentResult SCRequestImageSettings(ComponentInstance ci);
// Names the sound the dialog of ci converts: the file (a length-prefixed name, as an FSSpec
// holds it; null for none) and its format (sampleRate 16.16). SCRequestImageSettings shows
// them in the dialog. badComponentInstance when ci is not a sound instance.
ComponentResult SCSetSoundSource(ComponentInstance ci, const unsigned char* name, OSType format,
                                 UnsignedFixed sampleRate, SInt16 channels, SInt16 sampleSize);
// Why the last SCRequestImageSettings of ci refused the settings variable, for example
// "'format=mp3': unknown format (aac, alac, ...)"; null when it was taken or not set.
const char* SoundSettingsRefusal(ComponentInstance ci);
