# kestrel_require_exports(LIBRARY file COMMAND tool args... PATTERN regex
#                         NAMES names...)
# Fails unless the export table that COMMAND prints for LIBRARY names every
# one of NAMES: each must match PATTERN with "<name>" put in its place.
function(kestrel_require_exports)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "LIBRARY;PATTERN" "COMMAND;NAMES")
  execute_process(COMMAND ${arg_COMMAND} OUTPUT_VARIABLE exports
                  ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Cannot list the exports of ${arg_LIBRARY}: not a shared library? ${errors}")
  endif()
  set(missing "")
  foreach(name IN LISTS arg_NAMES)
    string(REPLACE "<name>" "${name}" pattern "${arg_PATTERN}")
    if(NOT exports MATCHES "${pattern}")
      list(APPEND missing ${name})
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "The engine library ${arg_LIBRARY} does not export: ${missing}")
  endif()
endfunction()
