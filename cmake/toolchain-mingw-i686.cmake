# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (the -posix compilers, whose C++
# runtime has std::thread), and runs what it builds (tests, generators) under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake -DQUORVEL_WIN32_PREFIX=DIR ...
# DIR holds the static libx264 and FFmpeg built by scripts/build-win32-deps.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QUORVEL_MINGW_HOST i686-w64-mingw32)

set(CMAKE_C_COMPILER ${QUORVEL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEL_MINGW_HOST}-windres)
set(CMAKE_AR ${QUORVEL_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORVEL_MINGW_HOST}-ranlib CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${QUORVEL_MINGW_HOST}-dlltool CACHE FILEPATH "")

# Windows 7 on a processor with SSE2 is the oldest system the library states (x264 is built
# for SSE2 too); floating point in SSE registers, as on x86-64, so that tables computed in
# double precision round the same way on both. Large files everywhere, and the C99 printf.
set(QUORVEL_MINGW_FLAGS "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -D_FILE_OFFSET_BITS=64 -D__USE_MINGW_ANSI_STDIO=1")
string(APPEND QUORVEL_MINGW_FLAGS " -march=i686 -msse2 -mfpmath=sse")
set(CMAKE_C_FLAGS_INIT "${QUORVEL_MINGW_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QUORVEL_MINGW_FLAGS}")
# The compiler's runtimes go into each program and the DLL: nothing but system DLLs to ship.
set(QUORVEL_MINGW_STATIC "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QUORVEL_MINGW_STATIC}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QUORVEL_MINGW_STATIC}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QUORVEL_MINGW_STATIC}")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The mingw sysroot, and the dependency prefix, for headers, libraries and pkg-config files.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_MINGW_HOST} ${QUORVEL_WIN32_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(QUORVEL_WIN32_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${QUORVEL_WIN32_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
