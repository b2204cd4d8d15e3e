// The H.264 compression session of the recording and the sink that adds its frames to the
// video media.
#pragma once

#include "platform/ImageCompression.h"

namespace quorvel {

OSStatus createCompressionSession(int width, int height, CodecType codecType, TimeScale timeScale,
                                  ICMEncodedFrameOutputCallback outputCallback, void* outputRefCon,
                                  ICMCompressionSessionRef* sessionOut, ICMCompressionSessionOptionsRef& options);

OSStatus EncodedFrameOutputProc(void* refCon, ICMCompressionSessionRef session, OSStatus status,
                                ICMEncodedFrameRef frame, void* reserved);

}  // namespace quorvel
