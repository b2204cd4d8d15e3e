// A recorded video media moved from thousandths of a second onto the time scale of its
// frame rate, when its times lie on that rate's grid.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "HandleRegistry.h"
#include "MovieModel.h"
#include "platform/Movies.h"
#include "platform/WideProduct.h"

namespace quorvel::movie {
namespace {

struct Rate {
  SInt64 num;
  SInt64 den;
};

// The rate of a 16.16 number, reduced, with the NTSC rates (n × 1000/1001) recognised as
// the encoder recognises them.
bool RateOf(Fixed frameRate, Rate* rate) {
  if (frameRate <= 0) return false;
  const double fps = frameRate / 65536.0;
  for (SInt64 ntsc : {24000, 30000, 48000, 60000, 120000, 240000}) {
    if (std::fabs(fps - ntsc / 1001.0) < 0.001) {
      *rate = {ntsc, 1001};
      return true;
    }
  }
  const SInt64 g = std::gcd(SInt64{frameRate}, SInt64{65536});
  *rate = {frameRate / g, 65536 / g};
  return true;
}

// The frame whose start is nearest to ms thousandths of a second, when that start is less
// than tolerance thousandths away.
bool FrameNear(SInt64 ms, const Rate& rate, SInt64 tolerance, SInt64* frame) {
  // In 1/num thousandths: the time, and a frame's length (den is at most 65536).
  const core::WideSigned scaled = core::MultiplySigned(ms, rate.num);
  const SInt64 length = 1000 * rate.den;
  // The nearest frame start is the nearest multiple of length, halves away from zero; the
  // distance to it comes from the remainder of the time's magnitude.
  UInt64 rest = 0;
  core::DivideWide(scaled.magnitude, static_cast<UInt64>(length), &rest);
  const UInt64 half = static_cast<UInt64>(length / 2);
  const UInt64 off = rest >= static_cast<UInt64>(length) - half ? static_cast<UInt64>(length) - rest : rest;
  const core::WideSigned limit = core::MultiplySigned(tolerance, rate.num);
  if (limit.negative || !(core::WideUnsigned{0, off} < limit.magnitude)) return false;
  *frame = Rescale(ms, rate.num, length);
  return true;
}

}  // namespace
}  // namespace quorvel::movie

using namespace quorvel::movie;

OSErr SetMediaFrameRateTimeScale(Media theMedia, Fixed frameRate, Boolean* mediaChanged) {
  if (mediaChanged) *mediaChanged = false;
  MediaRecord* media = RecordOf(theMedia);
  if (!media) return SetMoviesError(invalidMedia);
  SampleTable& table = media->samples;
  Rate rate{};
  if (!RateOf(frameRate, &rate) || media->mediaType != VideoMediaType || media->timeScale != 1000 || media->editing ||
      table.count() == 0 || (media->track != nullptr && !media->track->edits.empty()) ||
      (1000 * rate.den) % rate.num == 0) {
    return SetMoviesError(noErr);  // nothing to do: thousandths hold such a rate exactly
  }
  // QuickTime's 600 where it holds the rate in whole units, else the rate's numerator
  // (30000 for 30000/1001: a frame lasts 1001 units).
  const SInt64 scale = rate.den == 1 && 600 % rate.num == 0 ? 600 : rate.num;
  const SInt64 unit = scale == 600 ? 600 / rate.num : rate.den;
  constexpr SInt64 kMax = std::numeric_limits<SInt32>::max();

  // Display times are the host's: each less than 1 ms from its frame's start. Decode times
  // are derived from two of them (x264's decode stamps less its first), so 2 ms.
  SInt64 start = 0;
  SInt64 end = 0;
  SInt64 decodeEnd = 0;
  if (!FrameNear(media->displayStart, rate, 1, &start) ||
      !FrameNear(media->displayEnd - media->displayStart, rate, 1, &end) ||
      !FrameNear(static_cast<SInt64>(table.decodeDuration()), rate, 2, &decodeEnd)) {
    return SetMoviesError(noErr);
  }
  std::vector<SInt64> decodeFrames;
  std::vector<SInt64> shownFrames;
  decodeFrames.reserve(table.count());
  shownFrames.reserve(table.count());
  SampleTable::Cursor cursor(table);
  SampleRef s;
  while (cursor.Next(&s)) {
    SInt64 decode = 0;
    SInt64 shown = 0;
    const SInt64 composition = static_cast<SInt64>(s.decodeTime) + s.displayOffset;
    if (!FrameNear(static_cast<SInt64>(s.decodeTime), rate, 2, &decode) ||
        !FrameNear(composition - media->displayStart, rate, 1, &shown)) {
      return SetMoviesError(noErr);
    }
    // Decode order strictly increasing, no frame decoded after it is shown.
    if ((!decodeFrames.empty() && decode <= decodeFrames.back()) || decode > start + shown) {
      return SetMoviesError(noErr);
    }
    decodeFrames.push_back(decode);
    shownFrames.push_back(shown);
  }
  if (decodeEnd <= decodeFrames.back() || std::max(decodeEnd, start + end) * unit > kMax) {
    return SetMoviesError(noErr);
  }
  std::vector<SInt64> order = shownFrames;
  std::sort(order.begin(), order.end());
  if (std::adjacent_find(order.begin(), order.end()) != order.end() || order.back() >= end) {
    return SetMoviesError(noErr);  // two frames in one slot, or one past the display end
  }

  std::vector<UInt32> durations(decodeFrames.size());
  std::vector<SInt32> offsets(decodeFrames.size());
  for (std::size_t i = 0; i < decodeFrames.size(); ++i) {
    const SInt64 next = i + 1 < decodeFrames.size() ? decodeFrames[i + 1] : decodeEnd;
    durations[i] = static_cast<UInt32>((next - decodeFrames[i]) * unit);
    offsets[i] = static_cast<SInt32>((start + shownFrames[i] - decodeFrames[i]) * unit);
  }
  table.ReplaceTimes(durations, offsets);
  media->timeScale = static_cast<TimeScale>(scale);
  media->displayStart = start * unit;
  media->lastDisplay = (start + order.back()) * unit;
  media->displayEnd = (start + end) * unit;
  media->readPosition.reset();
  if (mediaChanged) *mediaChanged = true;
  return SetMoviesError(noErr);
}
