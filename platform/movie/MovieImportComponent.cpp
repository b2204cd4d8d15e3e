// The movie import component of sound files: its instances, known by their addresses.
#include "MovieImportComponent.h"

#include <mutex>
#include <new>
#include <set>

#include "platform/MovieFiles.h"

namespace quorvel::movie {
namespace {

// Hands out heap objects whose addresses serve as component instances. The open ones are kept in a
// set guarded by one mutex, so an instance is recognised by membership and is never dereferenced
// to check it.
struct MovieImporter {};

std::mutex& ImportersMutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<const void*>& Importers() {
  static std::set<const void*> importers;
  return importers;
}

}  // namespace

bool IsMovieImporter(ComponentInstance ci) {
  std::lock_guard<std::mutex> lock(ImportersMutex());
  return Importers().count(ci) != 0;
}

OSErr OpenMovieImporter(OSType subType, ComponentInstance* ci) {
  if (subType != kSoundFileType) return invalidComponentID;
  auto* importer = new (std::nothrow) MovieImporter;
  if (!importer) return memFullErr;
  std::lock_guard<std::mutex> lock(ImportersMutex());
  Importers().insert(importer);
  *ci = reinterpret_cast<ComponentInstance>(importer);
  return noErr;
}

OSErr CloseMovieImporter(ComponentInstance ci) {
  {
    std::lock_guard<std::mutex> lock(ImportersMutex());
    // Only an address found in the set goes on to the delete; null or an unknown one returns here
    // with nothing freed.
    if (Importers().erase(ci) == 0) return invalidComponentID;
  }
  delete reinterpret_cast<MovieImporter*>(ci);
  return noErr;
}

}  // namespace quorvel::movie
