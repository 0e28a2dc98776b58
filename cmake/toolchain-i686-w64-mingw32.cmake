# Cross-builds zemra.exe, a 32-bit x86 Windows console program, with Debian's MinGW-w64
# (the posix thread model, which GoogleTest needs for std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZEMRA_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZEMRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEMRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEMRA_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEMRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SSE2, which every x86 processor of the last twenty years has and Windows 8 and later
# require: the line scan looks at 16 bytes at a time with it, and without it falls back
# to a byte loop that is several times slower.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLL beside it. Large-address
# aware, so that on 64-bit Windows the 32-bit process has 4 GB of address space, not 2.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--large-address-aware")

# ctest starts the .exe files under Wine. The windows-x86 preset names the prefix inside
# its build directory; otherwise the wrapper finds the build directory itself.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
