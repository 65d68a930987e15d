# kestrel_file_version(VERSION PREFIX) sets PREFIX to the four-number form
# of VERSION that the executable's version record holds ("1.2.3" gives
# "1.2.3.0"), and PREFIX_MAJOR, _MINOR, _PATCH, _TWEAK to its numbers.
# Missing numbers are 0, so a version of one to four numbers fits the
# record; leading zeros are dropped, since the assembler would read them
# as octal; each number must fit in 16 bits.
function(kestrel_file_version version prefix)
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "Version '${version}' is not one to four numbers separated by '.'")
  endif()
  string(REPLACE "." ";" numbers "${version}")
  list(LENGTH numbers count)
  while(count LESS 4)
    list(APPEND numbers 0)
    math(EXPR count "${count} + 1")
  endwhile()
  set(four "")
  foreach(name IN ITEMS MAJOR MINOR PATCH TWEAK)
    list(POP_FRONT numbers number)
    string(REGEX REPLACE "^0+([0-9])" "\\1" number "${number}")
    string(LENGTH "${number}" digits)
    if(digits GREATER 5 OR number GREATER 65535)
      message(FATAL_ERROR "Version '${version}': ${number} does not fit in 16 bits")
    endif()
    set(${prefix}_${name} ${number} PARENT_SCOPE)
    list(APPEND four ${number})
  endforeach()
  list(JOIN four "." four)
  set(${prefix} ${four} PARENT_SCOPE)
endfunction()
