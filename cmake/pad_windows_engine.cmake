# Checks that the engine exports every entry point the program looks up,
# then writes it with 4096 zero bytes after it: the stamp near the end of
# the written-out file then lies where the loader never maps anything.
execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}" OUTPUT_VARIABLE exports
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Cannot list the exports of ${LIBRARY}")
endif()
set(missing "")
foreach(name IN LISTS ENTRY_POINTS)
  if(NOT exports MATCHES "\\] ${name}\n")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "The engine library ${LIBRARY} does not export: ${missing}")
endif()

file(COPY_FILE "${LIBRARY}" "${OUTPUT}")
execute_process(COMMAND truncate -s +4096 "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Cannot pad ${OUTPUT}")
endif()
