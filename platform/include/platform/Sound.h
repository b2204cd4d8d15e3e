// Sound Manager subset: sound descriptions, the sound component data records and the
// Sound Converter, which turns sound of one format into another (decoding, sample rate and
// channel changes, encoding) on libavcodec and libswresample.
#pragma once

#include "platform/MacTypes.h"

using UnsignedFixed = UInt32;

// Sound sample descriptions as they sit in a handle: the fixed fields in native byte order,
// then extension atoms in file form (big-endian size and type, then the payload).
struct SoundDescription {
  SInt32 descSize;
  OSType dataFormat;
  SInt32 resvd1;
  SInt16 resvd2;
  SInt16 dataRefIndex;
  SInt16 version;
  SInt16 revlevel;
  SInt32 vendor;
  SInt16 numChannels;
  SInt16 sampleSize;
  SInt16 compressionID;
  SInt16 packetSize;
  UnsignedFixed sampleRate;
};
static_assert(sizeof(SoundDescription) == 36, "version 0 sound description is 36 bytes");
using SoundDescriptionPtr = SoundDescription*;
using SoundDescriptionHandle = SoundDescription**;

struct SoundDescriptionV1 {
  SoundDescription desc;
  UInt32 samplesPerPacket;
  UInt32 bytesPerPacket;
  UInt32 bytesPerFrame;
  UInt32 bytesPerSample;
};
static_assert(sizeof(SoundDescriptionV1) == 52, "version 1 sound description is 52 bytes");
using SoundDescriptionV1Ptr = SoundDescriptionV1*;
using SoundDescriptionV1Handle = SoundDescriptionV1**;

// Compression IDs of a sound description.
enum : SInt16 {
  notCompressed = 0,
  fixedCompression = -1,
  variableCompression = -2,
};

// Sound formats.
constexpr OSType kSoundNotCompressed = FOUR_CHAR_CODE("NONE");
constexpr OSType k8BitOffsetBinaryFormat = FOUR_CHAR_CODE("raw ");
constexpr OSType k16BitBigEndianFormat = FOUR_CHAR_CODE("twos");
constexpr OSType k16BitLittleEndianFormat = FOUR_CHAR_CODE("sowt");
constexpr OSType k24BitFormat = FOUR_CHAR_CODE("in24");
constexpr OSType k32BitFormat = FOUR_CHAR_CODE("in32");
constexpr OSType kFloat32Format = FOUR_CHAR_CODE("fl32");
constexpr OSType kFloat64Format = FOUR_CHAR_CODE("fl64");
constexpr OSType kULawCompression = FOUR_CHAR_CODE("ulaw");
constexpr OSType kALawCompression = FOUR_CHAR_CODE("alaw");
constexpr OSType kIMACompression = FOUR_CHAR_CODE("ima4");
constexpr OSType kMPEG4AudioFormat = FOUR_CHAR_CODE("mp4a");
constexpr OSType kAppleLosslessFormat = FOUR_CHAR_CODE("alac");
constexpr OSType kMP3Format = FOUR_CHAR_CODE(".mp3");
constexpr OSType kMicrosoftMP3Format = 0x6D730055;  // 'ms' followed by the WAVE format tag 0x0055

// Atoms inside a 'wave' extension.
constexpr OSType kSoundDescriptionWaveExtension = FOUR_CHAR_CODE("wave");
constexpr OSType kAudioFormatAtomType = FOUR_CHAR_CODE("frma");
constexpr OSType kAudioEndianAtomType = FOUR_CHAR_CODE("enda");
constexpr OSType kAudioTerminatorAtomType = 0;

// Adds (or replaces) the extension atom of type idType, whose payload is the bytes of
// extension, at the end of the description; descSize grows accordingly.
OSErr AddSoundDescriptionExtension(SoundDescriptionHandle desc, Handle extension, OSType idType);
// A new handle in *extension with the payload of the description's extension atom of type
// idType; codecExtensionNotFoundErr when it has none.
OSErr GetSoundDescriptionExtension(SoundDescriptionHandle desc, Handle* extension, OSType idType);

// A buffer of sound and its format.
struct SoundComponentData {
  SInt32 flags;
  OSType format;
  SInt16 numChannels;
  SInt16 sampleSize;
  UnsignedFixed sampleRate;
  SInt32 sampleCount;  // sample frames in buffer
  UInt8* buffer;
  SInt32 reserved;
};
using SoundComponentDataPtr = SoundComponentData*;

// flags of a SoundComponentData: the record is the first member of an
// ExtendedSoundComponentData.
constexpr SInt32 kExtendedSoundData = 1 << 14;

// A SoundComponentData with the sizes that compressed sound needs.
struct ExtendedSoundComponentData {
  SoundComponentData desc;
  SInt32 recordSize;  // sizeof(ExtendedSoundComponentData)
  SInt32 extendedFlags;
  SInt32 bufferSize;  // bytes in desc.buffer
  SInt32 frameCount;  // packets whose sizes frameSizesArray lists
  SInt32* frameSizesArray;
  SInt32 commonFrameSize;  // bytes of every packet in desc.buffer
  void* extensionsPtr;
  SInt32 extensionsSize;
  UInt32 bufferFlags;
  UInt32 bufferFlagsMask;
};

// extendedFlags
enum : SInt32 {
  kExtendedSoundSampleCountNotValid = 1 << 0,
  kExtendedSoundBufferSizeValid = 1 << 1,
  kExtendedSoundFrameSizesValid = 1 << 2,
  kExtendedSoundCommonFrameSizeValid = 1 << 3,
  kExtendedSoundExtensionsValid = 1 << 4,
  kExtendedSoundBufferFlagsValid = 1 << 5,
};

// The packet figures of a format.
struct CompressionInfo {
  SInt32 recordSize;
  OSType format;
  SInt16 compressionID;
  UInt16 samplesPerPacket;
  UInt16 bytesPerPacket;
  UInt16 bytesPerFrame;
  UInt16 bytesPerSample;
  UInt16 futureUse1;
};
static_assert(sizeof(CompressionInfo) == 20, "CompressionInfo is 20 bytes");
using CompressionInfoPtr = CompressionInfo*;

// Encoder delay and padding of a conversion: leadingFrames output frames before the first
// frame of the source, trailingFrames after its last (in the last packet). Known after
// SoundConverterBeginConversion (leading) and SoundConverterEndConversion (both).
struct SoundConverterPrimeInfo {
  UInt32 leadingFrames;
  UInt32 trailingFrames;
};

// Info selectors of the Sound Converter.
constexpr OSType siClientAcceptsVBR = FOUR_CHAR_CODE("cvbr");
constexpr OSType siCompressionSampleRate = FOUR_CHAR_CODE("cprt");
constexpr OSType siCompressionChannels = FOUR_CHAR_CODE("cpct");
constexpr OSType siCompressionParams = FOUR_CHAR_CODE("evaw");
constexpr OSType siDecompressionParams = FOUR_CHAR_CODE("wave");
constexpr OSType siCompressionOutputSampleRate = FOUR_CHAR_CODE("cort");
constexpr OSType siCompressionFactor = FOUR_CHAR_CODE("cmfa");
constexpr OSType siCompressionMaxPacketSize = FOUR_CHAR_CODE("cmxp");
constexpr OSType siSourceIsExhausted = FOUR_CHAR_CODE("srcx");
// Our own: the SoundConverterPrimeInfo of the conversion.
constexpr OSType siConverterPrimeInfo = FOUR_CHAR_CODE("prim");
// Our own (SetInfo, a UInt32): the input's rate in whole Hz, for sources above 65535 Hz,
// whose rate a 16.16 value cannot hold (88.2 and 96 kHz sound).
constexpr OSType siInputSampleRateHz = FOUR_CHAR_CODE("irhz");

// Output flags of SoundConverterFillBuffer.
enum : UInt32 {
  kSoundConverterDidntFillBuffer = 1u << 0,
  kSoundConverterHasLeftOverData = 1u << 1,
};

using SoundConverter = struct SoundConverterRecord*;

// Called by SoundConverterFillBuffer whenever it needs source data: sets *data to a
// SoundComponentData (extended, with kExtendedSoundData) describing the next source bytes
// and returns true, or returns false when no source is left.
using SoundConverterFillBufferDataProcPtr = Boolean (*)(SoundComponentData** data, void* refCon);
using SoundConverterFillBufferDataUPP = SoundConverterFillBufferDataProcPtr;

// Opens a converter from inputFormat to outputFormat (format, numChannels, sampleSize and
// sampleRate are read). noCodecErr when either format is not one the converter knows,
// paramErr for a null argument or a rate or channel count out of range.
OSErr SoundConverterOpen(const SoundComponentData* inputFormat, const SoundComponentData* outputFormat,
                         SoundConverter* sc);
OSErr SoundConverterClose(SoundConverter sc);
// siClientAcceptsVBR (the value in place of the pointer), siCompressionSampleRate (an
// UnsignedFixed*), siCompressionChannels (an SInt16*), siCompressionParams (the output's
// 'wave' atoms), siDecompressionParams (the source's 'wave' atoms, which end with a
// terminator atom). siUnknownInfoType for any other selector.
OSErr SoundConverterSetInfo(SoundConverter sc, OSType selector, void* infoPtr);
// siCompressionOutputSampleRate (UnsignedFixed*), siCompressionFactor (CompressionInfo*),
// siCompressionMaxPacketSize (UInt32*), siConverterPrimeInfo (SoundConverterPrimeInfo*).
OSErr SoundConverterGetInfo(SoundConverter sc, OSType selector, void* infoPtr);
// For about inputBytesTarget bytes of source: the whole source frames and bytes they make
// and the most output bytes one SoundConverterFillBuffer call writes for them.
OSErr SoundConverterGetBufferSizes(SoundConverter sc, UInt32 inputBytesTarget, UInt32* inputFrames, UInt32* inputBytes,
                                   UInt32* outputBytes);
OSErr SoundConverterBeginConversion(SoundConverter sc);
// Fills outputBuffer with converted sound, pulling source through fillBufferDataUPP as
// often as needed. framesWritten counts packets for compressed output and sample frames for
// linear PCM; variable-rate output gets one packet per call. kSoundConverterHasLeftOverData
// is set while more output follows.
OSErr SoundConverterFillBuffer(SoundConverter sc, SoundConverterFillBufferDataUPP fillBufferDataUPP,
                               void* fillBufferDataRefCon, void* outputBuffer, UInt32 outputBufferByteSize,
                               UInt32* bytesWritten, UInt32* framesWritten, UInt32* outputFlags);
// Writes what is still held (nothing after the last SoundConverterFillBuffer without
// kSoundConverterHasLeftOverData) and ends the conversion.
OSErr SoundConverterEndConversion(SoundConverter sc, void* outputPtr, UInt32* outputFrames, UInt32* outputBytes);
