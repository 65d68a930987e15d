# What the program and the build both know of the engine library, in one
# place: the entry points that the program looks up, in slot order, and how
# many bytes before the end of the written-out library file its stamp lies.
# The build checks that the engine exports every entry point; C++ reads
# both from lite/EntryPoints.h, which is made here from them.
set(KESTREL_ENGINE_ENTRY_POINTS
  sqlite3_open
  sqlite3_close
  sqlite3_exec
  sqlite3_free
  sqlite3_prepare_v2
  sqlite3_column_count
  sqlite3_column_name
  sqlite3_column_bytes
  sqlite3_column_blob
  sqlite3_column_text
  sqlite3_bind_blob
  sqlite3_step
  sqlite3_reset
  sqlite3_finalize
  sqlite3_backup_init
  sqlite3_backup_step
  sqlite3_backup_remaining
  sqlite3_backup_pagecount
  sqlite3_backup_finish)
# Less than the zero bytes that follow the engine when it is carried and
# written out (a page or more), so that the stamp lies where the dynamic
# loader maps nothing.
set(KESTREL_STAMP_DISTANCE 384)

# The generated header, under an include directory of its own that the
# targets reading it add (KESTREL_GENERATED_INCLUDE_DIR).
set(KESTREL_GENERATED_INCLUDE_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated")
list(TRANSFORM KESTREL_ENGINE_ENTRY_POINTS PREPEND "  X(" OUTPUT_VARIABLE entry_point_lines)
list(TRANSFORM entry_point_lines APPEND ")")
list(JOIN entry_point_lines " \\\n" KESTREL_ENTRY_POINT_LINES)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/lite/EntryPoints.h.in"
               "${KESTREL_GENERATED_INCLUDE_DIR}/lite/EntryPoints.h" @ONLY)
