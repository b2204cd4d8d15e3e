#include "frame/LibraryState.h"

LibraryState libraryState;
