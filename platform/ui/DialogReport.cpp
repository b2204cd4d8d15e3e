// The accepted settings as text, written where the host asked for them.
#include "ui/DialogReport.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quorvel::ui {

// Turns accepted settings into one line of text and writes it to a descriptor named by the
// environment. The two line builders only format; ReportAcceptedDialog adds the newline and does
// the writing. An empty line is dropped there, so a sound format without a name here produces no
// report.
std::string ImageSettingsLine(const SCImageSettings& s) {
  std::string keyFrames = "auto";
  if (s.keyFrames == SCImageSettings::kKeyFramesAll) keyFrames = "all";
  if (s.keyFrames == SCImageSettings::kKeyFramesEvery) keyFrames = std::to_string(s.keyFrameInterval);
  // A stored limit counts only while the data rate mode asks for one.
  const SInt32 limit = s.dataRate == SCImageSettings::kDataRateLimit ? s.dataRateLimitKbit : 0;
  return "image frameRate=" + std::to_string(s.frameRate) + " keyFrames=" + keyFrames +
         " quality=" + std::to_string(s.quality) + " limitKbit=" + std::to_string(limit) +
         " multiPass=" + (s.multiPass ? "1" : "0") + " frameReordering=" + (s.frameReordering ? "1" : "0");
}

std::string SoundSettingsLine(const SoundDialogSettings& s) {
  // Starts with a comma so that it can follow the format name directly.
  const std::string common = ",rate=" + std::to_string(s.sampleRate) + ",channels=" + std::to_string(s.channels);
  switch (s.format) {
    case FOUR_CHAR_CODE("mp4a"):
      return "format=aac" + common + ",bitrate=" + std::to_string(s.bitRate);
    case FOUR_CHAR_CODE("alac"):
      return "format=alac" + common + ",size=" + std::to_string(s.sampleSize);
    case FOUR_CHAR_CODE("ima4"):
      return "format=ima4" + common;
    case FOUR_CHAR_CODE("ulaw"):
      return "format=ulaw" + common;
    case FOUR_CHAR_CODE("alaw"):
      return "format=alaw" + common;
    case FOUR_CHAR_CODE("twos"):
      return "format=twos" + common + ",size=" + std::to_string(s.sampleSize);
    case FOUR_CHAR_CODE("sowt"):
      return "format=sowt" + common + ",size=" + std::to_string(s.sampleSize);
    case FOUR_CHAR_CODE("in24"):
      return "format=in24" + common;
    case FOUR_CHAR_CODE("in32"):
      return "format=in32" + common;
    default:
      return {};
  }
}

void ReportAcceptedDialog(const std::string& line) {
  const char* text = std::getenv(kDialogReportVariable);
  if (text == nullptr || *text == '\0' || line.empty()) return;
  char* end = nullptr;
  // strtol sets errno only on failure, so an older value must be cleared first.
  errno = 0;
  const long fd = std::strtol(text, &end, 10);
  // The whole text must be a number that fits an int: "5x" and "-1" are both refused.
  if (errno != 0 || *end != '\0' || fd < 0 || fd > INT_MAX) return;
  const std::string whole = line + "\n";
  std::size_t done = 0;
  while (done < whole.size()) {
    const ssize_t n = write(static_cast<int>(fd), whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently; the caller is not told that the report failed.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvel::ui
