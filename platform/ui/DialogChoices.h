// What the two settings dialogs offer and how their controls map to settings, apart from
// any toolkit: the lists the controls show, the selection that settings load as, the
// settings a selection gives, and the summary lines. The GTK helper and the native Windows
// dialogs both build on these, so that the same keys make the same choice on either.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/StdCompression.h"
#include "ui/SoundSettingsDialog.h"

namespace quorvel::ui::choices {

// ---- Compression settings ----

struct FrameRateOption {
  std::string label;
  Fixed rate;  // 16.16; 0 for "Automatic"
};

// The frame rates offered: "Automatic" first when allowed, the common rates, and the host's
// rate in its place among them when the list lacks it.
std::vector<FrameRateOption> FrameRateOptions(Fixed hostRate, bool allowZeroFrameRate);
// The option a rate loads as: its own, else 30 frames per second, else the first.
int FrameRateSelection(const std::vector<FrameRateOption>& options, Fixed rate);

// A rate the list does not have, as it is shown: "37", "12.5".
std::string RateLabel(Fixed rate);
// Megabytes (a million bytes) a minute, as a person reads them.
std::string MegabytesPerMinute(double bytesPerSecond);

constexpr int kQualityCount = 5;
extern const CodecQ kQualities[kQualityCount];
extern const char* const kQualityNames[kQualityCount];
// The step of the quality scale a quality falls on.
int QualityIndex(CodecQ quality);

// The ranges of the two numbers of the dialog.
constexpr int kKeyFrameIntervalMin = 1;
constexpr int kKeyFrameIntervalMax = 100000;
constexpr int kLimitKbitMin = 8;
constexpr int kLimitKbitMax = 1000000;
constexpr int kLimitKbitStep = 100;
// What the numbers show when the settings give none.
constexpr int kDefaultKeyFrameInterval = 24;
constexpr int kDefaultLimitKbit = 1000;

// The size of the preview and the estimate under it: "About ... per minute while the
// picture holds still, up to ... when all of it moves".
constexpr int kPreviewWidth = 320;
constexpr int kPreviewHeight = 240;
std::string PreviewSummary(const SCImageSettings& settings, std::uint32_t estimateBytesPerSecond,
                           std::uint32_t busyBytesPerSecond);

// ---- Sound settings ----

struct SoundFormat {
  OSType type;
  const char* label;
  bool sampleSize;  // the sample size applies
  bool bitRate;     // bit rate and quality apply
};
constexpr std::size_t kSoundFormatCount = 6;
extern const SoundFormat kSoundFormats[kSoundFormatCount];
constexpr std::size_t kSampleRateCount = 7;
extern const UInt32 kSampleRates[kSampleRateCount];
constexpr std::size_t kSampleSizeCount = 4;
extern const UInt16 kSampleSizes[kSampleSizeCount];
constexpr std::size_t kBitRateCount = 9;
extern const UInt32 kBitRates[kBitRateCount];
struct AacQuality {
  UInt32 value;
  const char* label;
};
constexpr std::size_t kAacQualityCount = 4;
extern const AacQuality kAacQualities[kAacQualityCount];

// The labels of each list, in order (UTF-8).
std::vector<std::string> SoundFormatLabels();
std::vector<std::string> ChannelLabels();
std::vector<std::string> SampleRateLabels();
std::vector<std::string> SampleSizeLabels();
std::vector<std::string> BitRateLabels();
std::vector<std::string> AacQualityLabels();

// The dialog's selection: an index into each list (channels: 0 mono, 1 stereo).
struct SoundSelection {
  int format = 0;
  int channels = 1;
  int sampleRate = 0;
  int sampleSize = 0;
  int bitRate = 0;
  int quality = 0;
};

SoundSelection SelectionFromSoundSettings(const SoundDialogSettings& settings);
SoundDialogSettings SoundSettingsFromSelection(const SoundSelection& selection);
// "AAC, 128 kbit/s\n0.96 MB per minute".
std::string SoundSummary(const SoundSelection& selection);

// The source line the converter gave: the file, and its format in words (empty when none).
struct SoundSource {
  std::string file;
  std::string format;
  bool hasFormat = false;
};
SoundSource ParseSoundSource(const char* source, std::size_t capacity);

}  // namespace quorvel::ui::choices
