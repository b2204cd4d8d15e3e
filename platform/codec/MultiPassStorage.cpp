// Multi-pass storage on a private temporary directory.
//
// The encoder writes its statistics as "<name>.temp" and "<name>.mbtree.temp" and renames
// them when it closes, creating them with the process's default mode. They therefore live
// in a private temporary directory (only this user may open or even list it);
// each file is also set to mode 0600 once the encoder has closed it. Releasing the last
// reference removes every file of the directory and the directory itself.
#include "MultiPassStorage.h"

#include <cstring>
#include <new>
#include <vector>

#include "Os.h"

namespace {

// A plain file name: no directory separators (or drive), not "." or "..", not empty.
bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strpbrk(name, quorvel::os::kPathSeparators) != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

OpaqueICMMultiPassStorage::OpaqueICMMultiPassStorage()
    : Object(kType, quorvel::cf::DeleteAs<OpaqueICMMultiPassStorage>) {}

OpaqueICMMultiPassStorage::~OpaqueICMMultiPassStorage() {
  if (deleteWhenDone && !directory.empty()) quorvel::os::RemoveFolder(directory);
}

std::string OpaqueICMMultiPassStorage::StatsPath(std::size_t run) const {
  return quorvel::os::PathForLibraries(directory + "/" + baseName + "-" + std::to_string(run));
}

void OpaqueICMMultiPassStorage::RestrictFiles() const { quorvel::os::RestrictFolderFiles(directory); }

// The directory reference is opaque in this media layer: only the default location (TMPDIR,
// else /tmp) is supported, and a directory passed in is refused with paramErr. A file name,
// when given, names the statistics files inside the private directory.
OSStatus ICMMultiPassStorageCreateWithTemporaryFile(CFAllocatorRef, FSRef* directoryRef, CFStringRef fileName,
                                                    ICMMultiPassStorageCreationFlags flags,
                                                    ICMMultiPassStorageRef* multiPassStorageOut) {
  if (multiPassStorageOut == nullptr) return paramErr;
  *multiPassStorageOut = nullptr;
  if (directoryRef != nullptr) return paramErr;
  const char* name = "stats";
  if (fileName != nullptr) {
    name = CFStringGetCStringPtr(fileName, kCFStringEncodingUTF8);
    if (!IsPlainName(name)) return bdNamErr;
  }
  std::string path;
  if (quorvel::os::Status status = quorvel::os::CreateTemporaryFolder("quorvel-passes-", &path); !status.ok()) {
    return status.ToOSErr();
  }

  auto* storage = new (std::nothrow) OpaqueICMMultiPassStorage();
  if (storage == nullptr) {
    quorvel::os::RemoveFolder(path);
    return memFullErr;
  }
  storage->directory = path;
  storage->baseName = name;
  storage->deleteWhenDone = (flags & kICMMultiPassStorage_DoNotDeleteWhenDone) == 0;
  *multiPassStorageOut = storage;
  return noErr;
}

ICMMultiPassStorageRef ICMMultiPassStorageRetain(ICMMultiPassStorageRef storage) {
  if (quorvel::cf::As<OpaqueICMMultiPassStorage>(storage) != nullptr) quorvel::cf::Retain(storage);
  return storage;
}

void ICMMultiPassStorageRelease(ICMMultiPassStorageRef storage) {
  if (quorvel::cf::As<OpaqueICMMultiPassStorage>(storage) != nullptr) quorvel::cf::Release(storage);
}
