// The settings dialogs' lists, selections and summaries.
#include "ui/DialogChoices.h"

#include <algorithm>
#include <cstdio>

namespace quorvel::ui::choices {
namespace {

// Translates between settings and list positions for both dialogs. The label functions walk fixed
// tables in order, so a row's number is also the index of its value, and reordering a table moves
// labels and values together. SelectionFromSoundSettings turns settings into indexes and
// SoundSettingsFromSelection turns them back; SoundSummary goes through the latter, so its text
// describes the settings a selection really gives. Frame rates differ: their list is built for
// each host rate, so an index from FrameRateSelection is valid only for the list it was given.
struct FrameRateEntry {
  const char* label;
  Fixed rate;
};
// Must stay in ascending order, because FrameRateOptions finds the host rate's place by the first
// larger entry. Rates are 16.16: 29.97 * 65536 is 1964113.92, kept as 1964113.
constexpr FrameRateEntry kFrameRates[] = {
    {"Automatic", 0},   {"10", 10 << 16},   {"12", 12 << 16},   {"15", 15 << 16},   {"23.976", 1571276},
    {"24", 24 << 16},   {"25", 25 << 16},   {"29.97", 1964113}, {"30", 30 << 16},   {"48", 48 << 16},
    {"50", 50 << 16},   {"59.94", 3928227}, {"60", 60 << 16},   {"72", 72 << 16},   {"75", 75 << 16},
    {"90", 90 << 16},   {"100", 100 << 16}, {"120", 120 << 16}, {"144", 144 << 16}, {"165", 165 << 16},
    {"240", 240 << 16},
};

constexpr OSType kLinearPcm = FOUR_CHAR_CODE("twos");
constexpr int kDefaultAacQuality = 2;  // High, when nothing was chosen before

// These codes share the single Linear PCM row of the format list.
bool IsLinearPcm(OSType type) {
  return type == kLinearPcm || type == FOUR_CHAR_CODE("sowt") || type == FOUR_CHAR_CODE("in24") ||
         type == FOUR_CHAR_CODE("in32") || type == FOUR_CHAR_CODE("raw ") || type == FOUR_CHAR_CODE("lpcm");
}

// Gives the index of the closest value. A tie keeps the earlier entry: a sample size of 12 is 4
// away from both 8 and 16 and loads as 8.
template <typename T, std::size_t N>
int Nearest(const T (&values)[N], UInt32 wanted) {
  int best = 0;
  for (std::size_t i = 0; i < N; ++i) {
    // The values are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap.
    const auto distance = [&](std::size_t k) { return wanted > values[k] ? wanted - values[k] : values[k] - wanted; };
    if (distance(i) < distance(static_cast<std::size_t>(best))) best = static_cast<int>(i);
  }
  return best;
}

// Brings any index into the table, such as the -1 of a list with no selection. The count must be
// at least 1.
int Clamp(int index, std::size_t count) { return std::clamp(index, 0, static_cast<int>(count) - 1); }

}  // namespace

// Ascending order matters here: QualityIndex keeps the last entry that is not above the quality.
const CodecQ kQualities[kQualityCount] = {codecMinQuality, codecLowQuality, codecNormalQuality, codecHighQuality,
                                          codecMaxQuality};
const char* const kQualityNames[kQualityCount] = {"Least", "Low", "Medium", "High", "Best"};

const SoundFormat kSoundFormats[kSoundFormatCount] = {
    {FOUR_CHAR_CODE("mp4a"), "AAC", false, true},
    {FOUR_CHAR_CODE("alac"), "Apple Lossless", true, false},
    {FOUR_CHAR_CODE("ima4"), "IMA 4:1", false, false},
    {FOUR_CHAR_CODE("alaw"), "A-law 2:1", false, false},
    {FOUR_CHAR_CODE("ulaw"), "\xC2\xB5-law 2:1", false, false},
    {kLinearPcm, "Linear PCM", true, false},
};
const UInt32 kSampleRates[kSampleRateCount] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
const UInt16 kSampleSizes[kSampleSizeCount] = {8, 16, 24, 32};
const UInt32 kBitRates[kBitRateCount] = {32000, 48000, 64000, 96000, 128000, 160000, 192000, 256000, 320000};
const AacQuality kAacQualities[kAacQualityCount] = {{0x20, "Low"}, {0x40, "Medium"}, {0x60, "High"}, {0x7F, "Best"}};

// Three decimals are printed and then trimmed: 12.500 becomes "12.5", and 37.000 becomes "37." and
// then "37". The decimal point stops the trimming, so 100 keeps its zeros.
std::string RateLabel(Fixed rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", rate / 65536.0);
  std::string label = text;
  while (label.back() == '0') label.pop_back();
  if (label.back() == '.') label.pop_back();
  return label;
}

// Two significant digits serve small figures: 16000 bytes per second is 0.96 MB. From 10 up whole
// megabytes are shown, since %.2g would turn 120 into 1.2e+02.
std::string MegabytesPerMinute(double bytesPerSecond) {
  const double mb = bytesPerSecond * 60 / 1e6;
  char text[32];
  std::snprintf(text, sizeof text, mb < 10 ? "%.2g MB" : "%.0f MB", mb);
  return text;
}

std::vector<FrameRateOption> FrameRateOptions(Fixed hostRate, bool allowZeroFrameRate) {
  std::vector<FrameRateOption> options;
  // A host rate of 0 or less counts as listed, so nothing is added for it.
  bool hostListed = hostRate <= 0;
  for (const FrameRateEntry& e : kFrameRates) {
    if (e.rate == 0 && !allowZeroFrameRate) continue;
    // The first larger entry marks the place: 37 goes in between 30 and 48.
    if (!hostListed && e.rate > hostRate) {
      options.push_back({RateLabel(hostRate), hostRate});
      hostListed = true;
    }
    // An exact match stops the rate from being added again before the next larger entry.
    hostListed = hostListed || e.rate == hostRate;
    options.push_back({e.label, e.rate});
  }
  // A rate above the whole table, such as 300, goes last.
  if (!hostListed) options.push_back({RateLabel(hostRate), hostRate});
  return options;
}

int FrameRateSelection(const std::vector<FrameRateOption>& options, Fixed rate) {
  // The whole list is searched for the rate before 30 is tried. A rate of 0 thus loads as 30 where
  // "Automatic" is not offered.
  for (const Fixed wanted : {rate, Fixed{30 << 16}}) {
    for (std::size_t i = 0; i < options.size(); ++i) {
      if (options[i].rate == wanted) return static_cast<int>(i);
    }
  }
  return 0;
}

// Rounds down to a step: a quality between Medium and High gives 2, and one below the whole scale
// gives 0.
int QualityIndex(CodecQ quality) {
  int best = 0;
  for (int i = 0; i < kQualityCount; ++i) {
    if (quality >= kQualities[i]) best = i;
  }
  return best;
}

std::string PreviewSummary(const SCImageSettings& settings, std::uint32_t estimateBytesPerSecond,
                           std::uint32_t busyBytesPerSecond) {
  // One kbit/s is 125 bytes per second, so a limit of 1000 is named once the busy estimate reaches
  // 125000.
  const bool limited = settings.dataRate == SCImageSettings::kDataRateLimit &&
                       busyBytesPerSecond >= static_cast<std::uint32_t>(settings.dataRateLimitKbit * 125.0);
  return "About " + MegabytesPerMinute(estimateBytesPerSecond) + " per minute while the picture holds still, up to " +
         MegabytesPerMinute(busyBytesPerSecond) +
         (limited ? " (the limit) when all of it moves" : " when all of it moves");
}

std::vector<std::string> SoundFormatLabels() {
  std::vector<std::string> labels;
  for (const SoundFormat& f : kSoundFormats) labels.emplace_back(f.label);
  return labels;
}

std::vector<std::string> ChannelLabels() { return {"Mono", "Stereo"}; }

std::vector<std::string> SampleRateLabels() {
  std::vector<std::string> labels;
  for (UInt32 r : kSampleRates) {
    char label[32];
    // %g drops trailing zeros, giving "8 kHz", "44.1 kHz" and "11.025 kHz".
    std::snprintf(label, sizeof label, "%g kHz", r / 1000.0);
    labels.emplace_back(label);
  }
  return labels;
}

std::vector<std::string> SampleSizeLabels() {
  std::vector<std::string> labels;
  for (UInt16 s : kSampleSizes) labels.push_back(std::to_string(s) + "-bit");
  return labels;
}

std::vector<std::string> BitRateLabels() {
  std::vector<std::string> labels;
  for (UInt32 b : kBitRates) labels.push_back(std::to_string(b / 1000) + " kbit/s");
  return labels;
}

std::vector<std::string> AacQualityLabels() {
  std::vector<std::string> labels;
  for (const AacQuality& q : kAacQualities) labels.emplace_back(q.label);
  return labels;
}

// A format that no row matches leaves the index at 0, which is AAC.
SoundSelection SelectionFromSoundSettings(const SoundDialogSettings& s) {
  SoundSelection selection;
  for (std::size_t i = 0; i < kSoundFormatCount; ++i) {
    if (kSoundFormats[i].type == s.format || (IsLinearPcm(s.format) && kSoundFormats[i].type == kLinearPcm)) {
      selection.format = static_cast<int>(i);
    }
  }
  // Any channel count other than 1 loads as stereo.
  selection.channels = s.channels == 1 ? 0 : 1;
  // Zero means not given. Without the defaults Nearest would take it as a request for the lowest
  // value.
  selection.sampleRate = Nearest(kSampleRates, s.sampleRate ? s.sampleRate : 44100);
  selection.sampleSize = Nearest(kSampleSizes, s.sampleSize ? s.sampleSize : 16);
  selection.bitRate = Nearest(kBitRates, s.bitRate ? s.bitRate : 128000);
  selection.quality = s.quality == 0 ? kDefaultAacQuality : 0;
  for (std::size_t i = 0; i < kAacQualityCount; ++i) {
    // The last step not above the value wins: 0x50 loads as Medium, and a nonzero value below 0x20
    // stays at Low.
    if (s.quality != 0 && s.quality >= kAacQualities[i].value) selection.quality = static_cast<int>(i);
  }
  return selection;
}

// Fields that the format does not use get fixed values: a sample size of 16, and a bit rate and
// quality of 0.
SoundDialogSettings SoundSettingsFromSelection(const SoundSelection& selection) {
  SoundDialogSettings s{};
  const SoundFormat& f = kSoundFormats[Clamp(selection.format, kSoundFormatCount)];
  s.format = f.type;
  s.channels = selection.channels == 0 ? 1 : 2;
  s.sampleRate = kSampleRates[Clamp(selection.sampleRate, kSampleRateCount)];
  s.sampleSize = f.sampleSize ? kSampleSizes[Clamp(selection.sampleSize, kSampleSizeCount)] : 16;
  // Linear PCM has one row but a code for each larger size, so the size picks the code: 24 gives
  // in24, 32 gives in32, and 8 and 16 keep twos. Settings loaded as sowt at 16 bits therefore come
  // back as twos.
  if (f.type == kLinearPcm && s.sampleSize == 24) s.format = FOUR_CHAR_CODE("in24");
  if (f.type == kLinearPcm && s.sampleSize == 32) s.format = FOUR_CHAR_CODE("in32");
  if (f.bitRate) {
    s.bitRate = kBitRates[Clamp(selection.bitRate, kBitRateCount)];
    s.quality = kAacQualities[Clamp(selection.quality, kAacQualityCount)].value;
  }
  return s;
}

std::string SoundSummary(const SoundSelection& selection) {
  const SoundFormat& f = kSoundFormats[Clamp(selection.format, kSoundFormatCount)];
  const SoundDialogSettings s = SoundSettingsFromSelection(selection);
  double bytesPerSecond = 0;
  char detail[64];
  const char* layout = s.channels == 1 ? "mono" : "stereo";
  if (f.bitRate) {
    bytesPerSecond = s.bitRate / 8.0;
    std::snprintf(detail, sizeof detail, "%u kbit/s", static_cast<unsigned>(s.bitRate / 1000));
  } else {
    // The uncompressed rate: 44100 * 2 * 16 / 8 is 176400 bytes per second, shown as 10.6 MB per
    // minute for Linear PCM. Apple Lossless takes 0.6 of it, about 6.35 MB.
    const double pcm = static_cast<double>(s.sampleRate) * s.channels * s.sampleSize / 8;
    // Each channel packs 64 samples into 34 bytes, so 44.1 kHz stereo comes to 46856.25 bytes per
    // second, or 2.81 MB per minute.
    if (f.type == FOUR_CHAR_CODE("ima4"))
      bytesPerSecond = s.sampleRate * s.channels * 34.0 / 64;
    else if (f.type == FOUR_CHAR_CODE("alaw") || f.type == FOUR_CHAR_CODE("ulaw"))
      bytesPerSecond = s.sampleRate * s.channels;
    else if (f.type == FOUR_CHAR_CODE("alac"))
      bytesPerSecond = pcm * 0.6;  // typical music
    else
      bytesPerSecond = pcm;
    if (f.sampleSize) {
      std::snprintf(detail, sizeof detail, "%u-bit, %.1f kHz %s", static_cast<unsigned>(s.sampleSize),
                    s.sampleRate / 1000.0, layout);
    } else {
      std::snprintf(detail, sizeof detail, "%.1f kHz %s", s.sampleRate / 1000.0, layout);
    }
  }
  // Megabytes of a million bytes: 128 kbit/s is 0.96 MB a minute, 192 kbit/s 1.44 MB.
  const double megabytes = bytesPerSecond * 60 / 1e6;
  char text[160];
  // Lossless sizes depend on the sound; the others are exact.
  std::snprintf(text, sizeof text, "%s, %s\n%s%.3g MB per minute", f.label, detail,
                f.type == FOUR_CHAR_CODE("alac") ? "about " : "", megabytes);
  return text;
}

SoundSource ParseSoundSource(const char* source, std::size_t capacity) {
  SoundSource parsed;
  // The scan stops at capacity, so a field filled to its end without a terminator is not read
  // past.
  std::size_t length = 0;
  while (length < capacity && source[length] != '\0') ++length;
  const std::string text(source, length);
  const std::size_t newline = text.find('\n');
  // Without a newline the position is npos and the whole text is the file. Only the first newline
  // splits, so later ones stay in the format.
  parsed.file = text.substr(0, newline);
  if (newline != std::string::npos) {
    parsed.format = text.substr(newline + 1);
    // Set even when nothing follows the newline, which tells an empty format from none given.
    parsed.hasFormat = true;
  }
  return parsed;
}

}  // namespace quorvel::ui::choices
