#!/usr/bin/env bash
# The carried engine beside Debian's library: PRAGMA compile_options of the
# engine that TOOL carries (a kestrel_engine_options of either system; a
# Windows one runs under Wine) against those of Debian's libsqlite3.so.0,
# which the sqlite3 tool here runs on. Any option that one has and the
# other lacks fails the test, but for those listed below.
set -euo pipefail
tool=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

# Options that belong to the system or the compiler, not to a choice of
# features. The compiler's name and version may differ on either system:
allowed=('COMPILER=.*')
if [[ $tool == *.exe ]]; then
  run=(wine "$tool")
  # What cannot be the same on Windows:
  allowed+=(
    'MUTEX_PTHREADS'  # the mutexes of each system's threads
    'MUTEX_W32'
    'HAVE_ISNAN'      # what Debian's configure found in Linux's C library;
                      # the Windows build has no configure step to find it
  )
  # kestrel's own options for the Windows engine, beside Debian's
  # (windows_own_defines in scripts/engine-build), each with its reason,
  # as far as the engine reports them. It reports none of today's:
  # SQLITE_WIN32_MAX_PATH_BYTES is not among its compile_options.
else
  run=("$tool")
fi

libraries=$(ldd "$(command -v sqlite3)")
grep -q 'libsqlite3\.so\.0 => ' <<<"$libraries" ||
  fail "the sqlite3 tool does not run on libsqlite3.so.0"
debian=$(sqlite3 :memory: 'PRAGMA compile_options' | sort)
carried=$("${run[@]}" | tr -d '\r' | sort)
[[ -n $debian && -n $carried ]] || fail "an engine reported no options"

echo "Debian's library | the carried engine"
diff --side-by-side --width=100 <(echo "$debian") <(echo "$carried") || true

patterns=$(printf '%s\n' "${allowed[@]}" | sed 's/.*/^&$/')
differences=$(comm -3 <(echo "$debian") <(echo "$carried") | sed 's/^\t//')
unexplained=$(grep -v -f <(echo "$patterns") <<<"$differences" || true)
[[ -z $unexplained ]] || fail "the engines differ in: $(echo $unexplained)"
echo "engines: the same options${differences:+ but for $(echo $differences)}"
