# Checks that the engine exports every entry point the program looks up,
# then writes it with 4096 zero bytes after it: the stamp near the end of
# the written-out file then lies where the loader never maps anything.
include("${CMAKE_CURRENT_LIST_DIR}/engine_exports.cmake")
kestrel_require_exports(LIBRARY "${LIBRARY}" COMMAND "${OBJDUMP}" -p "${LIBRARY}"
  PATTERN "\\] <name>\n" NAMES ${ENTRY_POINTS})

file(COPY_FILE "${LIBRARY}" "${OUTPUT}")
execute_process(COMMAND truncate -s +4096 "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Cannot pad ${OUTPUT}")
endif()
