# Installs the build into a fresh prefix, then builds a host's program
# against it both ways (the CMake package and pkg-config) and runs it, and
# runs the installed tool from the prefix.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(installed include/dibload/dibload.h include/dibload/platform.h include/dibload/version.h bin/dibload
        ${LIBDIR}/cmake/dibload/dibloadConfig.cmake ${LIBDIR}/pkgconfig/dibload.pc)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

function(expect_picture program)
  execute_process(COMMAND ${program} ${IMAGE} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT status EQUAL 0 OR NOT output MATCHES "^125 x 62, with a palette")
    message(FATAL_ERROR "${program}: exit ${status}: ${output}${errors}")
  endif()
endfunction()

# The CMake package.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/install_consumer -B ${WORK}/cmake
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "find_package(dibload CONFIG) failed: ${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/cmake RESULT_VARIABLE status OUTPUT_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the consumer does not build with dibload::dibload: ${output}")
endif()
expect_picture(${WORK}/cmake/consumer)

# pkg-config.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs dibload OUTPUT_VARIABLE flags RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find dibload")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${C_COMPILER} ${SOURCE}/tests/c_api_example.c ${flags} -o ${WORK}/pc-consumer
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the consumer does not build with pkg-config's flags: ${errors}")
endif()
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
expect_picture(${WORK}/pc-consumer)
unset(ENV{LD_LIBRARY_PATH})

# The tool runs from the prefix.
execute_process(COMMAND ${prefix}/bin/dibload convert ${IMAGE} ${WORK}/out.png --quiet RESULT_VARIABLE status
                ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT EXISTS ${WORK}/out.png)
  message(FATAL_ERROR "the installed tool does not run: ${errors}")
endif()
