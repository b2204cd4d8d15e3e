// The last error, and the library's entry point on Windows.
#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "quorvel.h"

// The exports keep C linkage at global scope; their bodies use the library's names.
using namespace quorvel;

extern "C" {

QUORVEL_API int QUORVEL_CALL GetLastErrorQT(void) { return LastErrorForThisThread(); }

QUORVEL_API void QUORVEL_CALL CleatLastErrorQT(void) {
  libraryState.lastErrorQT = 0;
  ForgetBusyRefusal();
}

#if defined(_WIN32)
// Loading starts nothing. A compression session keeps the DLL loaded while it lives (its
// threads run the library's code), so an unload by FreeLibrary comes here only once no
// session is left: what a recording still held (its movie's file, cut where it is, a pass
// folder, buffers) is released then, without waiting for anything. At the end of the
// process (reserved not null) the other threads are gone already, perhaps inside one of
// the library's locks: nothing is touched, and the files close with the process as they
// are.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr && libraryState.compressionSession == nullptr) {
    libraryState.Reset();
  }
  return TRUE;
}
#endif

}  // extern "C"
