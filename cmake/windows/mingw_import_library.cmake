# Remakes libdibload.dll.a, mingw-w64's import library, with GNU dlltool:
# the one that the link writes under --kill-at names the stdcall calls
# without their decoration (_LoadPngFile), which a 32-bit caller compiled
# against dibload.h cannot find (it asks for _LoadPngFile@28). From the .def
# (decorated in the library, imported undecorated: -k) and the C++ names
# that the DLL exports by their declarations (TMemAccess, the GIF scans).
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
string(REGEX MATCHALL "\n[ \t]+\\[ *[0-9]+\\] _Z[^\n]+" rows "${listing}")
file(READ ${DEF} def_text)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n[ \t]+\\[ *[0-9]+\\] " "" name "${row}")
  string(STRIP "${name}" name)
  string(APPEND def_text "  ${name}\n")
endforeach()
file(WRITE ${WORK}/dibload-import.def "${def_text}")
execute_process(COMMAND ${DLLTOOL} -k -d ${WORK}/dibload-import.def -D dibload.dll -l ${OUTPUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dlltool failed making ${OUTPUT}")
endif()
