// Basic types, four-character codes and result codes of the media layer.
#pragma once

#include <cstddef>
#include <cstdint>

using UInt8 = std::uint8_t;
using SInt8 = std::int8_t;
using UInt16 = std::uint16_t;
using SInt16 = std::int16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using SInt64 = std::int64_t;
using Float32 = float;

using Boolean = unsigned char;
using OSErr = SInt16;
using OSStatus = SInt32;
using OSType = UInt32;
using FourCharCode = UInt32;
using CodecType = OSType;
using Fixed = SInt32;
using TimeScale = SInt32;
using TimeValue = SInt32;
using TimeValue64 = SInt64;
using ScriptCode = SInt16;
using ByteCount = std::size_t;
using ItemCount = std::size_t;
using Size = long;

using Ptr = char*;
using Handle = char**;
using StringPtr = unsigned char*;
using ConstStringPtr = const unsigned char*;
using Str255 = unsigned char[256];
using ConstStr255Param = const unsigned char*;

// Four-character code from a literal: FOUR_CHAR_CODE("avc1") == 0x61766331.
constexpr OSType FOUR_CHAR_CODE(const char (&code)[5]) {
  // Each character passes through UInt8 first because plain char may be signed: a byte of 0x80 or
  // above would otherwise sign-extend and overwrite the bits of the characters before it. Widening
  // to OSType before the shift keeps the 24-bit shift in unsigned arithmetic. The first character
  // lands in the top byte, so 'a' (0x61) in "avc1" contributes 0x61000000.
  return (OSType(UInt8(code[0])) << 24) | (OSType(UInt8(code[1])) << 16) | (OSType(UInt8(code[2])) << 8) |
         OSType(UInt8(code[3]));
}

// 1.0 as a 16.16 number: the low 16 bits are the fraction, so 1.5 is 0x00018000. Multiplying two
// such values gives 32 fraction bits, which needs a 64-bit intermediate and a shift back by 16.
constexpr Fixed fixed1 = 0x00010000;

// Result codes. Every non-zero status the media layer returns is one of these.
enum : OSStatus {
  // Zero is the one success value; every failure below is negative.
  noErr = 0,
  dskFulErr = -34,
  ioErr = -36,
  bdNamErr = -37,
  eofErr = -39,
  tmfoErr = -42,
  fnfErr = -43,
  wPrErr = -44,
  fLckdErr = -45,
  fBsyErr = -47,
  dupFNErr = -48,
  paramErr = -50,
  rfNumErr = -51,
  permErr = -54,
  wrPermErr = -61,
  memFullErr = -108,
  nilHandleErr = -109,
  memWZErr = -111,
  dirNFErr = -120,
  userCanceledErr = -128,
  badFormat = -206,
  notEnoughBufferSpace = -207,
  siUnknownInfoType = -231,
  couldNotResolveDataRef = -2000,
  badImageDescription = -2001,
  badPublicMovieAtom = -2002,
  cantFindHandler = -2003,
  cantOpenHandler = -2004,
  invalidMedia = -2008,
  invalidTrack = -2009,
  invalidMovie = -2010,
  invalidSampleTable = -2011,
  invalidDataRef = -2012,
  invalidHandler = -2013,
  invalidDuration = -2014,
  invalidTime = -2015,
  cantPutPublicMovieAtom = -2016,
  badEditList = -2017,
  mediaTypesDontMatch = -2018,
  movieToolboxUninitialized = -2020,
  // The values stop descending steadily here (-2041 comes before -2028), so a lookup must not rely
  // on the list being sorted.
  invalidSampleDescription = -2041,
  badTrackIndex = -2028,
  internalQuickTimeError = -2034,
  invalidSampleDescIndex = -2039,
  dataNotOpenForWrite = -2043,
  dataAlreadyClosed = -2045,
  endOfDataReached = -2046,
  noMovieFound = -2048,
  featureUnsupported = -2053,
  samplesAlreadyInMediaErr = -2059,
  invalidAtomErr = -2102,
  invalidAtomContainerErr = -2103,
  duplicateAtomTypeAndIDErr = -2105,
  notLeafAtomErr = -2108,
  cannotFindAtomErr = -2109,
  kQTPropertyNotSupportedErr = -2195,
  kQTPropertyBadValueSizeErr = -2196,
  gestaltUndefSelectorErr = -5551,
  codecErr = -8960,
  noCodecErr = -8961,
  codecUnimpErr = -8962,
  codecBadDataErr = -8969,
  codecExtensionNotFoundErr = -8971,
  // The one code here too wide for the 16-bit OSErr: narrowed, it keeps only 0x8002, which reads
  // as -32766 and matches no name in this list. Carry it as an OSStatus.
  badComponentSelector = -2147450878,  // 0x80008002
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnInvalidPixelFormat = -6680,
  kCVReturnInvalidSize = -6681,
  // GetStatusName promises a name for each code in this set, so a code added here needs one there.
  kCVReturnPoolAllocationFailed = -6690,
};

// Name of a result code ("paramErr"), or "unknown" for a code outside the set above.
const char* GetStatusName(OSStatus status);
