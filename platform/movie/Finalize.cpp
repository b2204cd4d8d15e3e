// Finishing a recorded file into a plain movie without moving its media.
#include "FragmentWriter.h"

namespace quorvel::movie {

OSErr FragmentWriter::Finish(const std::vector<UInt8>& moov) {
  if (!finished_) {
    if (OSErr err = CloseSegment(); err != noErr) return err;
    if (OSErr err = writer_.Flush(); err != noErr) return err;
    dataEnd_ = writer_.position();
  }
  OSErr err = stream_.Seek(dataEnd_);
  if (err == noErr) err = stream_.Write(moov.data(), moov.size());
  if (err != noErr) {
    // A 'moov' cut short (a full disk) would follow the last fragment and make the whole
    // file unreadable: the fragments stay the movie.
    if (!finished_) stream_.Truncate(dataEnd_);
    return err;
  }
  const UInt64 end = dataEnd_ + moov.size();

  if (!finished_) {
    // The full 'moov' is on the device before the header that makes it the only one is
    // written: after a power loss the file is then one form or the other.
    if (OSErr e = stream_.Sync(); e != noErr) return e;
    // One write turns the placeholder into the 'mdat' header that covers everything from
    // the first 'moov' to the last fragment; the chunk offsets point into it.
    const UInt64 size32 = dataEnd_ - kFreeOffset;
    UInt8 header[16];
    if (size32 <= 0xFFFFFFFFu) {
      StoreU32(header, static_cast<UInt32>(size32));
      StoreU32(header + 4, FOUR_CHAR_CODE("mdat"));
      err = stream_.Seek(kFreeOffset);
      if (err == noErr) err = stream_.Write(header, 8);
    } else {
      StoreU32(header, 1);
      StoreU32(header + 4, FOUR_CHAR_CODE("mdat"));
      StoreU64(header + 8, dataEnd_ - kWideOffset);
      err = stream_.Seek(kWideOffset);
      if (err == noErr) err = stream_.Write(header, 16);
    }
    if (err != noErr) return err;
    finished_ = true;
  }

  // A movie stored again may be shorter than the one before: the file ends with the new one.
  UInt64 size = 0;
  err = stream_.GetSize(&size);
  if (err == noErr && size > end) err = stream_.Truncate(end);
  if (err == noErr) err = stream_.Seek(end);
  if (err == noErr) err = stream_.Sync();
  return err;
}

}  // namespace quorvel::movie
