# The engine on Windows: sqlite3.dll, compiled from Debian's source as the
# Linux engine is (engine_source.cmake), padded with zero bytes past its
# last section, where the loader never looks, and carried as the resource
# DLL/DLL_DB.
enable_language(C)
enable_language(RC)
include(cmake/engine_source.cmake)
kestrel_engine_text("Windows x86-64" sqlite3.dll)

set(padded "${CMAKE_CURRENT_BINARY_DIR}/engine-padded.dll")
add_custom_command(
  OUTPUT "${padded}"
  COMMAND "${CMAKE_COMMAND}" -DLIBRARY=${KESTREL_ENGINE_BUILT}
          -DOUTPUT=${padded} -DOBJDUMP=${CMAKE_OBJDUMP}
          "-DENTRY_POINTS=${KESTREL_ENGINE_ENTRY_POINTS}"
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/pad_windows_engine.cmake"
  DEPENDS "${KESTREL_ENGINE_BUILT}" cmake/pad_windows_engine.cmake
          cmake/engine_exports.cmake
  VERBATIM)
add_custom_target(kestrel_engine_padded DEPENDS "${padded}")

configure_file(resources/engine.rc.in engine.rc @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/engine.rc"
                            PROPERTIES OBJECT_DEPENDS "${padded}")
add_library(kestrel_engine OBJECT "${CMAKE_CURRENT_BINARY_DIR}/engine.rc")
add_dependencies(kestrel_engine kestrel_engine_padded)
