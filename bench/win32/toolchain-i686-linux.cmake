# Builds the library for 32-bit x86 Linux on an x86-64 Debian machine, with the multilib
# compilers (gcc -m32) and Debian's i386 packages of libx264 and FFmpeg, so that the Windows
# DLL can be compared with the same code on the same processor width.
#   cmake -DCMAKE_TOOLCHAIN_FILE=bench/win32/toolchain-i686-linux.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# The same baseline as the Windows build: i686 with SSE2, floating point in SSE registers.
set(QUORVEL_I686_FLAGS "-m32 -march=i686 -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${QUORVEL_I686_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${QUORVEL_I686_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
