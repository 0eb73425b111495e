# Fails the build when dibload.dll imports anything but the system's DLLs:
# libpng, libjpeg, zlib and the compiler's runtime are linked in statically.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${listing}")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" name "${line}")
  string(TOUPPER "${name}" name)
  if(NOT name MATCHES "^(KERNEL32|USER32|GDI32|MSVCRT|ADVAPI32|API-MS-WIN-.*)\\.DLL$")
    message(FATAL_ERROR "dibload.dll imports ${name}, which is no system DLL")
  endif()
endforeach()
