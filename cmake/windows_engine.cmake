# The engine on Windows: sqlite3.dll, compiled from Debian's source as the
# Linux engine is (engine_source.cmake), padded with zero bytes past its
# last section, where the loader never looks, and carried as the resource
# DLL/DLL_DB.
enable_language(C)
enable_language(RC)
include(cmake/engine_source.cmake)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(KESTREL_WINDOWS_NAME "Windows x86-64")
  set(other_width_tools i686-w64-mingw32)
else()
  set(KESTREL_WINDOWS_NAME "Windows x86")
  set(other_width_tools x86_64-w64-mingw32)
endif()
kestrel_engine_text("${KESTREL_WINDOWS_NAME}" sqlite3.dll)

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

# The engine of the other Windows build (x86 beside x86-64, and the other
# way round), compiled from the same source with the same options and
# padded as that build pads it: what that build writes as "db.dll", but for
# its stamp. The tests of an installation that the other build made use
# it; without that compiler they say so and skip.
find_program(KESTREL_OTHER_WIDTH_COMPILER ${other_width_tools}-gcc-posix)
find_program(KESTREL_OTHER_WIDTH_OBJDUMP ${other_width_tools}-objdump)
set(KESTREL_OTHER_WIDTH_ENGINE "")
if(KESTREL_OTHER_WIDTH_COMPILER AND KESTREL_OTHER_WIDTH_OBJDUMP)
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/scripts/engine-build" windows
            "${KESTREL_SQLITE_SOURCE_DIR}" "${KESTREL_OTHER_WIDTH_COMPILER}"
    OUTPUT_VARIABLE other_built OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE other_result)
  if(NOT other_result EQUAL 0)
    message(FATAL_ERROR "Cannot compile the other Windows build's engine (scripts/engine-build said why above)")
  endif()
  set(KESTREL_OTHER_WIDTH_ENGINE "${CMAKE_CURRENT_BINARY_DIR}/other-width-engine-padded.dll")
  add_custom_command(
    OUTPUT "${KESTREL_OTHER_WIDTH_ENGINE}"
    COMMAND "${CMAKE_COMMAND}" -DLIBRARY=${other_built}
            -DOUTPUT=${KESTREL_OTHER_WIDTH_ENGINE}
            -DOBJDUMP=${KESTREL_OTHER_WIDTH_OBJDUMP}
            "-DENTRY_POINTS=${KESTREL_ENGINE_ENTRY_POINTS}"
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/pad_windows_engine.cmake"
    DEPENDS "${other_built}" cmake/pad_windows_engine.cmake
            cmake/engine_exports.cmake
    VERBATIM)
  add_custom_target(kestrel_other_width_engine DEPENDS "${KESTREL_OTHER_WIDTH_ENGINE}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${other_built}")
else()
  message(STATUS "No ${other_width_tools}-gcc-posix: the tests of the other Windows build's db.dll will skip")
endif()
