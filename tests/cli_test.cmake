# The command-line tool as people use it, one case per behaviour: loads
# written whole or not at all, failures named in words, damaged input told
# apart, standard output, options as they are typed, colours by count, info
# against a full load, batches, overwriting, the one version.
#
# CLI: the tool; CORPUS: tests/data/corpus; OUT: a scratch directory;
# VERSION: the project's version; PC_FILE: the built dibload.pc;
# LIBRARY_FILE: the shared library's file name.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
set(BMP ${CORPUS}/bmp)
set(PHOTO ${CORPUS}/photos/hopper.png)
set(INPUT ${BMP}/pal8w125.bmp)  # standard input, unless a case says otherwise

# run(STATUS args...): runs the tool, standard input from ${INPUT}, and
# wants the exit status; leaves `output` and `errors`.
function(run expected_status)
  execute_process(COMMAND ${CLI} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  INPUT_FILE ${INPUT} WORKING_DIRECTORY ${OUT})
  if(NOT status STREQUAL expected_status)
    message(FATAL_ERROR "dibload ${ARGN}: exit ${status}, wanted ${expected_status}: ${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

# run_to(FILE STATUS args...): the same with standard output into FILE.
function(run_to file expected_status)
  execute_process(COMMAND ${CLI} ${ARGN} RESULT_VARIABLE status OUTPUT_FILE ${file} ERROR_VARIABLE errors
                  INPUT_FILE ${INPUT} WORKING_DIRECTORY ${OUT})
  if(NOT status STREQUAL expected_status)
    message(FATAL_ERROR "dibload ${ARGN} > ${file}: exit ${status}, wanted ${expected_status}: ${errors}")
  endif()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

# shell(STATUS command): a POSIX shell line, for what CMake cannot say (a
# size limit, a byte that no CMake string holds).
function(shell expected_status command)
  execute_process(COMMAND sh -c "${command}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  WORKING_DIRECTORY ${OUT})
  if(NOT status STREQUAL expected_status)
    message(FATAL_ERROR "sh -c '${command}': exit ${status}, wanted ${expected_status}: ${errors}")
  endif()
  set(output "${output}" PARENT_SCOPE)
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

function(expect_match text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: got [${text}], wanted ${pattern}")
  endif()
endfunction()

function(expect_same_file a b what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "${what}: ${a} and ${b} differ")
  endif()
endfunction()

# Nothing but `names` in `dir`: no temporary left behind, no partial file.
function(expect_only dir)
  file(GLOB found RELATIVE ${dir} LIST_DIRECTORIES true ${dir}/* ${dir}/.*)
  list(SORT found)
  set(wanted ${ARGN})
  list(SORT wanted)
  if(NOT "${found}" STREQUAL "${wanted}")
    message(FATAL_ERROR "${dir} holds [${found}], wanted [${wanted}]")
  endif()
endfunction()

# The facts of one image file as `info --json` gives them: sets
# <prefix>_<field> for width, height, bits, colors, or <prefix>_error.
function(facts_of json index prefix)
  string(JSON entry GET "${json}" ${index})
  string(JSON file GET "${entry}" file)
  set(${prefix}_file "${file}" PARENT_SCOPE)
  string(JSON error ERROR_VARIABLE missing GET "${entry}" error)
  if(NOT missing)
    set(${prefix}_error "${error}" PARENT_SCOPE)
    return()
  endif()
  set(${prefix}_error "" PARENT_SCOPE)
  foreach(field width height bits colors)
    string(JSON value GET "${entry}" ${field})
    set(${prefix}_${field} ${value} PARENT_SCOPE)
  endforeach()
endfunction()

# ---- Loads and writes --------------------------------------------------
run(0 convert ${BMP}/pal8w125.bmp pal8.bmp --quiet)
run(0 convert ${BMP}/gen_rgb24_bird.bmp bird.png --memory --quiet)
run(0 convert ${BMP}/gen_rgb24_bird.bmp bird8.bmp --bits 8 --option 1 --palette ${BMP}/pal4.bmp --quiet)
run(0 convert - stdin.png --quiet)
foreach(written pal8.bmp bird.png bird8.bmp stdin.png)
  file(SIZE ${OUT}/${written} size)
  if(size LESS 100)
    message(FATAL_ERROR "${written} is only ${size} bytes")
  endif()
endforeach()
# The BMP written holds the same picture: both give the same PNG.
run(0 convert ${BMP}/pal8w125.bmp original.png --quiet)
run(0 convert pal8.bmp again.png --quiet)
expect_same_file(${OUT}/original.png ${OUT}/again.png "the BMP that the tool wrote is not the picture it read")
expect_same_file(${OUT}/original.png ${OUT}/stdin.png "standard input gave another picture than the file")

# ---- OUTPUT - writes to standard output, byte for byte the file --------
run(0 convert ${PHOTO} photo.bmp)
run_to(${OUT}/photo-stdout.bmp 0 convert ${PHOTO} -)
expect_same_file(${OUT}/photo.bmp ${OUT}/photo-stdout.bmp "convert IN - (a BMP)")
run(0 convert ${PHOTO} photo.png)
run_to(${OUT}/photo-stdout.png 0 convert ${PHOTO} - --format png)
expect_same_file(${OUT}/photo.png ${OUT}/photo-stdout.png "convert IN - --format png")
# --format overrides the extension.
run(0 convert ${PHOTO} png-named.bmp -f png)
expect_same_file(${OUT}/photo.png ${OUT}/png-named.bmp "--format png over .bmp")

# ---- Options as people type them ---------------------------------------
foreach(spelling "--bits=8" "--bits;8" "-b8" "-b;8")
  string(REPLACE ";" "_" name "${spelling}")
  run(0 convert ${PHOTO} bits${name}.bmp ${spelling} -q)
  expect_same_file(${OUT}/bits--bits=8.bmp ${OUT}/bits${name}.bmp "${spelling} as --bits=8")
endforeach()
# -- ends the options: a file whose name starts with a dash.
file(COPY_FILE ${BMP}/pal4.bmp ${OUT}/-dash.bmp)
run(0 convert -q -- -dash.bmp dash.png)
if(NOT EXISTS ${OUT}/dash.png)
  message(FATAL_ERROR "-- did not end the options")
endif()

# ---- Colours by count, and by name --------------------------------------
# Each case: the options (separated by ~), the depth and colours written.
set(colour_cases
  "--colors~2|1|2" "--colors~16|4|16" "--colors~100|8|100" "--colors~256|8|256" "-c~5~--dither|4|5"
  "--mono|1|2" "--vga|4|16")
foreach(case IN LISTS colour_cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 options)
  list(GET fields 1 bits)
  list(GET fields 2 colors)
  string(REPLACE "~" ";" options "${options}")
  string(MAKE_C_IDENTIFIER "${case}" name)
  foreach(source ${PHOTO} ${BMP}/gen_pal8_bird.bmp)
    run(0 convert ${source} colors_${name}.bmp ${options} -q)
    run(0 info --json colors_${name}.bmp)
    facts_of("${output}" 0 written)
    if(NOT written_bits EQUAL bits OR NOT written_colors EQUAL colors)
      message(FATAL_ERROR "${source} ${options}: ${written_bits} bits, ${written_colors} colours; wanted ${bits}, ${colors}")
    endif()
  endforeach()
endforeach()
# Beside --palette, --colors takes that palette's first N entries.
run(0 convert ${PHOTO} colors_palette.bmp --colors 10 --palette ${BMP}/gen_pal8_bird.bmp -q)
run(0 info --json colors_palette.bmp)
facts_of("${output}" 0 written)
if(NOT written_colors EQUAL 10)
  message(FATAL_ERROR "--colors 10 --palette: ${written_colors} colours")
endif()
# --bits 1 keeps a two-coloured 1-bit image's own colours (not black and
# white), as the help says.
run(0 convert ${BMP}/pal1bg.bmp own.png -q)
run(0 convert ${BMP}/pal1bg.bmp own-1bit.png --bits 1 -q)
expect_same_file(${OUT}/own.png ${OUT}/own-1bit.png "--bits 1 on a 1-bit image")

# ---- A failing write exits 1, names the file and the reason, leaves nothing
file(MAKE_DIRECTORY ${OUT}/full)
file(CREATE_LINK /dev/full ${OUT}/full/out.bmp SYMBOLIC)
run(1 convert ${PHOTO} full/out.bmp)
expect_match("${errors}" "^dibload: full/out.bmp: cannot be written: No space left on device\n$" "a full disk")
expect_only(${OUT}/full out.bmp)
run_to(/dev/full 1 convert ${PHOTO} -)
expect_match("${errors}" "^dibload: standard output: cannot be written: No space left on device\n$" "stdout full")
# A write cut short by the file size limit: the file that stood is kept.
file(MAKE_DIRECTORY ${OUT}/short)
file(WRITE ${OUT}/short/out.bmp "the old file\n")
shell(1 "ulimit -f 8 && exec '${CLI}' convert '${PHOTO}' short/out.bmp")
expect_match("${errors}" "^dibload: short/out.bmp: cannot be written: File too large\n$" "a short write")
file(READ ${OUT}/short/out.bmp kept)
if(NOT kept STREQUAL "the old file\n")
  message(FATAL_ERROR "a failed write replaced the file that stood")
endif()
expect_only(${OUT}/short out.bmp)
# A signal while the output is being made (here: the tool waits on its
# standard input) removes the temporary before the tool ends.
file(MAKE_DIRECTORY ${OUT}/signal)
shell(0 "mkfifo signal.fifo && { '${CLI}' convert - signal/out.bmp < signal.fifo & pid=$!; exec 3> signal.fifo; \
  i=0; while [ -z \"$(ls -A signal)\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; \
  ls -A signal > signal.seen; kill -TERM $pid; wait $pid; echo $? > signal.status; exec 3>&-; }")
file(READ ${OUT}/signal.seen seen)
file(READ ${OUT}/signal.status status)
expect_match("${seen}" "^\\.out\\.bmp\\.[A-Za-z0-9]+\n$" "the temporary, while the tool waits")
expect_match("${status}" "^143\n$" "the tool ended by its signal")
expect_only(${OUT}/signal)

# Directories that cannot take the file, found before anything is decoded:
# the input (no image at all) is never reached. A path through a regular
# file and a missing directory fail for root too.
file(WRITE ${OUT}/plain "a file, not a directory\n")
# Each case: the output, its directory, the system's reason.
set(unwritable "plain/out.bmp|plain|Not a directory" "missing/out.bmp|missing|No such file or directory")
if(EXISTS /sys/kernel)
  execute_process(COMMAND sh -c "touch /sys/dibload-probe.bmp" RESULT_VARIABLE sys_writable ERROR_QUIET)
  if(NOT sys_writable EQUAL 0)
    list(APPEND unwritable "/sys/out.bmp|/sys|[A-Z][^\n]+")
  endif()
endif()
file(MAKE_DIRECTORY ${OUT}/locked)
file(CHMOD ${OUT}/locked DIRECTORY_PERMISSIONS OWNER_READ OWNER_EXECUTE)
execute_process(COMMAND sh -c "touch locked/probe" WORKING_DIRECTORY ${OUT} RESULT_VARIABLE locked_writable ERROR_QUIET)
if(NOT locked_writable EQUAL 0)  # not root: a directory without write permission
  list(APPEND unwritable "locked/out.bmp|locked|Permission denied")
endif()
foreach(case IN LISTS unwritable)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 target)
  list(GET fields 1 dir)
  list(GET fields 2 reason)
  run(1 convert ${CORPUS}/MANIFEST.tsv ${target})
  expect_match("${errors}" "^dibload: ${target}: cannot be written: ${reason}\n$" "an unwritable ${target}")
  run(1 convert ${CORPUS}/MANIFEST.tsv ${CORPUS}/README.md -o ${dir})
  expect_match("${errors}" "^dibload: ${dir}: files cannot be written there: ${reason}\n$" "-o ${dir}")
endforeach()
file(CHMOD ${OUT}/locked DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# ---- Every failure named in words ----------------------------------------
file(WRITE ${OUT}/empty.png "")
file(WRITE ${OUT}/text.png "this is text, not an image\n")
shell(0 "{ printf '\\211PNX'; tail -c +5 '${PHOTO}'; } > signature.png")
shell(0 "printf '\\377\\330\\377\\331' > no-image.jpg")
set(named_failures
  "${CORPUS}/jpeg/monkey12.jpg|15: Unsupported JPEG data precision"
  "no-image.jpg|[0-9]+: JPEG datastream contains no image"
  "empty.png|-140: The data is not an image of a format that can be loaded"
  "text.png|-140: The data is not an image of a format that can be loaded"
  "signature.png|-140: The data is not an image of a format that can be loaded"
  "${BMP}/badbitcount.bmp|-90: The data is not a BMP image"
  "${CORPUS}/png/broken.png|-122: The PNG image is damaged"
  "missing.bmp|-85: [^\n]+ \\(No such file or directory\\)"
  "${BMP}|-85: [^\n]+ \\(Is a directory\\)")
foreach(case IN LISTS named_failures)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 input)
  list(GET fields 1 pattern)
  foreach(memory "" "--memory")
    run(1 convert ${input} named.bmp ${memory})
    expect_match("${errors}" "^dibload: [^\n]*: ${pattern}[^\n]*\n$" "${input} ${memory}")
    if(errors MATCHES "no message for this code")
      message(FATAL_ERROR "${input}: a code without words: ${errors}")
    endif()
  endforeach()
endforeach()
if(EXISTS ${OUT}/named.bmp)
  message(FATAL_ERROR "a failed load left an output")
endif()
run(1 convert ${BMP}/pal4.bmp named.bmp --palette missing.bmp)
expect_match("${errors}" "^dibload: --palette missing.bmp: -85: " "a missing palette file")

# ---- A load cut short: written, a warning, and its own status (3) ----------
foreach(damaged ${CORPUS}/jpeg/gen_trunc40_bird.jpg ${CORPUS}/gif/gen_truncated_bird.gif)
  foreach(memory "" "--memory")
    file(REMOVE ${OUT}/damaged.png)
    run(3 convert ${damaged} damaged.png ${memory})
    expect_match("${errors}" "^dibload: warning: [^\n]+: the image is damaged \\(its data ends early or is corrupt\\)" "${damaged}")
    file(SIZE ${OUT}/damaged.png size)
    if(size LESS 100)
      message(FATAL_ERROR "${damaged}: the picture read was not written")
    endif()
  endforeach()
endforeach()
set(INPUT ${CORPUS}/jpeg/gen_trunc40_bird.jpg)
run(3 convert - damaged.png)
# A named pipe as INPUT is read once, whole, and still told damaged.
shell(3 "mkfifo damaged.fifo && { cat '${CORPUS}/gif/gen_truncated_bird.gif' > damaged.fifo & \
  exec '${CLI}' convert damaged.fifo damaged.png; }")
expect_match("${errors}" "^dibload: warning: damaged.fifo: the image is damaged" "a damaged GIF through a pipe")
set(INPUT ${BMP}/pal8w125.bmp)
# Whole files get no warning.
foreach(whole ${CORPUS}/jpeg/gen_baseline_bird.jpg ${CORPUS}/gif/gen_gct256_bird.gif ${PHOTO})
  run(0 convert ${whole} whole.png)
  if(NOT errors STREQUAL "")
    message(FATAL_ERROR "${whole}: ${errors}")
  endif()
endforeach()

# ---- info on every corpus file agrees with a full load -----------------
# One info and one batch convert for each folder; a load that succeeds must
# have facts, and they must be those of the picture written.
foreach(folder bmp gif jpeg png photos)
  file(GLOB images LIST_DIRECTORIES false ${CORPUS}/${folder}/*.*)
  execute_process(COMMAND ${CLI} info --json ${images} OUTPUT_VARIABLE facts ERROR_QUIET)
  file(MAKE_DIRECTORY ${OUT}/info-${folder})
  execute_process(COMMAND ${CLI} convert ${images} -o ${OUT}/info-${folder} -j 4 -q ERROR_QUIET)
  file(GLOB written ${OUT}/info-${folder}/*.bmp)
  execute_process(COMMAND ${CLI} info --json ${written} OUTPUT_VARIABLE written_facts)
  string(JSON count LENGTH "${facts}")
  list(LENGTH images wanted)
  if(NOT count EQUAL wanted)
    message(FATAL_ERROR "info on ${folder}: ${count} entries for ${wanted} files")
  endif()
  string(JSON written_count LENGTH "${written_facts}")
  set(compared 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    facts_of("${facts}" ${i} in)
    get_filename_component(stem "${in_file}" NAME_WLE)
    set(out_file ${OUT}/info-${folder}/${stem}.bmp)
    if(NOT EXISTS ${out_file})
      continue()  # the load failed; facts from the headers may still be had
    endif()
    if(NOT in_error STREQUAL "")
      message(FATAL_ERROR "info refuses ${in_file}, which loads: ${in_error}")
    endif()
    list(FIND written ${out_file} j)
    facts_of("${written_facts}" ${j} out)
    # The file is written at the depth its palette needs.
    if(in_bits EQUAL 24)
      set(depth 24)
      set(colours 0)
    else()
      set(colours ${in_colors})
      if(in_colors LESS_EQUAL 2)
        set(depth 1)
      elseif(in_colors LESS_EQUAL 16)
        set(depth 4)
      else()
        set(depth 8)
      endif()
    endif()
    if(NOT "${out_width}x${out_height} ${out_bits} ${out_colors}" STREQUAL "${in_width}x${in_height} ${depth} ${colours}")
      message(FATAL_ERROR "${in_file}: info says ${in_width}x${in_height}, ${in_bits} bits, ${in_colors} colours; "
                          "the load gave ${out_width}x${out_height}, ${out_bits} bits, ${out_colors} colours")
    endif()
    math(EXPR compared "${compared} + 1")
  endforeach()
  if(compared LESS 5)
    message(FATAL_ERROR "info on ${folder}: only ${compared} files compared")
  endif()
endforeach()
run(0 info ${PHOTO} ${CORPUS}/jpeg/gen_progressive_bird.jpg ${CORPUS}/gif/gen_interlaced_im_bird.gif)
expect_match("${output}" "^[^\n]*hopper.png: PNG 128x128 24-bit true colour\n[^\n]*gen_progressive_bird.jpg: JPEG 192x144 24-bit true colour progressive YCbCr\n[^\n]*gen_interlaced_im_bird.gif: GIF [0-9]+x[0-9]+ 8-bit 256 colours interlaced 1 image\n$" "info's lines")
run(1 info text.png ${PHOTO})
expect_match("${errors}" "^dibload: text.png: -140: " "info on text")
expect_match("${output}" "^[^\n]*hopper.png: PNG " "info goes on after a failure")

# ---- Many files at once -------------------------------------------------
file(GLOB pngs ${CORPUS}/photos/*.png)
list(LENGTH pngs png_count)
file(MAKE_DIRECTORY ${OUT}/batch)
run(1 convert ${pngs} text.png -o batch -j 4 --format png)
expect_match("${errors}" "dibload: text.png: -140: [^\n]+\n" "the batch names its failure")
expect_match("${errors}" "dibload: ${png_count} converted, 0 warned, 1 failed\n$" "the batch summary")
foreach(png ${pngs})
  get_filename_component(name ${png} NAME)
  if(NOT EXISTS ${OUT}/batch/${name})
    message(FATAL_ERROR "the batch did not write ${name}")
  endif()
  list(APPEND batch_files ${name})
endforeach()
expect_only(${OUT}/batch ${batch_files})
run(3 convert ${PHOTO} ${CORPUS}/gif/gen_truncated_bird.gif --out-dir batch -j 2)
expect_match("${errors}" "dibload: 1 converted, 1 warned, 0 failed\n$" "a batch with a damaged file")
run(0 convert ${pngs} -o batch)
expect_match("${errors}" "^dibload: ${png_count} converted, 0 warned, 0 failed\n$" "a batch with a load for each core")

# ---- Overwriting: replaced whole, or refused with --no-clobber -----------
file(WRITE ${OUT}/exists.bmp "the old file\n")
run(1 convert ${PHOTO} exists.bmp --no-clobber)
expect_match("${errors}" "^dibload: exists.bmp: exists, not replaced \\(--no-clobber\\)\n$" "--no-clobber")
file(READ ${OUT}/exists.bmp kept)
if(NOT kept STREQUAL "the old file\n")
  message(FATAL_ERROR "--no-clobber replaced the file")
endif()
file(CHMOD ${OUT}/exists.bmp PERMISSIONS OWNER_READ OWNER_WRITE)
run(0 convert ${PHOTO} exists.bmp)
expect_same_file(${OUT}/photo.bmp ${OUT}/exists.bmp "an existing output replaced")
# The file replaced keeps its mode; through a symbolic link, the link stays
# and the file it leads to is replaced.
shell(0 "stat -c %a exists.bmp")
expect_match("${output}" "^600\n$" "the mode of a replaced file")
file(CREATE_LINK exists.bmp ${OUT}/link.bmp SYMBOLIC)
run(0 convert ${BMP}/pal8w125.bmp link.bmp)
expect_same_file(${OUT}/pal8.bmp ${OUT}/exists.bmp "an output through a link")
if(NOT IS_SYMLINK ${OUT}/link.bmp)
  message(FATAL_ERROR "the link was replaced, not the file it leads to")
endif()
run(1 convert ${PHOTO} -o batch -n)
expect_match("${errors}" "exists, not replaced[^\n]*\ndibload: 0 converted, 0 warned, 1 failed\n$" "-n in a batch")

# ---- One version ----------------------------------------------------------
run(0 --version)
expect_match("${output}" "^dibload ${VERSION}\n$" "--version")
file(STRINGS ${PC_FILE} pc_version REGEX "^Version: ")
if(NOT pc_version STREQUAL "Version: ${VERSION}")
  message(FATAL_ERROR "dibload.pc says ${pc_version}, the tool ${VERSION}")
endif()
if(NOT LIBRARY_FILE MATCHES "\\.${VERSION}$")
  message(FATAL_ERROR "the library is ${LIBRARY_FILE}, the tool's version ${VERSION}")
endif()

# ---- Help: every option of every command, and the exit statuses ----------
set(options_of_convert --bits --colors --mono --vga --dither --no-dither --option --palette --format --out-dir --jobs
    --no-clobber --memory --scale --show-errors --quiet)
set(options_of_info --json)
set(options_of_bench --bits --memory --scale --repeat)
set(options_of_scan-gif)
foreach(command convert info bench scan-gif)
  run(0 ${command} --help)
  expect_match("${output}" "^usage: dibload ${command} " "dibload ${command} --help")
  expect_match("${output}" "\n  3  written, but the input was damaged" "the exit statuses in ${command} --help")
  set(command_help "${output}")
  run(0 --help)
  foreach(option ${options_of_${command}})
    expect_match("${command_help}" "  (-[a-z], )?${option}[ =]" "${command} --help on ${option}")
    expect_match("${output}" "  (-[a-z], )?${option}[ =]" "--help on ${option}")
  endforeach()
endforeach()
expect_match("${output}" "what --bits 1|--bits 1 gives an image that is already two-coloured" "--help on --bits 1")
expect_match("${output}" "With --palette,\n +--bits 0 gives" "--help on --bits 0 with --palette")

# ---- Usage errors name themselves, exit 2 ----------------------------------
# Each case: the arguments, separated by ~, then | and the pattern.
set(usage_errors
  "convert~${BMP}/pal4.bmp~x.bmp~--bits~2|^dibload: --bits: 2 is not one of 0, 1, 4, 8, 24\n$"
  "convert~${BMP}/pal4.bmp~x.bmp~--bits=65560|^dibload: --bits: 65560 is not one of"
  "convert~${BMP}/pal4.bmp~x.bmp~-b|^dibload: -b: needs a value\n$"
  "convert~${BMP}/pal4.bmp~x.bmp~--colors~1|^dibload: --colors: 1 is not a number from 2 to 256\n$"
  "convert~${BMP}/pal4.bmp~x.bmp~--colors~8~--bits~4|^dibload: --bits: --colors already chose the depth"
  "convert~${BMP}/pal4.bmp~x.bmp~--mono~--vga|^dibload: --vga: --mono already chose the depth"
  "convert~${BMP}/pal4.bmp~x.bmp~--format~gif|^dibload: --format: gif is not one of bmp, png\n$"
  "convert~${BMP}/pal4.bmp~x.bmp~--quiet=1|^dibload: --quiet: takes no value\n$"
  "bench~${BMP}/pal4.bmp~--repeat~99999999999|^dibload: --repeat: 99999999999 is not a number from 1 to"
  "convert~${BMP}/pal4.bmp~x.bmp~--scale~0|^dibload: --scale: 0 is not a number"
  "convert~${BMP}/pal4.bmp~x.bmp~--scale~2|^dibload: --scale: applies to JPEG"
  "convert~${BMP}/pal4.bmp~x.bmp~--frob|^dibload: --frob: unknown option"
  "convert~${BMP}/pal4.bmp~x.bmp~--json|^dibload: --json: not an option of convert\n$"
  "convert~${BMP}/pal4.bmp~out.txt|^dibload: out.txt: the output must end in .bmp or .png"
  "convert~${BMP}/pal4.bmp~x.bmp~y.bmp|^dibload: convert: y.bmp: an extra argument"
  "scan-gif~a.gif~b.gif|^dibload: scan-gif: b.gif: an extra argument"
  "bench~a.bmp~b.bmp|^dibload: bench: b.bmp: an extra argument"
  "convert~${BMP}/pal4.bmp~x.bmp~-j~2|^dibload: --jobs: applies to a batch"
  "convert~-~-o~batch|^dibload: convert: standard input \\(-\\) has no name"
  "convert~${BMP}/pal4.bmp~${CORPUS}/gif/pal4.bmp~-o~batch|^dibload: convert: [^\n]+ and [^\n]+ would both be written to"
  "frob~x|^dibload: frob: unknown command"
  "info|^dibload: info: needs FILE"
  "convert~${BMP}/pal4.bmp|^dibload: convert: needs INPUT and OUTPUT")
foreach(case IN LISTS usage_errors)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} arguments)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${case}" ${after} -1 pattern)
  string(REPLACE "~" ";" arguments "${arguments}")
  run(2 ${arguments})
  expect_match("${errors}" "${pattern}" "dibload ${arguments}")
endforeach()
foreach(refused out.txt x.bmp y.bmp)
  if(EXISTS ${OUT}/${refused})
    message(FATAL_ERROR "a refused command line wrote ${refused}")
  endif()
endforeach()

# ---- bench: every figure a number, the reader's share and the ratio -------
run(0 bench ${BMP}/pal8w125.bmp --repeat 3)
expect_match("${output}" "decode median ms: [0-9]+\\.[0-9]+\n" "bench's decode line")
expect_match("${output}" "load/decode ratio \\(median\\): [0-9]+\\.[0-9]+\n" "bench's ratio")
if(output MATCHES "-1")
  message(FATAL_ERROR "bench printed a -1 figure: ${output}")
endif()

# ---- scan-gif: the ten fields; standard input; a non-GIF said so ----------
set(gif ${CORPUS}/gif/gen_interlaced_im_bird.gif)
set(fields "^result: 1\ndescriptor: img\nwidth: [0-9]+\nheight: [0-9]+\nbits per pixel: 8\ncolour table: 1\nbackground index: [0-9]+\ncolours: 256\ninterlace: interlaced rows\ninterlaced: 1\n$")
run(0 scan-gif ${gif})
expect_match("${output}" "${fields}" "scan-gif")
set(INPUT ${gif})
run(0 scan-gif -)
expect_match("${output}" "${fields}" "scan-gif -")
set(INPUT ${BMP}/pal8w125.bmp)
run(1 scan-gif ${BMP}/pal4.bmp)
expect_match("${output}" "^result: -1\n" "scan-gif of a BMP")
expect_match("${errors}" "^dibload: [^\n]*pal4.bmp: not a GIF image\n$" "scan-gif says a BMP is no GIF")
run(1 scan-gif -)
expect_match("${errors}" "^dibload: standard input: not a GIF image\n$" "scan-gif - of a BMP")
