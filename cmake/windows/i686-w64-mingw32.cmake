# 32-bit Windows (x86): the stdcall entry points are exported undecorated.
set(DIBLOAD_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
