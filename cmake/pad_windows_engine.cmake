# Checks that the engine exports every entry point the program looks up,
# then writes it with 4096 zero bytes after it: the stamp near the end of
# the written-out file then lies where the loader never maps anything.
# Writes beside it, as resource data, the ranges of the padded file that a
# "db.dll" must hold to be this very engine: all of it but the stamp.
include("${CMAKE_CURRENT_LIST_DIR}/engine_exports.cmake")
kestrel_require_exports(LIBRARY "${LIBRARY}" COMMAND "${OBJDUMP}" -p "${LIBRARY}"
  PATTERN "\\] <name>\n" NAMES ${ENTRY_POINTS})

file(COPY_FILE "${LIBRARY}" "${OUTPUT}")
execute_process(COMMAND truncate -s +4096 "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Cannot pad ${OUTPUT}")
endif()

# Little-endian pairs of 64-bit offset and length, each number as two
# 32-bit halves, low half first.
file(SIZE "${OUTPUT}" size)
math(EXPR stamp "${size} - ${STAMP_DISTANCE}")
math(EXPR after_stamp "${stamp} + 16")
math(EXPR rest "${size} - ${after_stamp}")
set(data "")
foreach(number IN ITEMS 0 ${stamp} ${after_stamp} ${rest})
  math(EXPR low "${number} & 0xFFFFFFFF")
  math(EXPR high "${number} >> 32")
  string(APPEND data "  ${low}L, ${high}L,\n")
endforeach()
string(REGEX REPLACE ",\n$" "\n" data "${data}")
file(WRITE "${RANGES}" "// The ranges of the carried engine that \"db.dll\" must hold.\n"
     "DLL_DB_LOADER DLL\nBEGIN\n${data}END\n")
