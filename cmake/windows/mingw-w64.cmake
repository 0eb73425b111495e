# Cross-compiling for Windows with mingw-w64 (Debian's posix-thread variant,
# which GoogleTest and std::thread need); tests run through wine. Included by
# the toolchain file of each architecture after it sets DIBLOAD_MINGW_ARCH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${DIBLOAD_MINGW_ARCH})
set(DIBLOAD_MINGW_HOST ${DIBLOAD_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${DIBLOAD_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DIBLOAD_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${DIBLOAD_MINGW_HOST}-windres)
set(CMAKE_FIND_ROOT_PATH ${DIBLOAD_WINDOWS_DEPS} /usr/${DIBLOAD_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
