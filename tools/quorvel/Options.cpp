/*
 * Splits command lines into options and values and turns the text of sizes, rates and qualities
 * into numbers. The parsers return false on bad text and leave their outputs untouched, so the
 * caller words the message. Rates stay exact reduced fractions, from which FrameTime and SlotTime
 * compute each time directly by index, so rounding errors do not add up over a long recording.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/WideProduct.h"

namespace quorvel::cli {

const char kFpsBounds[] = "from 1/65536 to 1000 frames per second (a frame lasts at least 1 ms)";

bool ArgReader::Next() {
  if (++index_ >= argc_) return false;
  std::string text = argv_[index_];
  hasInline_ = false;
  // After a bare -- the remaining arguments are taken literally, even ones that start with dashes
  // or are -- again; the recursion therefore goes only one level deep.
  if (!literal_ && text == "--") {
    literal_ = true;
    return Next();
  }
  // --save=x is split into the name --save and the value x; a short option such as -y=1 is left
  // whole.
  if (!literal_ && text.size() > 2 && text.compare(0, 2, "--") == 0) {
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) {
      inlineValue_ = text.substr(equals + 1);
      hasInline_ = true;
      text.resize(equals);
    }
  }
  name_ = text;
  return true;
}

const char* ArgReader::Value() {
  // --save= gives an empty string, not null. Without an inline value the next argument is
  // consumed, even if it looks like an option.
  if (hasInline_) return inlineValue_.c_str();
  if (index_ + 1 >= argc_) {
    std::fprintf(stderr, "quorvel %s: %s needs a value\n", command_, name_.c_str());
    return nullptr;
  }
  return argv_[++index_];
}

void ArgReader::Refuse(const std::string& why) const {
  std::fprintf(stderr, "quorvel %s: %s\n(quorvel %s --help lists the options)\n", command_, why.c_str(), command_);
}

bool ArgReader::RefuseValue() {
  if (!hasInline_) return false;
  std::fprintf(stderr, "quorvel %s: %s takes no value\n", command_, name_.c_str());
  return true;
}

namespace {

bool ParseLong(const char* text, long min, long max, long* value) {
  // strtol would accept a sign or leading space by itself, so these are refused here; null and
  // empty text fail as well.
  if (text == nullptr || *text == '\0' || *text == '+' || *text == '-' || *text == ' ') return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old error would otherwise be taken
  // for a new one.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

std::int64_t Gcd(std::int64_t a, std::int64_t b) {
  while (b != 0) {
    const std::int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

bool ParseSize(const char* text, int* width, int* height) {
  // Splits at the first x; a second one, as in 1280x720x2, stays in the height's text and makes
  // ParseLong fail.
  const char* x = std::strpbrk(text, "xX");
  if (x == nullptr) return false;
  const std::string w(text, x);
  long wv = 0;
  long hv = 0;
  // The movie's track size is a signed 16-bit number.
  if (!ParseLong(w.c_str(), 1, 32767, &wv) || !ParseLong(x + 1, 1, 32767, &hv)) return false;
  *width = static_cast<int>(wv);
  *height = static_cast<int>(hv);
  return true;
}

// "30", "29.97" or "30000/1001".
bool ParseRate(const char* text, Rate* rate) {
  Rate r;
  if (const char* slash = std::strchr(text, '/')) {
    long num = 0;
    long den = 0;
    if (!ParseLong(std::string(text, slash).c_str(), 1, 1000000000L, &num) ||
        !ParseLong(slash + 1, 1, 1000000000L, &den)) {
      return false;
    }
    r.num = num;
    r.den = den;
  } else {
    if (*text == '\0' || *text == '+' || *text == '-' || *text == ' ') return false;
    const char* dot = std::strchr(text, '.');
    const std::string whole = dot ? std::string(text, dot) : std::string(text);
    const std::string fraction = dot ? std::string(dot + 1) : std::string();
    // Six decimals at most keep the numerator near 10^15, well within 64 bits. A lone dot is
    // refused.
    if (fraction.size() > 6 || (whole.empty() && fraction.empty())) return false;
    long w = 0;
    long f = 0;
    if (!whole.empty() && !ParseLong(whole.c_str(), 0, 1000000000L, &w)) return false;
    if (!fraction.empty() && !ParseLong(fraction.c_str(), 0, 999999, &f)) return false;
    std::int64_t scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    // 23.976 gives 23 * 1000 + 976 over 1000, which the division below reduces to 2997/125.
    // Leading zeros in the fraction count through scale: 29.05 becomes 2905/100.
    r.num = w * scale + f;
    r.den = scale;
  }
  // Only the decimal form can give zero. The limits worded in kFpsBounds are not applied here.
  if (r.num == 0) return false;
  const std::int64_t g = Gcd(r.num, r.den);
  r.num /= g;
  r.den /= g;
  *rate = r;
  return true;
}

bool ParsePositive(const char* text, int* value) {
  long v = 0;
  if (!ParseLong(text, 1, 1000000000L, &v)) return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseQuality(const char* text, int* quality) {
  static const struct {
    const char* name;
    int value;
  } kQualities[] = {{"least", 0x000}, {"low", 0x100}, {"normal", 0x200}, {"high", 0x300}, {"max", 0x3FF}};
  for (const auto& q : kQualities) {
    if (std::strcmp(text, q.name) == 0) {
      *quality = q.value;
      return true;
    }
  }
  return false;
}

// Frame 1 at 30000/1001 gives (2002000 + 30000) / 60000, cut to 33 ms; frame 2 gives 4034000 /
// 60000, cut to 67.
int FrameTime(long index, const Rate& rate) {
  // index * 1000 * den / num, rounded to nearest: (2 * index * 1000 * den + num) / (2 * num),
  // its product kept whole (den is at most 10^9, so 2000 * den fits in 64 bits).
  const core::WideSigned numerator = core::AddSigned(core::MultiplySigned(index, 2000 * rate.den), rate.num);
  const SInt64 denominator = 2 * rate.num;
  // A time of 2^31 or more is cut to 2^31 - 1, the last one: the numerator is then at least
  // 2^31 denominators.
  const core::WideUnsigned last = core::MultiplyWide(UInt64{1} << 31, static_cast<UInt64>(denominator));
  // The sign is checked first because the comparison looks at the magnitude alone.
  if (!numerator.negative && !(numerator.magnitude < last)) return 0x7FFFFFFF;
  return static_cast<int>(core::DivideSigned(numerator, denominator));
}

std::int64_t SlotTime(long slot, const Rate& rate) {
  // slot * 10^9 * den / num, toward zero; 10^9 * den fits in 64 bits.
  return core::DivideSigned(core::MultiplySigned(slot, 1000000000 * rate.den), rate.num);
}

// The rate as 16.16 fixed point: 30 gives 1966080 and 30000/1001 gives 1964116. The rate must be
// below 32768 for the result to fit an int.
int FixedRate(const Rate& rate) {
  return static_cast<int>(std::llround(static_cast<double>(rate.num) * 65536.0 / static_cast<double>(rate.den)));
}

}  // namespace quorvel::cli
