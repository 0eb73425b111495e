# The Windows DLL's own parts: the .def of its architecture, the version
# resource, and the checks of its imports and exports. Included by the
# top-level CMakeLists.txt for the target dibload.

# The one export list is cmake/windows/dibload.def, written for 32-bit x86:
# the stdcall names carry their argument bytes (LoadPngFile@28), which the
# link's --kill-at drops from the exported names. x86-64 has one calling
# convention and no decoration: its .def is the same list without the @N.
set(DIBLOAD_DEF_SOURCE ${PROJECT_SOURCE_DIR}/cmake/windows/dibload.def)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DIBLOAD_DEF_SOURCE})
file(READ ${DIBLOAD_DEF_SOURCE} def_text)
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  string(REGEX REPLACE "([A-Za-z0-9_])@[0-9]+" "\\1" def_text "${def_text}")
endif()
set(DIBLOAD_DEF ${PROJECT_BINARY_DIR}/dibload.def)
file(CONFIGURE OUTPUT ${DIBLOAD_DEF} CONTENT "${def_text}" @ONLY)

# VERSIONINFO: what Explorer's properties and installers read, from
# project(VERSION).
set(DIBLOAD_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(DIBLOAD_ARCHITECTURE "32-bit x86")
else()
  set(DIBLOAD_ARCHITECTURE "64-bit x64")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/version.rc.in ${PROJECT_BINARY_DIR}/generated/version.rc @ONLY)

target_sources(dibload PRIVATE ${PROJECT_SOURCE_DIR}/resources/messages.rc ${PROJECT_BINARY_DIR}/generated/version.rc)
set_target_properties(dibload PROPERTIES PREFIX "" LINK_DEPENDS ${DIBLOAD_DEF})
target_link_options(dibload PRIVATE ${DIBLOAD_DEF} -Wl,--kill-at -static-libgcc -static-libstdc++ -static)
target_link_libraries(dibload PRIVATE ${ZLIB_STATIC} gdi32 user32)
find_program(DIBLOAD_OBJDUMP NAMES ${CMAKE_CXX_COMPILER_TARGET}-objdump ${DIBLOAD_MINGW_HOST}-objdump objdump REQUIRED)
add_custom_command(TARGET dibload POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:dibload> -DOBJDUMP=${DIBLOAD_OBJDUMP}
          -P ${PROJECT_SOURCE_DIR}/cmake/windows/check_imports.cmake
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:dibload> -DOBJDUMP=${DIBLOAD_OBJDUMP} -DDEF=${DIBLOAD_DEF_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/windows/check_exports.cmake)
