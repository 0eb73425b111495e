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
# project(VERSION) (DIBLOAD_VERSION_RC: the same number, as a resource
# writes it).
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
find_program(DIBLOAD_OBJDUMP NAMES ${DIBLOAD_MINGW_HOST}-objdump objdump REQUIRED)
find_program(DIBLOAD_MINGW_DLLTOOL NAMES ${DIBLOAD_MINGW_HOST}-dlltool REQUIRED)
add_custom_command(TARGET dibload POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:dibload> -DOBJDUMP=${DIBLOAD_OBJDUMP}
          -P ${PROJECT_SOURCE_DIR}/cmake/windows/check_imports.cmake
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:dibload> -DOBJDUMP=${DIBLOAD_OBJDUMP} -DDEF=${DIBLOAD_DEF_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/windows/check_exports.cmake
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:dibload> -DOBJDUMP=${DIBLOAD_OBJDUMP} -DDEF=${DIBLOAD_DEF}
          -DDLLTOOL=${DIBLOAD_MINGW_DLLTOOL} -DWORK=${PROJECT_BINARY_DIR} -DOUTPUT=$<TARGET_LINKER_FILE:dibload>
          -P ${PROJECT_SOURCE_DIR}/cmake/windows/mingw_import_library.cmake)

# The import library that MSVC's link (and lld-link) reads, beside mingw's
# libdibload.dll.a: made by llvm-dlltool from the same .def. On x86 the
# stdcall names keep their decoration in the library (_LoadPngFile@28, as a
# caller compiled by MSVC asks for them) and are imported undecorated (-k).
find_program(DIBLOAD_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(dlltool_options -m i386 -k)
else()
  set(dlltool_options -m i386:x86-64)
endif()
set(DIBLOAD_MSVC_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/dibload.lib)
add_custom_command(OUTPUT ${DIBLOAD_MSVC_IMPORT_LIBRARY}
  COMMAND ${DIBLOAD_DLLTOOL} ${dlltool_options} -d ${DIBLOAD_DEF} -l ${DIBLOAD_MSVC_IMPORT_LIBRARY}
  DEPENDS ${DIBLOAD_DEF}
  COMMENT "Making dibload.lib, the import library for MSVC")
add_custom_target(dibload_msvc_import_library ALL DEPENDS ${DIBLOAD_MSVC_IMPORT_LIBRARY})

# The package a Windows developer unpacks (scripts/package-windows.sh makes
# a folder and a zip of it for each architecture): the DLL, both import
# libraries and the .def, the headers (with the header-only loader), the
# licences of what the DLL links in, the examples, and a README for hosts.
set(DIBLOAD_PACKAGE_SOURCE ${PROJECT_SOURCE_DIR}/packaging/windows)
install(TARGETS dibload RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${DIBLOAD_MSVC_IMPORT_LIBRARY} ${DIBLOAD_DEF} DESTINATION lib)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/dibload DESTINATION include)
if(EXISTS ${PROJECT_BINARY_DIR}/generated/include/dibload)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/generated/include/dibload DESTINATION include)
endif()
install(FILES ${DIBLOAD_PACKAGE_SOURCE}/dynamic.h DESTINATION include/dibload)
install(DIRECTORY ${DIBLOAD_WINDOWS_DEPS}/share/licenses/ DESTINATION licenses)
install(DIRECTORY ${DIBLOAD_PACKAGE_SOURCE}/examples/ DESTINATION examples)
install(FILES ${DIBLOAD_PACKAGE_SOURCE}/README.md DESTINATION .)
