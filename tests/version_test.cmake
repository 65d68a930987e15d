# kestrel_file_version against a table of versions: the four numbers of the
# version record, or a refusal. Run with cmake -P.
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/version.cmake")

# Run again by itself, with -DREFUSED=..., for the versions it must refuse.
if(DEFINED REFUSED)
  kestrel_file_version("${REFUSED}" V)
  return()
endif()

set(failures 0)
foreach(case IN ITEMS "1.2.3=1.2.3.0" "1.2.3.4=1.2.3.4" "7=7.0.0.0"
                      "0.9=0.9.0.0" "010.0.08.65535=10.0.8.65535")
  string(REPLACE "=" ";" case "${case}")
  list(GET case 0 version)
  list(GET case 1 expected)
  kestrel_file_version("${version}" V)
  set(parts "${V_MAJOR}.${V_MINOR}.${V_PATCH}.${V_TWEAK}")
  if(NOT V STREQUAL expected OR NOT parts STREQUAL expected)
    message(SEND_ERROR "${version}: got ${V} (${parts}), expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# What the record cannot hold is refused at configure time, not cut.
foreach(version IN ITEMS "1.65536" "1.2.3.4.5" "1.2-beta" "" "100000")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DREFUSED=${version}" -P
                          "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    message(SEND_ERROR "'${version}' was accepted")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} version cases failed")
endif()
