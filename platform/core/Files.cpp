// Length-prefixed strings and FSSpec file records.
#include "platform/Files.h"

#include <cstring>
#include <string>

#include "Os.h"

// Converts between C strings and strings led by a length byte, and builds file records from the
// latter. Text past 255 bytes is cut, as the length must fit one byte.
void c2pstrcpy(Str255 dst, const char* src) {
  std::size_t length = src ? std::strlen(src) : 0;
  if (length > 255) length = 255;
  if (length > 0) std::memmove(dst + 1, src, length);
  dst[0] = static_cast<unsigned char>(length);
}

// The destination needs room for the length plus the terminator, 256 bytes at most.
void p2cstrcpy(char* dst, ConstStr255Param src) {
  std::size_t length = src[0];
  std::memmove(dst, src + 1, length);
  dst[length] = '\0';
}

OSErr FSMakeFSSpec(SInt16 vRefNum, long dirID, ConstStr255Param fileName, FSSpec* fileRecord) {
  if (!fileRecord || !fileName) return paramErr;
  fileRecord->vRefNum = vRefNum;
  fileRecord->parID = static_cast<SInt32>(dirID);
  fileRecord->name[0] = 0;
  if (fileName[0] == 0) return bdNamErr;
  // The extra one is the length byte.
  std::memcpy(fileRecord->name, fileName, std::size_t(fileName[0]) + 1);

  char path[256];
  p2cstrcpy(path, fileName);
  namespace os = quorvel::os;
  os::Kind kind = os::Kind::missing;
  if (os::Status status = os::KindOfTarget(path, &kind); !status.ok()) return status.ToOSErr();
  if (kind != os::Kind::missing) return noErr;
  // The record is already filled in, so after fnfErr it can name a file still to be created.
  os::Kind folder = os::Kind::missing;
  const bool inFolder = os::KindOfTarget(os::FolderOf(path), &folder).ok() && folder == os::Kind::directory;
  return inFolder ? fnfErr : dirNFErr;
}
