// Names of the media layer's result codes, for log lines and test messages.
#include "platform/MacTypes.h"

// Turns a result code into the spelling of its constant through one switch, whose cases a local
// macro writes. The returned pointers are string literals, so they stay valid for the whole run
// and must not be freed. The function keeps no state and can be called from any thread.
const char* GetStatusName(OSStatus status) {
  switch (status) {
// The # operator quotes the argument as it is written, so the case label and the text come from
// one word and cannot drift apart.
#define QUORVEL_STATUS_NAME(code) \
  case code:                      \
    return #code;
    // A new code needs one line in this list. Two names with the same value cannot both be listed,
    // because duplicate case labels do not compile.
    QUORVEL_STATUS_NAME(noErr)
    QUORVEL_STATUS_NAME(dskFulErr)
    QUORVEL_STATUS_NAME(ioErr)
    QUORVEL_STATUS_NAME(bdNamErr)
    QUORVEL_STATUS_NAME(eofErr)
    QUORVEL_STATUS_NAME(fnfErr)
    QUORVEL_STATUS_NAME(wPrErr)
    QUORVEL_STATUS_NAME(fLckdErr)
    QUORVEL_STATUS_NAME(fBsyErr)
    QUORVEL_STATUS_NAME(dupFNErr)
    QUORVEL_STATUS_NAME(paramErr)
    QUORVEL_STATUS_NAME(permErr)
    QUORVEL_STATUS_NAME(wrPermErr)
    QUORVEL_STATUS_NAME(memFullErr)
    QUORVEL_STATUS_NAME(nilHandleErr)
    QUORVEL_STATUS_NAME(memWZErr)
    QUORVEL_STATUS_NAME(dirNFErr)
    QUORVEL_STATUS_NAME(userCanceledErr)
    QUORVEL_STATUS_NAME(badFormat)
    QUORVEL_STATUS_NAME(notEnoughBufferSpace)
    QUORVEL_STATUS_NAME(siUnknownInfoType)
    QUORVEL_STATUS_NAME(couldNotResolveDataRef)
    QUORVEL_STATUS_NAME(badImageDescription)
    QUORVEL_STATUS_NAME(badPublicMovieAtom)
    QUORVEL_STATUS_NAME(cantFindHandler)
    QUORVEL_STATUS_NAME(cantOpenHandler)
    QUORVEL_STATUS_NAME(invalidMedia)
    QUORVEL_STATUS_NAME(invalidTrack)
    QUORVEL_STATUS_NAME(invalidMovie)
    QUORVEL_STATUS_NAME(invalidSampleTable)
    QUORVEL_STATUS_NAME(invalidDataRef)
    QUORVEL_STATUS_NAME(invalidHandler)
    QUORVEL_STATUS_NAME(invalidDuration)
    QUORVEL_STATUS_NAME(invalidTime)
    QUORVEL_STATUS_NAME(cantPutPublicMovieAtom)
    QUORVEL_STATUS_NAME(badEditList)
    QUORVEL_STATUS_NAME(movieToolboxUninitialized)
    QUORVEL_STATUS_NAME(dataNotOpenForWrite)
    QUORVEL_STATUS_NAME(dataAlreadyClosed)
    QUORVEL_STATUS_NAME(endOfDataReached)
    QUORVEL_STATUS_NAME(noMovieFound)
    QUORVEL_STATUS_NAME(featureUnsupported)
    QUORVEL_STATUS_NAME(samplesAlreadyInMediaErr)
    QUORVEL_STATUS_NAME(kQTPropertyNotSupportedErr)
    QUORVEL_STATUS_NAME(kQTPropertyBadValueSizeErr)
    QUORVEL_STATUS_NAME(gestaltUndefSelectorErr)
    QUORVEL_STATUS_NAME(codecErr)
    QUORVEL_STATUS_NAME(noCodecErr)
    QUORVEL_STATUS_NAME(codecUnimpErr)
    QUORVEL_STATUS_NAME(codecBadDataErr)
    QUORVEL_STATUS_NAME(codecExtensionNotFoundErr)
    QUORVEL_STATUS_NAME(kCVReturnInvalidArgument)
    QUORVEL_STATUS_NAME(kCVReturnAllocationFailed)
    QUORVEL_STATUS_NAME(kCVReturnInvalidPixelFormat)
    QUORVEL_STATUS_NAME(kCVReturnInvalidSize)
    QUORVEL_STATUS_NAME(kCVReturnPoolAllocationFailed)
#undef QUORVEL_STATUS_NAME
    default:
      // The number itself is not in the text, so a caller that wants to tell unlisted codes apart
      // has to print the status too.
      return "unknown";
  }
}
