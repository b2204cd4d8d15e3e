// Exact products of two 64-bit numbers and their quotients, in 64-bit pieces, so that time
// and rate arithmetic gives the same results on every host, 32-bit ones included. Header
// only: the movie and sound layers use it, and so does the recorder, which links no part of
// the media layer.
#pragma once

#include "platform/MacTypes.h"

namespace quorvel::core {

// An unsigned number of up to 128 bits, in two halves.
struct WideUnsigned {
  UInt64 high = 0;
  UInt64 low = 0;

  friend bool operator==(const WideUnsigned&, const WideUnsigned&) = default;
  friend bool operator<(const WideUnsigned& a, const WideUnsigned& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  }
};

// a × b, whole.
inline WideUnsigned MultiplyWide(UInt64 a, UInt64 b) {
  const UInt64 aLow = a & 0xFFFFFFFFu;
  const UInt64 aHigh = a >> 32;
  const UInt64 bLow = b & 0xFFFFFFFFu;
  const UInt64 bHigh = b >> 32;
  const UInt64 lowLow = aLow * bLow;
  const UInt64 highLow = aHigh * bLow;
  const UInt64 lowHigh = aLow * bHigh;
  const UInt64 highHigh = aHigh * bHigh;
  // The middle column: each term is below 2^64 and so is their sum with the carry of the
  // low column (at most 3 × (2^32 - 1)).
  const UInt64 middle = (lowLow >> 32) + (highLow & 0xFFFFFFFFu) + (lowHigh & 0xFFFFFFFFu);
  return {highHigh + (highLow >> 32) + (lowHigh >> 32) + (middle >> 32), (middle << 32) | (lowLow & 0xFFFFFFFFu)};
}

inline WideUnsigned AddWide(WideUnsigned a, UInt64 b) {
  const UInt64 low = a.low + b;
  return {a.high + (low < b ? 1u : 0u), low};
}

// a - b, for b <= a.
inline WideUnsigned SubtractWide(WideUnsigned a, UInt64 b) { return {a.high - (a.low < b ? 1u : 0u), a.low - b}; }

// n / d (d not 0): the quotient's low 64 bits (all of it when it fits), and the remainder
// in *remainder when that is not null.
inline UInt64 DivideWide(WideUnsigned n, UInt64 d, UInt64* remainder = nullptr) {
  if (n.high == 0) {
    if (remainder != nullptr) *remainder = n.low % d;
    return n.low / d;
  }
  // The high half's quotient only shifts out of the low 64 bits; its remainder (below d)
  // leads the long division of the low half, one bit at a time.
  UInt64 rest = n.high % d;
  UInt64 low = n.low;
  UInt64 quotient = 0;
  for (int bit = 0; bit < 64; ++bit) {
    // rest < d, so 2 × rest + 1 < 2d: when it passes 2^64 it is certainly at least d, and
    // rest - d in 64 bits is then the true difference.
    const bool carry = (rest >> 63) != 0;
    rest = (rest << 1) | (low >> 63);
    low <<= 1;
    quotient <<= 1;
    if (carry || rest >= d) {
      rest -= d;
      quotient |= 1;
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

// Whether n / d (d not 0) fits in 64 bits: n is below d × 2^64.
inline bool QuotientFits(WideUnsigned n, UInt64 d) { return n.high < d; }

// value × numer / denom (denom not 0), rounded down, or UInt64's largest value when the
// quotient does not fit in 64 bits.
inline UInt64 ScaleDown(UInt64 value, UInt64 numer, UInt64 denom) {
  const WideUnsigned product = MultiplyWide(value, numer);
  return QuotientFits(product, denom) ? DivideWide(product, denom) : ~UInt64{0};
}

// The same, rounded up.
inline UInt64 ScaleUp(UInt64 value, UInt64 numer, UInt64 denom) {
  // Below 2^128: the product is at most (2^64 - 1)^2 and denom - 1 below 2^64.
  const WideUnsigned product = AddWide(MultiplyWide(value, numer), denom - 1);
  return QuotientFits(product, denom) ? DivideWide(product, denom) : ~UInt64{0};
}

// A signed number of up to 128 bits as a sign and a magnitude (zero is never negative).
struct WideSigned {
  bool negative = false;
  WideUnsigned magnitude;
};

inline UInt64 Magnitude(SInt64 v) { return v < 0 ? UInt64{0} - static_cast<UInt64>(v) : static_cast<UInt64>(v); }

inline WideSigned MultiplySigned(SInt64 a, SInt64 b) {
  WideSigned product{(a < 0) != (b < 0), MultiplyWide(Magnitude(a), Magnitude(b))};
  if (product.magnitude == WideUnsigned{}) product.negative = false;
  return product;
}

inline WideSigned AddSigned(WideSigned a, SInt64 b) {
  const bool bNegative = b < 0;
  const UInt64 bMagnitude = Magnitude(b);
  if (a.negative == bNegative || bMagnitude == 0) return {a.negative, AddWide(a.magnitude, bMagnitude)};
  if (WideUnsigned{0, bMagnitude} < a.magnitude) return {a.negative, SubtractWide(a.magnitude, bMagnitude)};
  // |b| at least |a|: the sum takes b's sign (or is zero).
  const UInt64 rest = bMagnitude - a.magnitude.low;
  return {rest != 0 && bNegative, {0, rest}};
}

// n / d rounded toward zero, as C++ divides (d not 0); a quotient beyond 64 bits keeps its
// low 64 bits, as converting a wider integer to SInt64 does.
inline SInt64 DivideSigned(WideSigned n, SInt64 d) {
  const UInt64 quotient = DivideWide(n.magnitude, Magnitude(d));
  const bool negative = n.negative != (d < 0);
  return static_cast<SInt64>(negative ? UInt64{0} - quotient : quotient);
}

}  // namespace quorvel::core
