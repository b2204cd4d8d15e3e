// Sample descriptions as the Movie Toolbox takes them (fixed fields in native byte order,
// then extension atoms already in file form) turned into 'stsd' entries (all big-endian).
#pragma once

#include <vector>

#include "platform/MacTypes.h"

namespace quorvel::movie {

// The bytes of the description that count: descSize (idSize) of them from *description,
// checked against the handle; the view stays valid while the handle is unchanged. Fails with
// badImageDescription (video) or paramErr.
struct DescriptionView {
  const UInt8* data = nullptr;
  std::size_t size = 0;
};
OSErr DescriptionBytes(OSType mediaType, Handle description, DescriptionView* native);

// The 'stsd' entry for native description bytes that DescriptionBytes accepted: video as an
// image description, sound as a sound description of version 0, 1 or 2. Every entry gets data
// reference index 1, the movie file itself.
OSErr DescriptionEntry(OSType mediaType, const std::vector<UInt8>& native, std::vector<UInt8>* entry);

}  // namespace quorvel::movie
