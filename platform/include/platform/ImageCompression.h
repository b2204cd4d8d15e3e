// Image Compression Manager subset: H.264 compression sessions, their options, multi-pass
// storage, encoded frames and image descriptions.
#pragma once

#include "platform/CoreFoundation.h"
#include "platform/MacTypes.h"

// Image description: the fixed fields in native byte order, followed in the same handle by
// its extension atoms ('avcC', 'colr', ...) exactly as they appear in a movie file
// (big-endian size and type, then the payload). idSize counts the fixed part and the
// extensions.
#pragma pack(push, 2)
struct ImageDescription {
  // With no extensions this is 86. One 40-byte extension atom makes it 126, and idSize - 86 is the
  // number of extension bytes to walk.
  SInt32 idSize;
  CodecType cType;
  SInt32 resvd1;
  SInt16 resvd2;
  SInt16 dataRefIndex;
  SInt16 version;
  SInt16 revisionLevel;
  SInt32 vendor;
  UInt32 temporalQuality;
  UInt32 spatialQuality;
  SInt16 width;
  SInt16 height;
  // Resolutions are 16.16 fixed-point numbers, so 72 pixels per inch is stored as 0x00480000.
  Fixed hRes;
  Fixed vRes;
  SInt32 dataSize;
  SInt16 frameCount;
  // The first byte holds the length, which leaves room for at most 31 bytes of text; the text
  // needs no terminating zero.
  unsigned char name[32];  // length-prefixed compressor name
  SInt16 depth;
  SInt16 clutID;
};
#pragma pack(pop)
// Every field already lies on its natural boundary, so the packing changes just the end: without
// it the struct would be rounded up to 88 bytes, and extension atoms placed at
// sizeof(ImageDescription) would start two bytes late.
static_assert(sizeof(ImageDescription) == 86, "image description is 86 bytes");
using ImageDescriptionPtr = ImageDescription*;
using ImageDescriptionHandle = ImageDescription**;

// With the 'avc1' type the H.264 parameter sets travel in the 'avcC' extension of the image
// description, so the samples can't be decoded without that atom.
constexpr CodecType kH264CodecType = FOUR_CHAR_CODE("avc1");

// Codec quality (CodecQ).
using CodecQ = UInt32;
// The named steps are 0x100 apart, but the top of the lossy scale is 0x3FF and not 0x400, because
// 0x400 is taken by codecLosslessQuality.
constexpr CodecQ codecMinQuality = 0x000;
constexpr CodecQ codecLowQuality = 0x100;
constexpr CodecQ codecNormalQuality = 0x200;
constexpr CodecQ codecHighQuality = 0x300;
constexpr CodecQ codecMaxQuality = 0x3FF;
constexpr CodecQ codecLosslessQuality = 0x400;

using ComponentPropertyClass = OSType;
using ComponentPropertyID = OSType;
using ComponentValuePtr = void*;
using ConstComponentValuePtr = const void*;

// A setting is named by this class together with one of the IDs below. Its value passes as a bare
// address and a byte count, so the compiler can't catch a variable of the wrong type or size.
constexpr ComponentPropertyClass kQTPropertyClass_ICMCompressionSessionOptions = FOUR_CHAR_CODE("icso");
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_AverageDataRate = FOUR_CHAR_CODE("aver");
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_DataRateLimits = FOUR_CHAR_CODE("hard");
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_Quality = FOUR_CHAR_CODE("qual");
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_ExpectedFrameRate = FOUR_CHAR_CODE("fran");
constexpr ComponentPropertyID kICMCompressionSessionOptionsPropertyID_MultiPassStorage = FOUR_CHAR_CODE("imps");

// One limit allows at most dataSize bytes in a stretch of dataDuration seconds: 2500000 bytes with
// 2.0 seconds caps the stream at 1250000 bytes, or 10 Mbit, per second over that stretch. It
// bounds peaks, where the average data rate is a target for the whole.
struct ICMDataRateLimit {
  SInt32 dataSize;       // bytes
  Float32 dataDuration;  // seconds
};
// A 'hard' value is an array of limits, so its size tells how many there are: 8 bytes for one, 16
// for two. A buffer for reading it back needs room for both.
constexpr int kICMMaxDataRateLimits = 2;

using ICMCompressionSessionOptionsRef = struct OpaqueICMCompressionSessionOptions*;
using ICMCompressionSessionRef = struct OpaqueICMCompressionSession*;
using ICMMultiPassStorageRef = struct OpaqueICMMultiPassStorage*;
using ICMEncodedFrameRef = const struct OpaqueICMEncodedFrame*;
using ICMCompressionFrameOptionsRef = struct OpaqueICMCompressionFrameOptions*;

using ICMCompressionPassModeFlags = UInt32;
// Bits to be combined for one pass. An analysis pass that just gathers statistics is
// WriteToMultiPassStorage (4); a final pass that uses them and delivers frames is
// OutputEncodedFrames with ReadFromMultiPassStorage (1 + 8 = 9).
enum : ICMCompressionPassModeFlags {
  kICMCompressionPassMode_OutputEncodedFrames = 1u << 0,
  kICMCompressionPassMode_NoSourceFrames = 1u << 1,
  kICMCompressionPassMode_WriteToMultiPassStorage = 1u << 2,
  kICMCompressionPassMode_ReadFromMultiPassStorage = 1u << 3,
  kICMCompressionPassMode_NotReadyToOutputEncodedFrames = 1u << 4,
};

using ICMValidTimeFlags = UInt32;
// These say which time arguments of ICMCompressionSessionEncodeFrame hold a value. A time stamp of
// 0 is a real time, so it can't itself stand for "not given"; passing both time stamp and duration
// takes the value 3.
enum : ICMValidTimeFlags {
  kICMValidTime_DisplayTimeStampIsValid = 1u << 0,
  kICMValidTime_DisplayDurationIsValid = 1u << 1,
};

using ICMMultiPassStorageCreationFlags = UInt32;
enum : ICMMultiPassStorageCreationFlags {
  kICMMultiPassStorage_DoNotDeleteWhenDone = 1u << 0,
};

using MediaSampleFlags = UInt32;
// The lowest bit is negative: a sync sample has mediaSampleNotSync clear, so flags of 0 mean a key
// frame. A droppable frame that is no key frame has 0x08000001.
enum : MediaSampleFlags {
  mediaSampleNotSync = 1u << 0,
  mediaSamplePartialSync = 1u << 16,
  mediaSampleDroppable = 1u << 27,
  mediaSampleDoesNotDependOnOthers = 1u << 29,
  mediaSampleEarlierDisplayTimesAllowed = 1u << 30,
};

using ICMFrameType = UInt16;
enum : ICMFrameType {
  kICMFrameType_I = 'I',
  kICMFrameType_P = 'P',
  kICMFrameType_B = 'B',
  kICMFrameType_Unknown = 0,
};

using ICMEncodedFrameOutputCallback = OSStatus (*)(void* encodedFrameOutputRefCon,
                                                   ICMCompressionSessionRef session,
                                                   OSStatus error, ICMEncodedFrameRef frame,
                                                   void* reserved);
// encodedFrameOutputRefCon comes back as the first argument of the callback, which is how the
// callback finds its own state. What it points to must therefore live until the session has
// delivered its last frame.
struct ICMEncodedFrameOutputRecord {
  ICMEncodedFrameOutputCallback encodedFrameOutputCallback;
  void* encodedFrameOutputRefCon;
  CFAllocatorRef frameDataAllocator;
};
// Both types stay incomplete in this header, which is enough for the pointer parameters below;
// code with no more than this header can't create one.
struct ICMSourceTrackingCallbackRecord;
struct FSRef;

// ---- Options ----
OSStatus ICMCompressionSessionOptionsCreate(CFAllocatorRef allocator,
                                            ICMCompressionSessionOptionsRef* options);
// Each retain needs a release of its own to balance it, on top of the one owed for the reference
// that Create returned.
ICMCompressionSessionOptionsRef ICMCompressionSessionOptionsRetain(ICMCompressionSessionOptionsRef options);
void ICMCompressionSessionOptionsRelease(ICMCompressionSessionOptionsRef options);
// Without temporal compression no frame may refer to another, so every frame becomes a key frame
// and the stream grows accordingly.
OSStatus ICMCompressionSessionOptionsSetAllowTemporalCompression(ICMCompressionSessionOptionsRef options, Boolean allow);
Boolean ICMCompressionSessionOptionsGetAllowTemporalCompression(ICMCompressionSessionOptionsRef options);
// Reordering permits B frames, which need a later frame decoded first. Frames then reach the
// output callback in decode order, and their display times no longer rise steadily.
OSStatus ICMCompressionSessionOptionsSetAllowFrameReordering(ICMCompressionSessionOptionsRef options, Boolean allow);
Boolean ICMCompressionSessionOptionsGetAllowFrameReordering(ICMCompressionSessionOptionsRef options);
// The interval counts frames: at 25 frames per second a value of 50 puts key frames at most two
// seconds apart.
OSStatus ICMCompressionSessionOptionsSetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options, SInt32 interval);
SInt32 ICMCompressionSessionOptionsGetMaxKeyFrameInterval(ICMCompressionSessionOptionsRef options);
OSStatus ICMCompressionSessionOptionsSetDurationsNeeded(ICMCompressionSessionOptionsRef options, Boolean needed);
Boolean ICMCompressionSessionOptionsGetDurationsNeeded(ICMCompressionSessionOptionsRef options);
OSStatus ICMCompressionSessionOptionsSetAllowFrameTimeChanges(ICMCompressionSessionOptionsRef options, Boolean allow);
Boolean ICMCompressionSessionOptionsGetAllowFrameTimeChanges(ICMCompressionSessionOptionsRef options);
// inPropValueSize must be the size of the value at inPropValueAddress; for the data rate limits
// that is the whole array, not one element.
OSStatus ICMCompressionSessionOptionsSetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass,
                                                 ComponentPropertyID inPropID,
                                                 ByteCount inPropValueSize,
                                                 ConstComponentValuePtr inPropValueAddress);
// kQTPropertyAskLaterErr-free: a property never set reads back as its default (0 for the
// rates and the storage, codecNormalQuality for the quality); an unset 'hard' reads size 0,
// and so does an unset 'aver' (its default 0 is written all the same), where one set to 0
// reads size 4.
OSStatus ICMCompressionSessionOptionsGetProperty(ICMCompressionSessionOptionsRef options,
                                                 ComponentPropertyClass inPropClass,
                                                 ComponentPropertyID inPropID,
                                                 ByteCount inPropValueSize,
                                                 ComponentValuePtr outPropValueAddress,
                                                 ByteCount* outPropValueSizeUsed);

// ---- Multi-pass storage ----
OSStatus ICMMultiPassStorageCreateWithTemporaryFile(CFAllocatorRef allocator, FSRef* directoryRef,
                                                    CFStringRef fileName,
                                                    ICMMultiPassStorageCreationFlags flags,
                                                    ICMMultiPassStorageRef* multiPassStorageOut);
// The storage has to outlast every pass that writes or reads it, since a later pass depends on
// what an earlier one left there.
ICMMultiPassStorageRef ICMMultiPassStorageRetain(ICMMultiPassStorageRef storage);
void ICMMultiPassStorageRelease(ICMMultiPassStorageRef storage);

// ---- Session ----
OSStatus ICMCompressionSessionCreate(CFAllocatorRef allocator, int width, int height,
                                     CodecType cType, TimeScale timescale,
                                     ICMCompressionSessionOptionsRef compressionOptions,
                                     CFDictionaryRef sourcePixelBufferAttributes,
                                     ICMEncodedFrameOutputRecord* encodedFrameOutputRecord,
                                     ICMCompressionSessionRef* compressionSessionOut);
ICMCompressionSessionRef ICMCompressionSessionRetain(ICMCompressionSessionRef session);
void ICMCompressionSessionRelease(ICMCompressionSessionRef session);
// A Get call hands over no reference: the caller must not release the pool, and must retain what
// it needs beyond the session's life.
CVPixelBufferPoolRef ICMCompressionSessionGetPixelBufferPool(ICMCompressionSessionRef session);
// Times count in units of the session's timescale: at 30000 units a second, a 29.97 fps frame
// lasts 1001 units and frame 10 starts at 10010. Encoded data comes through the output callback,
// possibly during a later call, because reordering holds frames back.
OSStatus ICMCompressionSessionEncodeFrame(ICMCompressionSessionRef session,
                                          CVPixelBufferRef pixelBuffer,
                                          TimeValue64 displayTimeStamp,
                                          TimeValue64 displayDuration,
                                          ICMValidTimeFlags validTimeFlags,
                                          ICMCompressionFrameOptionsRef frameOptions,
                                          ICMSourceTrackingCallbackRecord* sourceTrackingCallback,
                                          void* sourceFrameRefCon);
// Frames held back for reordering or lookahead come out here, so it has to be called after the
// last source frame; otherwise the end of the stream may be missing.
OSStatus ICMCompressionSessionCompleteFrames(ICMCompressionSessionRef session,
                                             Boolean completeAllFrames,
                                             TimeValue64 completeUntilDisplayTimeStamp,
                                             TimeValue64 nextDisplayTimeStamp);
// When the answer is true, firstPassModeFlagsOut holds the mode flags to start the first pass
// with.
Boolean ICMCompressionSessionSupportsMultiPassEncoding(ICMCompressionSessionRef session,
                                                       UInt32 multiPassStyleFlags,
                                                       ICMCompressionPassModeFlags* firstPassModeFlagsOut);
// Source frames are encoded between this call and ICMCompressionSessionEndPass, and a multi-pass
// encode feeds the same frames with the same times again in each pass that wants them.
OSStatus ICMCompressionSessionBeginPass(ICMCompressionSessionRef session,
                                        ICMCompressionPassModeFlags passModeFlags, UInt32 flags);
OSStatus ICMCompressionSessionEndPass(ICMCompressionSessionRef session);
// Runs between an EndPass and the next BeginPass, and is repeated until interpassProcessingDoneOut
// is true. The requested flags then go to the next BeginPass; the pass that includes
// OutputEncodedFrames yields the final stream.
OSStatus ICMCompressionSessionProcessBetweenPasses(ICMCompressionSessionRef session, UInt32 flags,
                                                   Boolean* interpassProcessingDoneOut,
                                                   ICMCompressionPassModeFlags* requestedNextPassModeFlagsOut);

// ---- Encoded frames (valid during the output callback) ----
OSStatus ICMEncodedFrameGetImageDescription(ICMEncodedFrameRef frame,
                                            ImageDescriptionHandle* imageDescOut);
// A frame kept beyond the callback needs its bytes copied, with the length taken from
// ICMEncodedFrameGetDataSize: H.264 data contains zero bytes and has no terminator.
const UInt8* ICMEncodedFrameGetDataPtr(ICMEncodedFrameRef frame);
ByteCount ICMEncodedFrameGetDataSize(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDecodeTimeStamp(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDecodeDuration(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDisplayTimeStamp(ICMEncodedFrameRef frame);
// The display time minus the decode time. If frames decoded at 0, 100 and 200 are shown at 0, 200
// and 100, the offsets are 0, 100 and -100, so the value must be kept signed.
TimeValue64 ICMEncodedFrameGetDisplayOffset(ICMEncodedFrameRef frame);
TimeValue64 ICMEncodedFrameGetDisplayDuration(ICMEncodedFrameRef frame);
MediaSampleFlags ICMEncodedFrameGetMediaSampleFlags(ICMEncodedFrameRef frame);
ICMFrameType ICMEncodedFrameGetFrameType(ICMEncodedFrameRef frame);
