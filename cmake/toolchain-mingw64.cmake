# Cross build of the Windows x86-64 product (plugin DLL, preview host, tests) with
# MinGW-w64, posix thread model (std::thread, std::mutex, std::condition_variable).
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# Named explicitly: installing the win32 flavour flips the default alternative.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# MinGW-w64's GCC keeps the Windows x64 stack at 16-byte alignment and does not realign it for
# 32- or 64-byte locals, yet spills __m256/__m512 values with aligned moves (vmovaps), which
# fault on a misaligned slot. The AVX2 and AVX-512 kernels therefore get their vector moves
# assembled as unaligned ones (vmovups: as fast on aligned addresses, never faults).
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Fully static: the DLL and the executables import Windows system DLLs only
# (-static-libgcc -static-libstdc++ alone would still import libwinpthread-1.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Release libraries ship stripped (the static runtime brings its own debug sections).
set(CMAKE_MODULE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT "-s")

# Test executables (gtest discovery and CTest) run through Wine, with one prefix
# per build tree.
get_filename_component(_qev_repo "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_qev_repo}/scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")
