# The command-line tool: a load written as BMP and PNG, and a failure that
# exits with 1 and one line naming the code and its message.
file(MAKE_DIRECTORY ${OUT})
foreach(args
    "convert;${DATA}/pal8w125.bmp;${OUT}/pal8.bmp;--quiet"
    "convert;${DATA}/gen_rgb24_bird.bmp;${OUT}/bird.png;--memory;--quiet"
    "convert;${DATA}/pal4.bmp;-;--bits;4;--quiet")
  execute_process(COMMAND ${CLI} ${args} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dibload ${args} failed (${status}): ${errors}")
  endif()
endforeach()
foreach(written pal8.bmp bird.png)
  file(SIZE ${OUT}/${written} size)
  if(size LESS 100)
    message(FATAL_ERROR "${written} is only ${size} bytes")
  endif()
endforeach()
# The BMP written holds the same picture: both give the same PNG.
execute_process(COMMAND ${CLI} convert ${DATA}/pal8w125.bmp ${OUT}/original.png --quiet RESULT_VARIABLE first)
execute_process(COMMAND ${CLI} convert ${OUT}/pal8.bmp ${OUT}/again.png --quiet RESULT_VARIABLE second)
if(NOT first EQUAL 0 OR NOT second EQUAL 0)
  message(FATAL_ERROR "the tool cannot read its own BMP")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/original.png ${OUT}/again.png RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the BMP that the tool wrote is not the picture it read")
endif()
execute_process(COMMAND ${CLI} convert ${DATA}/../MANIFEST.tsv - --quiet RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 1 OR NOT errors MATCHES "^dibload: error -90: [^\n]+\n$")
  message(FATAL_ERROR "a failure should exit 1 with one line, got ${status}: ${errors}")
endif()
