#include "frame/CallFrame.h"

#include "frame/LibraryState.h"
#include "frame/Logging.h"

bool EnterCall(const char* logName, Requires needs) {
  if (logName != nullptr) LogMessage("%s enter", logName);
  libraryState.lastErrorQT = 0;
  const LibraryState& s = libraryState;
  if (!s.qtInitialized) return false;
  switch (needs) {
    case Requires::QuickTime:
      return true;
    case Requires::Options:
      return s.sessionOptions != nullptr;
    case Requires::Session:
      return s.compressionSession != nullptr;
    case Requires::Movie:
      return s.compressionSession != nullptr && s.movie != nullptr;
    case Requires::MediaEdits:
      return s.compressionSession != nullptr && s.movie != nullptr && s.mediaEditsOpen;
  }
  return false;
}
