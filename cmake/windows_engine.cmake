# The engine on Windows: sqlite3.dll, compiled from Debian's source as the
# Linux engine is (engine_source.cmake), padded with zero bytes past its
# last section, where the loader never looks, and carried as the resource
# DLL/DLL_DB; DLL/DLL_DB_LOADER holds the ranges of it that a "db.dll" must
# hold to load without a trial.
enable_language(C)
enable_language(RC)
include(cmake/engine_source.cmake)
kestrel_engine_text("Windows x86-64" sqlite3.dll)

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
  COMMAND "${CMAKE_COMMAND}" -DLIBRARY=${KESTREL_ENGINE_BUILT}
          -DOUTPUT=${padded} -DRANGES=${loader_ranges}
          -DSTAMP_DISTANCE=${KESTREL_STAMP_DISTANCE} -DOBJDUMP=${CMAKE_OBJDUMP}
          "-DENTRY_POINTS=${KESTREL_ENGINE_ENTRY_POINTS}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/pad_windows_engine.cmake"
  DEPENDS "${KESTREL_ENGINE_BUILT}" cmake/pad_windows_engine.cmake
          cmake/engine_exports.cmake
  VERBATIM)
add_custom_target(kestrel_engine_padded DEPENDS "${padded}")

configure_file(resources/engine.rc.in engine.rc @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/engine.rc"
                            PROPERTIES OBJECT_DEPENDS "${padded};${loader_ranges}")
add_library(kestrel_engine OBJECT "${CMAKE_CURRENT_BINARY_DIR}/engine.rc")
add_dependencies(kestrel_engine kestrel_engine_padded)
