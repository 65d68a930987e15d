# The engine on Windows: sqlite3.dll built here from SQLite's own source
# (scripts/windows-engine-source fetches it), padded with zero bytes past
# its last section, where the loader never looks, and carried as the
# resource DLL/DLL_DB.
enable_language(C)
enable_language(RC)

set(KESTREL_SQLITE_SOURCE "" CACHE PATH "Directory holding sqlite3.c and sqlite3.h")
if(NOT EXISTS "${KESTREL_SQLITE_SOURCE}/sqlite3.c")
  message(FATAL_ERROR "KESTREL_SQLITE_SOURCE must hold sqlite3.c; scripts/windows-engine-source makes it")
endif()
set(KESTREL_SQLITE_INCLUDE_DIR "${KESTREL_SQLITE_SOURCE}")

add_library(kestrel_sqlite3 SHARED "${KESTREL_SQLITE_SOURCE}/sqlite3.c")
set_target_properties(kestrel_sqlite3 PROPERTIES OUTPUT_NAME sqlite3 PREFIX "")
# Not our code: its own warnings are its authors' business.
target_compile_options(kestrel_sqlite3 PRIVATE -w)
target_compile_definitions(kestrel_sqlite3 PRIVATE SQLITE_THREADSAFE=1)
# The project's own settings, beside those of the engine's packagers. A
# database path may hold 4,096 bytes of UTF-8 (reached past 260 characters
# with the "\\?\" prefix) instead of 1,040. No more: a hot journal may name
# a file of up to that length, which the engine reads into a one-page buffer.
set(KESTREL_ENGINE_OWN_DEFINES SQLITE_WIN32_MAX_PATH_BYTES=4096)
target_compile_definitions(kestrel_sqlite3 PRIVATE ${KESTREL_ENGINE_OWN_DEFINES})
target_link_options(kestrel_sqlite3 PRIVATE -static-libgcc -s)

set(padded "${CMAKE_CURRENT_BINARY_DIR}/engine-padded.dll")
add_custom_command(
  OUTPUT "${padded}"
  COMMAND "${CMAKE_COMMAND}" -DLIBRARY=$<TARGET_FILE:kestrel_sqlite3>
          -DOUTPUT=${padded} -DOBJDUMP=${CMAKE_OBJDUMP}
          "-DENTRY_POINTS=${KESTREL_ENGINE_ENTRY_POINTS}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/pad_windows_engine.cmake"
  DEPENDS kestrel_sqlite3 cmake/pad_windows_engine.cmake
  VERBATIM)
add_custom_target(kestrel_engine_padded DEPENDS "${padded}")

configure_file(resources/engine.rc.in engine.rc @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/engine.rc"
                            PROPERTIES OBJECT_DEPENDS "${padded}")
add_library(kestrel_engine OBJECT "${CMAKE_CURRENT_BINARY_DIR}/engine.rc")
add_dependencies(kestrel_engine kestrel_engine_padded)
