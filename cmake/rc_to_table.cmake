# Turns the STRINGTABLE of a .rc file into C++ initialiser lines
#   { id, "text" },
# Only the forms used in resources/messages.rc are understood: one
# `id, "text"` pair per line, ids in decimal, no escapes inside the text.
file(STRINGS "${INPUT}" lines)
set(out "// Generated from messages.rc; do not edit.\n")
set(in_table FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*BEGIN")
    set(in_table TRUE)
  elseif(line MATCHES "^[ \t]*END")
    set(in_table FALSE)
  elseif(in_table AND line MATCHES "^[ \t]*([0-9]+)[ \t]*,[ \t]*\"([^\"]*)\"[ \t]*$")
    string(APPEND out "{${CMAKE_MATCH_1}u, \"${CMAKE_MATCH_2}\"},\n")
  elseif(in_table AND NOT line MATCHES "^[ \t]*(//.*)?$")
    message(FATAL_ERROR "messages.rc: cannot read line: ${line}")
  endif()
endforeach()
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
