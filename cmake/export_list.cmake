# The names of the one export list (cmake/windows/dibload.def): every first
# word after EXPORTS, without comments. Read by the DLL's check of its
# exports and by the shared library's test of its symbols.
function(dibload_export_list def out)
  file(STRINGS ${def} lines)
  set(names)
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ";.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "EXPORTS")
      set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Fails the script unless the lists named `have_list` and `want_list` hold
# the same names, naming what is extra and what is missing; `what` says whose
# they are.
function(dibload_require_same_exports have_list want_list what)
  set(have ${${have_list}})
  set(want ${${want_list}})
  list(SORT have)
  list(REMOVE_DUPLICATES have)
  list(SORT want)
  if(NOT have STREQUAL want)
    set(extra ${have})
    list(REMOVE_ITEM extra ${want})
    set(missing ${want})
    list(REMOVE_ITEM missing ${have})
    message(FATAL_ERROR "${what}\n  not in the list: ${extra}\n  missing: ${missing}")
  endif()
endfunction()
