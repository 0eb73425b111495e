# What the shared library exports: the public functions of dibload.h (the
# one export list, which the Windows DLL is held to as well), the stand-in's
# Windows calls under the library's own prefix, and TMemAccess; nothing else
# (no bare GlobalAlloc that could meet another library's).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/export_list.cmake)
dibload_export_list(${CMAKE_CURRENT_LIST_DIR}/../cmake/windows/dibload.def expected)
list(APPEND expected
  dibload_GlobalAlloc dibload_GlobalLock dibload_GlobalUnlock dibload_GlobalFree dibload_GlobalHandle
  dibload_GlobalSize dibload_IsBadReadPtr
  dibload_GetDC dibload_ReleaseDC dibload_GetStockObject dibload_CreatePalette dibload_SelectPalette
  dibload_RealizePalette dibload_GetPaletteEntries dibload_GetObjectA dibload_CreateDIBitmap dibload_GetDIBits
  dibload_DeleteObject dibload_GetModuleHandleA dibload_LoadStringA dibload_MessageBoxA)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] ([^@ ]+)")
    set(name ${CMAKE_MATCH_1})
    if(name MATCHES "^_ZNK?10TMemAccess")
      continue()  # the class's members
    endif()
    if(name MATCHES "^_Z11ScanGifFile" OR name MATCHES "^_Z13ScanGifMemory")
      continue()  # the scans take C++ objects
    endif()
    list(APPEND found ${name})
  endif()
endforeach()
dibload_require_same_exports(found expected "exported symbols differ")
