# What the shared library exports: the public functions of dibload.h, the
# stand-in's Windows calls under the library's own prefix, and TMemAccess;
# nothing else (no bare GlobalAlloc that could meet another library's).
set(expected
  LoadBmpFile LoadBmpMemory LoadPngFile LoadPngMemory LoadJpegFile LoadJpegMemory LoadGifFile LoadGifMemory
  DibColorCount DibPixels DuplicateBlock
  Dib1To4 Dib4To8 Dib8To24 Dib1To8 Dib1To24 Dib4To24
  DitherTo1Bit Dib24To1 Dib8To1 Dib4To1 CopyDibRect ConvertDib
  DetectImageFormat LoadImageFile LoadImageMemory LoadImageDibFile LoadImageDibMemory
  LoadImageFileEx LoadImageMemoryEx LoadImageDibFileEx LoadImageDibMemoryEx
  ReadImageFactsFile ReadImageFactsMemory ScanGifNamedFile ScanGifBuffer
  GetResultText DibloadVersion DibloadVersionText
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
list(SORT found)
list(REMOVE_DUPLICATES found)
set(wanted ${expected})
list(SORT wanted)
if(NOT found STREQUAL wanted)
  set(extra ${found})
  list(REMOVE_ITEM extra ${wanted})
  set(missing ${wanted})
  list(REMOVE_ITEM missing ${found})
  message(FATAL_ERROR "exported symbols differ\n  not wanted: ${extra}\n  missing: ${missing}")
endif()
