// Converting a file's sound into a new movie. Not available in this build yet: the call
// converts nothing and reports failure.
#include "quorvel.h"

extern "C" {

QUORVEL_API int QUORVEL_CALL ConvertMP3ToAAC(char* /*sourcePath*/, char* /*destinationPath*/) { return 0; }

}  // extern "C"
