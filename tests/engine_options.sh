#!/usr/bin/env bash
# The engines of both systems side by side: PRAGMA compile_options of the
# Windows engine (run under Wine) against that of the Linux engine, Debian's
# libsqlite3.so.0, which the sqlite3 tool here runs on. Any option that one
# has and the other lacks fails the test, but for those listed below.
set -euo pipefail
tool=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

# Options that belong to the system or the compiler, not to a choice of
# features; they cannot be the same on both:
system_options=(
  'COMPILER=.*'     # the compiler's name and version: gcc on each system
  'MUTEX_PTHREADS'  # the mutexes of each system's threads
  'MUTEX_W32'
  'HAVE_ISNAN'      # what Debian's configure found in Linux's C library;
                    # the Windows build has no configure step to find it
)
# kestrel's own options for the Windows engine, beside Debian's
# (KESTREL_ENGINE_OWN_DEFINES in cmake/windows_engine.cmake), each with its
# reason, as far as the engine reports them. It reports none of today's:
# SQLITE_WIN32_MAX_PATH_BYTES is not among its compile_options.
own_windows_options=(
)

libraries=$(ldd "$(command -v sqlite3)")
grep -q 'libsqlite3\.so\.0 => ' <<<"$libraries" ||
  fail "the sqlite3 tool does not run on libsqlite3.so.0"
linux=$(sqlite3 :memory: 'PRAGMA compile_options' | sort)
windows=$(wine "$tool" | tr -d '\r' | sort)
[[ -n $linux && -n $windows ]] || fail "an engine reported no options"

echo "Linux engine | Windows engine"
diff --side-by-side --width=100 <(echo "$linux") <(echo "$windows") || true

allowed=$(printf '%s\n' "${system_options[@]}" "${own_windows_options[@]}" |
  sed 's/ *#.*//' | grep -v '^$' | sed 's/.*/^&$/')
differences=$(comm -3 <(echo "$linux") <(echo "$windows") | sed 's/^\t//')
unexplained=$(grep -v -f <(echo "$allowed") <<<"$differences" || true)
[[ -z $unexplained ]] || fail "the engines differ in: $(echo $unexplained)"
echo "engines: the same options${differences:+ but for $(echo $differences)}"
