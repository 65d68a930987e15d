// The engine's entry points that the program looks up, in slot order. It
// keeps the one list: the kernel's slots, its lookups, the tests and the
// build's check of the engine's exports all read it. It includes and calls
// nothing.
#pragma once

// Applies X to the name of each entry point, in slot order.
// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define KESTREL_ENGINE_ENTRY_POINTS(X) \
  X(sqlite3_open)                      \
  X(sqlite3_close)                     \
  X(sqlite3_exec)                      \
  X(sqlite3_free)                      \
  X(sqlite3_prepare_v2)                \
  X(sqlite3_column_count)              \
  X(sqlite3_column_name)               \
  X(sqlite3_column_bytes)              \
  X(sqlite3_column_blob)               \
  X(sqlite3_column_text)               \
  X(sqlite3_bind_blob)                 \
  X(sqlite3_step)                      \
  X(sqlite3_reset)                     \
  X(sqlite3_finalize)                  \
  X(sqlite3_backup_init)               \
  X(sqlite3_backup_step)               \
  X(sqlite3_backup_remaining)          \
  X(sqlite3_backup_pagecount)          \
  X(sqlite3_backup_finish)
// NOLINTEND(cppcoreguidelines-macro-usage)
