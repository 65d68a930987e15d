# The engine on Linux: built here from Debian's source (engine_source.cmake),
# or the library file named by KESTREL_ENGINE_LIBRARY; padded in the
# assembler and linked in as data.
enable_language(ASM)

set(KESTREL_ENGINE_LIBRARY "" CACHE FILEPATH
    "SQLite library file to carry instead of the engine built from Debian's source")
if(KESTREL_ENGINE_LIBRARY)
  find_path(KESTREL_SQLITE_INCLUDE_DIR sqlite3.h REQUIRED)
  set(chosen "${KESTREL_ENGINE_LIBRARY}")
else()
  include(cmake/engine_source.cmake)
  set(chosen "${KESTREL_ENGINE_BUILT}")
endif()
if(NOT EXISTS "${chosen}" OR IS_DIRECTORY "${chosen}")
  message(FATAL_ERROR "The engine library ${chosen} is not a file")
endif()
file(REAL_PATH "${chosen}" KESTREL_ENGINE_FILE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${KESTREL_ENGINE_FILE}")

# It must export every entry point the program looks up ...
include(cmake/engine_exports.cmake)
kestrel_require_exports(LIBRARY "${KESTREL_ENGINE_FILE}"
  COMMAND "${CMAKE_NM}" -D --defined-only "${KESTREL_ENGINE_FILE}"
  PATTERN " <name>(@[^\n]*)?\n" NAMES ${KESTREL_ENGINE_ENTRY_POINTS})

# ... and load here, saying which SQLite it is.
try_run(engine_run engine_compiled "${CMAKE_CURRENT_BINARY_DIR}/engine_version"
        "${CMAKE_CURRENT_SOURCE_DIR}/cmake/engine_version.cc"
        LINK_LIBRARIES ${CMAKE_DL_LIBS}
        COMPILE_OUTPUT_VARIABLE engine_compile_output
        RUN_OUTPUT_VARIABLE engine_version_output
        ARGS "${KESTREL_ENGINE_FILE}")
if(NOT engine_compiled)
  message(FATAL_ERROR "Cannot build the engine probe:\n${engine_compile_output}")
endif()
if(NOT engine_run EQUAL 0)
  message(FATAL_ERROR "The engine library ${KESTREL_ENGINE_FILE} does not load: ${engine_version_output}")
endif()
string(REGEX MATCH "^([^\n]*)\n([^\n]*)" _ "${engine_version_output}")
set(engine_version "${CMAKE_MATCH_1}")
set(engine_source_id "${CMAKE_MATCH_2}")

file(SHA256 "${KESTREL_ENGINE_FILE}" engine_sha256)
if(KESTREL_ENGINE_LIBRARY)
  # The Debian package that installed the file, if one did.
  set(engine_package "none: not installed by a Debian package")
  set(engine_source "none")
  execute_process(COMMAND dpkg-query -S "${KESTREL_ENGINE_FILE}"
                  OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE owner_result)
  if(owner_result EQUAL 0 AND owner MATCHES "^([^:, ]+(:[a-z0-9]+)?): ")
    set(package "${CMAKE_MATCH_1}")
    execute_process(COMMAND dpkg-query -W -f=\${Version} "${package}"
                    OUTPUT_VARIABLE package_version ERROR_QUIET)
    set(engine_package "${package} ${package_version}")
    execute_process(COMMAND dpkg-query -W "-f=\${source:Package} \${source:Version}" "${package}"
                    OUTPUT_VARIABLE engine_source ERROR_QUIET)
  endif()
  get_filename_component(engine_name "${KESTREL_ENGINE_FILE}" NAME)
  message(STATUS "Engine carried inside kestrel: ${KESTREL_ENGINE_FILE}")
  message(STATUS "  SQLite ${engine_version} (${engine_source_id})")
  message(STATUS "  Debian package: ${engine_package}")
  message(STATUS "  Debian source:  ${engine_source}")
  message(STATUS "  SHA-256: ${engine_sha256}")
  file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/engine.txt" CONTENT
"kestrel ${PROJECT_VERSION} for Linux x86-64 carries this SQLite engine,
written out beside it as db.dll:

Library file:   ${engine_name}
SQLite:         ${engine_version} (${engine_source_id})
Debian package: ${engine_package}
Debian source:  ${engine_source}
SHA-256:        ${engine_sha256}
" @ONLY)
  message(STATUS "  (also in ${CMAKE_CURRENT_BINARY_DIR}/engine.txt)")
else()
  kestrel_engine_text("Linux x86-64" libsqlite3.so.0)
endif()

configure_file(resources/engine_image.S.in engine_image.S @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/engine_image.S"
                            PROPERTIES OBJECT_DEPENDS "${KESTREL_ENGINE_FILE}")
# A static library: its table is linked only into programs that do not
# define one of their own.
add_library(kestrel_engine STATIC
            "${CMAKE_CURRENT_BINARY_DIR}/engine_image.S" resources/engine_table.cc)
target_include_directories(kestrel_engine PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(kestrel_engine PRIVATE kestrel_warnings)
