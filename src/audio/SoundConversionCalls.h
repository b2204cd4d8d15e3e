// The Movie Toolbox, File Manager, import and Sound Manager calls the sound conversion makes.
#pragma once

#include "platform/MovieFiles.h"
#include "platform/Sound.h"
