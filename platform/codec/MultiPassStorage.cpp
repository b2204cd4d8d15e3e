// Multi-pass storage on a private temporary directory.
//
// The encoder writes its statistics as "<name>.temp" and "<name>.mbtree.temp" and renames
// them when it closes, creating them with the process's default mode. They therefore live
// in a directory made by mkdtemp (mode 0700, so no other user can open or even list them);
// each file is also set to mode 0600 once the encoder has closed it. Releasing the last
// reference removes every file of the directory and the directory itself.
#include "MultiPassStorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "System.h"

namespace {

// A plain file name: no directory separators, not "." or "..", not empty.
bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) return false;
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

void RemoveDirectory(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (dir != nullptr) {
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
    for (const std::string& name : names) unlinkat(AT_FDCWD, (directory + "/" + name).c_str(), 0);
  }
  rmdir(directory.c_str());
}

}  // namespace

OpaqueICMMultiPassStorage::OpaqueICMMultiPassStorage()
    : Object(kType, quorvel::cf::DeleteAs<OpaqueICMMultiPassStorage>) {}

OpaqueICMMultiPassStorage::~OpaqueICMMultiPassStorage() {
  if (deleteWhenDone && !directory.empty()) RemoveDirectory(directory);
}

std::string OpaqueICMMultiPassStorage::StatsPath(std::size_t run) const {
  return directory + "/" + baseName + "-" + std::to_string(run);
}

void OpaqueICMMultiPassStorage::RestrictFiles() const {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  int fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    fchmodat(fd, entry->d_name, S_IRUSR | S_IWUSR, 0);
  }
  closedir(dir);
}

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
  std::string pattern = quorvel::core::TemporaryFolder() + "/quorvel-passes-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (mkdtemp(path.data()) == nullptr) return quorvel::core::OSErrFromErrno(errno);

  auto* storage = new (std::nothrow) OpaqueICMMultiPassStorage();
  if (storage == nullptr) {
    rmdir(path.data());
    return memFullErr;
  }
  storage->directory = path.data();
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
