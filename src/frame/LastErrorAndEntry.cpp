// The last error, and the library's entry point on Windows.
#include "frame/CallFrame.h"
#include "frame/LibraryState.h"
#include "quorvel.h"

extern "C" {

QUORVEL_API int QUORVEL_CALL GetLastErrorQT(void) { return LastErrorForThisThread(); }

QUORVEL_API void QUORVEL_CALL CleatLastErrorQT(void) {
  libraryState.lastErrorQT = 0;
  ForgetBusyRefusal();
}

#if defined(_WIN32)
// Loading starts nothing and unloading releases nothing.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

}  // extern "C"
