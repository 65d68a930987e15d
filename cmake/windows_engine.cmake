# The engine on Windows: sqlite3.dll built here from SQLite's own source
# (scripts/windows-engine-source fetches it), padded with zero bytes past
# its last section, where the loader never looks, and carried as the
# resource DLL/DLL_DB; DLL/DLL_DB_LOADER holds the ranges of it that a
# "db.dll" must hold to load without a trial.
enable_language(C)
enable_language(RC)

set(KESTREL_SQLITE_SOURCE "" CACHE PATH
    "Directory that scripts/windows-engine-source made: sqlite3.c, sqlite3.h and the options of Debian's build")
foreach(file IN ITEMS sqlite3.c sqlite3.h debian-defines.txt source-package.txt)
  if(NOT EXISTS "${KESTREL_SQLITE_SOURCE}/${file}")
    message(FATAL_ERROR "KESTREL_SQLITE_SOURCE must hold ${file}; scripts/windows-engine-source makes it")
  endif()
endforeach()
set(KESTREL_SQLITE_INCLUDE_DIR "${KESTREL_SQLITE_SOURCE}")
# What is read from there below is read again when it changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${KESTREL_SQLITE_SOURCE}/debian-defines.txt"
             "${KESTREL_SQLITE_SOURCE}/source-package.txt"
             "${KESTREL_SQLITE_SOURCE}/sqlite3.h")

# The compile-time options of Debian's own build of the library, so that
# both systems carry an engine with the same features ...
file(STRINGS "${KESTREL_SQLITE_SOURCE}/debian-defines.txt" KESTREL_DEBIAN_ENGINE_DEFINES)
# ... and beside them the project's own, for Windows alone (each one also
# in the exception list of tests/engine_options.sh when the engine reports
# it among its options). A database path may hold 4,096 bytes of UTF-8
# (reached past 260 characters with the "\\?\" prefix) instead of 1,040. No
# more: a hot journal may name a file of up to that length, which the
# engine reads into a one-page buffer.
set(KESTREL_ENGINE_OWN_DEFINES SQLITE_WIN32_MAX_PATH_BYTES=4096)

# Built the same whatever the build type: at the optimisation of Debian's
# own build and without debug information (the library is stripped). The
# engine is the only C in the build, so the build types' C flags go.
foreach(config IN ITEMS DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_C_FLAGS_${config} "")
endforeach()
if(CMAKE_BUILD_TYPE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(CMAKE_C_FLAGS_${config} "")
endif()
add_library(kestrel_sqlite3 SHARED "${KESTREL_SQLITE_SOURCE}/sqlite3.c")
target_compile_options(kestrel_sqlite3 PRIVATE -O2)
set_target_properties(kestrel_sqlite3 PROPERTIES OUTPUT_NAME sqlite3 PREFIX "")
target_compile_definitions(kestrel_sqlite3 PRIVATE
  ${KESTREL_DEBIAN_ENGINE_DEFINES} ${KESTREL_ENGINE_OWN_DEFINES})
target_link_options(kestrel_sqlite3 PRIVATE -static-libgcc -s)

file(STRINGS "${KESTREL_SQLITE_SOURCE}/sqlite3.h" engine_version_line
     REGEX "^#define SQLITE_VERSION +\"")
string(REGEX MATCH "\"(.*)\"" _ "${engine_version_line}")
set(engine_version "${CMAKE_MATCH_1}")
file(STRINGS "${KESTREL_SQLITE_SOURCE}/sqlite3.h" engine_source_line
     REGEX "^#define SQLITE_SOURCE_ID +\"")
string(REGEX MATCH "\"(.*)\"" _ "${engine_source_line}")
set(engine_source_id "${CMAKE_MATCH_1}")
file(STRINGS "${KESTREL_SQLITE_SOURCE}/source-package.txt" engine_package LIMIT_COUNT 1)
list(LENGTH KESTREL_DEBIAN_ENGINE_DEFINES debian_count)
list(LENGTH KESTREL_ENGINE_OWN_DEFINES own_count)
message(STATUS "Engine carried inside kestrel.exe: sqlite3.dll, built here from ${KESTREL_SQLITE_SOURCE}/sqlite3.c")
message(STATUS "  SQLite ${engine_version} (${engine_source_id})")
message(STATUS "  Debian source package: ${engine_package}")
message(STATUS "  Options: ${debian_count} from Debian's build rules, ${own_count} of the project's own")
message(STATUS "  SHA-256: known once built, in ${CMAKE_CURRENT_BINARY_DIR}/engine.txt")

# engine.txt, with the SHA-256 of the library as built.
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/engine.txt"
  COMMAND "${CMAKE_COMMAND}" -DLIBRARY=$<TARGET_FILE:kestrel_sqlite3>
          -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/engine.txt
          "-DHEADER=kestrel ${PROJECT_VERSION} for Windows x86-64 carries this SQLite engine,"
          "-DVERSION=${engine_version} (${engine_source_id})"
          "-DPACKAGE=${engine_package}"
          "-DDEFINES=${KESTREL_DEBIAN_ENGINE_DEFINES}"
          "-DOWN_DEFINES=${KESTREL_ENGINE_OWN_DEFINES}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows_engine_text.cmake"
  DEPENDS kestrel_sqlite3 cmake/windows_engine_text.cmake
  VERBATIM)
add_custom_target(kestrel_engine_text ALL DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/engine.txt")

# Where the stamp lies, from its one definition.
file(STRINGS lite/ULite.h stamp_line REGEX "kStampDistance = [0-9]+;")
string(REGEX MATCH "[0-9]+" KESTREL_STAMP_DISTANCE "${stamp_line}")
if(NOT KESTREL_STAMP_DISTANCE)
  message(FATAL_ERROR "lite/ULite.h defines no kStampDistance")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS lite/ULite.h)

set(padded "${CMAKE_CURRENT_BINARY_DIR}/engine-padded.dll")
set(loader_ranges "${CMAKE_CURRENT_BINARY_DIR}/engine-loader-ranges.rc")
add_custom_command(
  OUTPUT "${padded}" "${loader_ranges}"
  COMMAND "${CMAKE_COMMAND}" -DLIBRARY=$<TARGET_FILE:kestrel_sqlite3>
          -DOUTPUT=${padded} -DRANGES=${loader_ranges}
          -DSTAMP_DISTANCE=${KESTREL_STAMP_DISTANCE} -DOBJDUMP=${CMAKE_OBJDUMP}
          "-DENTRY_POINTS=${KESTREL_ENGINE_ENTRY_POINTS}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/pad_windows_engine.cmake"
  DEPENDS kestrel_sqlite3 cmake/pad_windows_engine.cmake
  VERBATIM)
add_custom_target(kestrel_engine_padded DEPENDS "${padded}")

configure_file(resources/engine.rc.in engine.rc @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/engine.rc"
                            PROPERTIES OBJECT_DEPENDS "${padded};${loader_ranges}")
add_library(kestrel_engine OBJECT "${CMAKE_CURRENT_BINARY_DIR}/engine.rc")
add_dependencies(kestrel_engine kestrel_engine_padded)
