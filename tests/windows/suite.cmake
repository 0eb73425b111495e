# The GoogleTest suites on Windows: built with the cross compiler against the
# library's Windows objects, each program beside dibload.dll (whose module and
# string table the library finds by name, as in the DLL), with the seams of
# platform/win32/testing.cpp, and run under wine: one CTest test a program,
# all sharing the wine prefix (and its kept server) of tests/windows. The
# tests that need a seam only the stand-in has are in linux_only.txt.

# GoogleTest from Debian's sources (libgtest-dev), with its own warnings.
get_directory_property(dibload_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "-w")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${dibload_options}")

# mingw-w64's GCC 12 sees overflows in vector copies that the host's GCC
# does not (the same code, inlined differently for 32 bits): the test code
# only, which the host build and the sanitizers check with these warnings on.
add_compile_options(-Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
# The POSIX calls of the POSIX-only cases, as stubs that fail.
add_compile_options(-include ${CMAKE_CURRENT_LIST_DIR}/posix_shim.h)
include_directories(${CMAKE_CURRENT_LIST_DIR}/posix)

# The seams through the system, for the test programs only.
add_library(dibload_win32_seams STATIC ${PROJECT_SOURCE_DIR}/platform/win32/testing.cpp)
target_include_directories(dibload_win32_seams PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(dibload_win32_seams PUBLIC gdi32 user32)

# The Linux-only list: one "Suite.Test  # why" a line ("x64: Suite.Test" for
# the 64-bit DLL only), as one negative filter.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(this_architecture x64)
else()
  set(this_architecture x86)
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/linux_only.txt linux_only_lines)
set(linux_only)
set(DIBLOAD_LINUX_ONLY_PROGRAMS)  # a whole program: "program: name"
foreach(line IN LISTS linux_only_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line MATCHES "^program: *(.+)$")
    list(APPEND DIBLOAD_LINUX_ONLY_PROGRAMS ${CMAKE_MATCH_1})
  elseif(line MATCHES "^(x86|x64): *(.+)$")
    if(CMAKE_MATCH_1 STREQUAL this_architecture)
      list(APPEND linux_only ${CMAKE_MATCH_2})
    endif()
  elseif(line)
    list(APPEND linux_only ${line})
  endif()
endforeach()
list(JOIN linux_only ":" linux_only)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/linux_only.txt)
set(DIBLOAD_LINUX_ONLY_CASES "${linux_only}")

# What dibload_test() adds on Windows: for a program, and for each of its runs.
function(dibload_wine_target name)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
  # A suite may define libjpeg's memory hooks (jpeg_get_small ...) to send
  # them through the library's heap, which the static libjpeg defines too:
  # the program's own come first and are the ones used, as on Linux, where
  # they take the place of the shared library's.
  target_link_options(${name} PRIVATE -static -Wl,--allow-multiple-definition)
  target_link_libraries(${name} PRIVATE dibload_win32_seams psapi)
  add_dependencies(${name} dibload)
endfunction()
function(dibload_wine_test run)
  set_tests_properties(${run} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300 ENVIRONMENT "${DIBLOAD_WINE_ENVIRONMENT}")
endfunction()
