# The engine of both systems: SQLite's source from Debian's source package
# of sqlite3, at the version of the installed libsqlite3-0
# (scripts/engine-source), compiled once for each source version and system
# (scripts/engine-build) into a directory that every build tree shares.
# Sets KESTREL_SQLITE_SOURCE_DIR (sqlite3.c, sqlite3.h and the options of
# Debian's build; KESTREL_SQLITE_SOURCE names another such directory) and
# KESTREL_ENGINE_BUILT (the compiled library).
enable_language(C)

set(KESTREL_SQLITE_SOURCE "" CACHE PATH
    "Directory that scripts/engine-source made (default: a fresh one in build-sqlite-source/, fetched when missing)")
if(KESTREL_SQLITE_SOURCE)
  set(engine_source_dir "${KESTREL_SQLITE_SOURCE}")
else()
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/scripts/engine-source"
            "${CMAKE_CURRENT_SOURCE_DIR}/build-sqlite-source"
    OUTPUT_VARIABLE engine_source_dir OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE engine_source_result)
  if(NOT engine_source_result EQUAL 0)
    message(FATAL_ERROR "Cannot fetch the engine's source (scripts/engine-source said why above)")
  endif()
endif()
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/scripts/engine-source-files" engine_source_files)
foreach(file IN LISTS engine_source_files)
  if(NOT EXISTS "${engine_source_dir}/${file}")
    message(FATAL_ERROR "${engine_source_dir} must hold ${file}; scripts/engine-source makes it")
  endif()
endforeach()
set(KESTREL_SQLITE_INCLUDE_DIR "${engine_source_dir}")
# The engine's header reads the same from any build tree: the last prefix
# map that matches is the one applied, and the source directory may lie
# under another that is mapped (build-sqlite-source/ beside build/ starts
# with the same characters).
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX,ASM>:-ffile-prefix-map=${engine_source_dir}=./engine-source>")
set(KESTREL_SQLITE_SOURCE_DIR "${engine_source_dir}")

if(WIN32)
  set(engine_system windows)
else()
  set(engine_system linux)
endif()
execute_process(
  COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/scripts/engine-build" ${engine_system}
          "${engine_source_dir}" "${CMAKE_C_COMPILER}"
  OUTPUT_VARIABLE KESTREL_ENGINE_BUILT OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE engine_build_result)
if(NOT engine_build_result EQUAL 0)
  message(FATAL_ERROR "Cannot compile the engine (scripts/engine-build said why above)")
endif()
# Where scripts/check-reproducible finds it, and what compiled it.
set(KESTREL_ENGINE_BUILT "${KESTREL_ENGINE_BUILT}" CACHE INTERNAL "The engine this build carries")
set(KESTREL_ENGINE_COMPILER "${CMAKE_C_COMPILER}" CACHE INTERNAL "The compiler of the engine")
# A new version of the source, or a change of how it is compiled, is
# picked up when configuring again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${engine_source_dir}/source-package.txt" "${KESTREL_ENGINE_BUILT}"
             "${CMAKE_CURRENT_SOURCE_DIR}/scripts/engine-build"
             "${CMAKE_CURRENT_SOURCE_DIR}/scripts/engine-source")

file(STRINGS "${engine_source_dir}/sqlite3.h" engine_version_line
     REGEX "^#define SQLITE_VERSION +\"")
string(REGEX MATCH "\"(.*)\"" _ "${engine_version_line}")
set(engine_version "${CMAKE_MATCH_1}")
file(STRINGS "${engine_source_dir}/sqlite3.h" engine_source_line
     REGEX "^#define SQLITE_SOURCE_ID +\"")
string(REGEX MATCH "\"(.*)\"" _ "${engine_source_line}")
set(engine_source_id "${CMAKE_MATCH_1}")
file(STRINGS "${engine_source_dir}/source-package.txt" engine_source LIMIT_COUNT 1)
file(STRINGS "${engine_source_dir}/debian-defines.txt" KESTREL_DEBIAN_ENGINE_DEFINES)

# Says at configure time, and in engine.txt, which engine is carried.
function(kestrel_engine_text system library)
  file(SHA256 "${KESTREL_ENGINE_BUILT}" sha256)
  list(LENGTH KESTREL_DEBIAN_ENGINE_DEFINES count)
  list(JOIN KESTREL_DEBIAN_ENGINE_DEFINES " " defines)
  # Those that scripts/engine-build added for this system alone, as it
  # wrote them beside the library.
  get_filename_component(built_dir "${KESTREL_ENGINE_BUILT}" DIRECTORY)
  file(STRINGS "${built_dir}/own-defines.txt" own)
  list(JOIN own " " own)
  if(own STREQUAL "")
    set(own "none")
  endif()
  message(STATUS "Engine carried inside kestrel: ${library}, built from ${KESTREL_SQLITE_SOURCE_DIR}/sqlite3.c")
  message(STATUS "  SQLite ${engine_version} (${engine_source_id})")
  message(STATUS "  Debian source package: ${engine_source}")
  message(STATUS "  Options: ${count} from Debian's build rules")
  message(STATUS "  SHA-256: ${sha256} (also in ${CMAKE_CURRENT_BINARY_DIR}/engine.txt)")
  file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/engine.txt" CONTENT
"kestrel ${PROJECT_VERSION} for ${system} carries this SQLite engine,
written out beside it as db.dll:

Library file:   ${library}, built from SQLite's source
SQLite:         ${engine_version} (${engine_source_id})
Debian source:  ${engine_source}
SHA-256:        ${sha256}
Options as in Debian's build: ${defines}
Options of kestrel's own: ${own}
" @ONLY)
endfunction()
