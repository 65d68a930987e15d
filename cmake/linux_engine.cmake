# The engine on Linux: Debian's SQLite library, taken at build time, padded
# in the assembler and linked in as data.
enable_language(ASM)

find_path(KESTREL_SQLITE_INCLUDE_DIR sqlite3.h REQUIRED)
find_library(KESTREL_SQLITE_SHARED NAMES libsqlite3.so.0 REQUIRED)
file(REAL_PATH "${KESTREL_SQLITE_SHARED}" KESTREL_ENGINE_LIBRARY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTREL_ENGINE_LIBRARY}")

execute_process(COMMAND "${CMAKE_NM}" -D --defined-only "${KESTREL_ENGINE_LIBRARY}"
                OUTPUT_VARIABLE engine_exports RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "Cannot list the exports of ${KESTREL_ENGINE_LIBRARY}")
endif()
set(missing_entry_points "")
foreach(name IN LISTS KESTREL_ENGINE_ENTRY_POINTS)
  if(NOT engine_exports MATCHES " ${name}(@[^\n]*)?\n")
    list(APPEND missing_entry_points ${name})
  endif()
endforeach()
if(missing_entry_points)
  message(FATAL_ERROR "The engine library ${KESTREL_ENGINE_LIBRARY} does not export: ${missing_entry_points}")
endif()
message(STATUS "Engine library carried inside kestrel: ${KESTREL_ENGINE_LIBRARY}")

configure_file(resources/engine_image.S.in engine_image.S @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/engine_image.S"
                            PROPERTIES OBJECT_DEPENDS "${KESTREL_ENGINE_LIBRARY}")
add_library(kestrel_engine OBJECT
            "${CMAKE_CURRENT_BINARY_DIR}/engine_image.S" resources/engine_table.cc)
target_include_directories(kestrel_engine PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
