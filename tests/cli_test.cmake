# The command-line tool as people use it: loads written as BMP and PNG, the
# help and the version, usage errors that name themselves (exit 2), failed
# loads that name the file, the code, the message and the reason (exit 1).
file(MAKE_DIRECTORY ${OUT})

function(run expected_status)
  execute_process(COMMAND ${CLI} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  INPUT_FILE ${INPUT})
  if(NOT status EQUAL expected_status)
    message(FATAL_ERROR "dibload ${ARGN}: exit ${status}, wanted ${expected_status}: ${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

function(expect_match text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: got [${text}], wanted ${pattern}")
  endif()
endfunction()

set(INPUT ${DATA}/pal8w125.bmp)  # standard input of every run

# Loads and writes.
run(0 convert ${DATA}/pal8w125.bmp ${OUT}/pal8.bmp --quiet)
run(0 convert ${DATA}/gen_rgb24_bird.bmp ${OUT}/bird.png --memory --quiet)
run(0 convert ${DATA}/pal4.bmp - --bits 4 --quiet)
run(0 convert ${DATA}/gen_rgb24_bird.bmp ${OUT}/bird8.bmp --bits 8 --option 1 --palette ${DATA}/pal4.bmp --quiet)
run(0 convert - ${OUT}/stdin.png --quiet)
foreach(written pal8.bmp bird.png bird8.bmp stdin.png)
  file(SIZE ${OUT}/${written} size)
  if(size LESS 100)
    message(FATAL_ERROR "${written} is only ${size} bytes")
  endif()
endforeach()
# The BMP written holds the same picture: both give the same PNG.
run(0 convert ${DATA}/pal8w125.bmp ${OUT}/original.png --quiet)
run(0 convert ${OUT}/pal8.bmp ${OUT}/again.png --quiet)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/original.png ${OUT}/again.png RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "the BMP that the tool wrote is not the picture it read")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/original.png ${OUT}/stdin.png RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "standard input gave another picture than the file")
endif()

# Help and version on standard output, exit 0; every option in the help.
foreach(args "--help" "-h" "convert;--help" "bench;--help")
  run(0 ${args})
  expect_match("${output}" "^usage: dibload convert" "dibload ${args}")
endforeach()
foreach(option --bits --option --palette --scale --memory --show-errors --quiet --repeat)
  expect_match("${output}" "  ${option} " "the help on ${option}")
endforeach()
run(0 --version)
expect_match("${output}" "^dibload [0-9]+\\.[0-9]+\\.[0-9]+\n$" "--version")

# Usage errors name themselves, exit 2.
# Each case: the arguments, separated by ~, then | and the pattern.
set(usage_errors
  "convert~${DATA}/pal4.bmp~-~--bits~2|^dibload: --bits: 2 is not one of 0, 1, 4, 8, 24\n$"
  "convert~${DATA}/pal4.bmp~-~--bits~65560|^dibload: --bits: 65560 is not one of"
  "bench~${DATA}/pal4.bmp~--repeat~99999999999|^dibload: --repeat: 99999999999 is not a number from 1 to"
  "convert~${DATA}/pal4.bmp~-~--scale~0|^dibload: --scale: 0 is not a number"
  "convert~${DATA}/pal4.bmp~-~--scale~2|^dibload: --scale: applies to JPEG"
  "convert~${DATA}/pal4.bmp~-~--frob|^dibload: --frob: unknown option"
  "convert~${DATA}/pal4.bmp~${OUT}/out.txt|^dibload: [^\n]*out.txt: the output must end in .bmp or .png"
  "frob~x|^dibload: frob: unknown command"
  "convert~${DATA}/pal4.bmp|^dibload: convert: needs INPUT and OUTPUT")
foreach(case IN LISTS usage_errors)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} arguments)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${case}" ${after} -1 pattern)
  string(REPLACE "~" ";" arguments "${arguments}")
  run(2 ${arguments})
  expect_match("${errors}" "${pattern}" "dibload ${arguments}")
endforeach()
if(EXISTS ${OUT}/out.txt)
  message(FATAL_ERROR "a refused output name was written")
endif()

# Failed loads: one line with the file, the code, the message, the reason.
run(1 convert ${DATA}/../MANIFEST.tsv - --quiet)
expect_match("${errors}" "^dibload: [^\n]*MANIFEST.tsv: -90: [^\n]+\n$" "a file that is no BMP")
run(1 convert ${OUT}/no-such.bmp - --quiet)
expect_match("${errors}" "^dibload: [^\n]*no-such.bmp: -85: [^\n]+ \\(No such file or directory\\)\n$" "a missing file")
run(1 convert ${DATA}/pal4.bmp - --palette ${OUT}/no-such.bmp --quiet)
expect_match("${errors}" "^dibload: --palette [^\n]*no-such.bmp: -85: " "a missing palette file")
foreach(memory "" "--memory")
  run(1 convert ${DATA} - ${memory} --quiet)
  expect_match("${errors}" "^dibload: [^\n]*: -85: [^\n]+ \\(Is a directory\\)\n$" "a directory ${memory}")
endforeach()

# bench: every figure a number, the reader's own share among them.
run(0 bench ${DATA}/pal8w125.bmp --repeat 3)
expect_match("${output}" "decode median ms: [0-9]+\\.[0-9]+\n" "bench's decode line")
if(output MATCHES "-1")
  message(FATAL_ERROR "bench printed a -1 figure: ${output}")
endif()

# scan-gif: the ten fields, one a line, the result first.
run(0 scan-gif ${DATA}/../gif/gen_interlaced_im_bird.gif)
expect_match("${output}" "^result: 1\ndescriptor: img\nwidth: [0-9]+\nheight: [0-9]+\nbits per pixel: 8\ncolour table: 1\nbackground index: [0-9]+\ncolours: 256\ninterlace: interlaced rows\ninterlaced: 1\n$" "scan-gif")
run(1 scan-gif ${DATA}/pal4.bmp)
expect_match("${output}" "^result: -1\n" "scan-gif of a BMP")
