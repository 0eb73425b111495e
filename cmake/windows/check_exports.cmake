# Fails the build unless dibload.dll exports exactly the names of the one
# export list (cmake/windows/dibload.def, without the 32-bit decoration) and
# the C++ interface that dibload.h declares (TMemAccess, the GIF scans).
# Both architectures' DLLs are held to the same list: they export one set.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
# The export table's names: "[Ordinal/Name Pointer] Table" and its lines.
string(FIND "${listing}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
  message(FATAL_ERROR "${DLL} exports nothing")
endif()
string(SUBSTRING "${listing}" ${at} -1 table)
string(REGEX MATCHALL "\n[ \t]+\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(found)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n[ \t]+\\[ *[0-9]+\\] " "" name "${row}")
  string(STRIP "${name}" name)
  if(name MATCHES "^_Z")
    continue()  # the C++ interface: checked by name below
  endif()
  list(APPEND found ${name})
endforeach()
foreach(cxx TMemAccess ScanGifFile ScanGifMemory)
  if(NOT table MATCHES "_Z[A-Z]*[0-9]+${cxx}")
    message(FATAL_ERROR "${DLL} does not export ${cxx}")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../export_list.cmake)
dibload_export_list(${DEF} wanted)
dibload_require_same_exports(found wanted "${DLL}'s exports differ from ${DEF}")
