#!/usr/bin/env bash
# kestrel.exe end to end under Wine, checked from the Linux side: the exact
# report bytes on a Linux pipe, the files it makes, what Linux's sqlite3
# reads from its database, and its exit statuses.
# Usage: windows_program.sh --cases
#        windows_program.sh CASE KESTREL_EXE WITHOUT_ENGINE_EXE ENGINE_IMAGE VERSION
# (WITHOUT_ENGINE_EXE: a build that carries no engine image)
# shellcheck source-path=SCRIPTDIR source=windows_support.sh
source "$(dirname "$0")/windows_support.sh"

# Command lines that an older build's trial or a trial child's mark written
# by hand give: "variables", or the section handle of a mark. The process
# holds no section under any of these handles (or holds something else).
marks=(variables 0000000000000000 0000000000000004 0000000000000008 000000000000000c
  0000000000000010 0000000000000020 0000000000000040 ffffffffffffffff)
cases=(first_run second_run "${marks[@]/#/marked.}" failing_output.full
  failing_output.closed console_code_page without_engine)

# A first run in an empty directory: the report, db.dll the carried image
# stamped 384 bytes before its end, the database as Linux's sqlite3 reads it.
first_run() {
  local dir=$work/installed uid
  install "$dir"
  uid=$(run_ok "$dir")
  check_installation "$dir" "$uid"
}

# A second run: the same UID, nothing rewritten.
second_run() {
  local dir=$work/installed uid sums
  install "$dir"
  uid=$(run_ok "$dir")
  sums=$(cd "$dir" && sha256sum db.dll kestrel.db)
  cp "$work/out" "$work/first"
  run "$dir"
  [[ $status -eq 0 ]] || fail "second run exited $status"
  cmp -s "$work/first" "$work/out" || fail "second run printed something else"
  [[ $(cd "$dir" && sha256sum db.dll kestrel.db) == "$sums" ]] || fail "files changed"
}

# A run with MARK is a normal run: the report of the installation's UID,
# nothing on standard error, the files as they were.
marked() {
  local how=$1 dir=$work/installed sums
  install "$dir"
  run_ok "$dir" >/dev/null
  cp "$work/out" "$work/first"
  sums=$(cd "$dir" && sha256sum db.dll kestrel.db)
  set +e
  if [[ $how == variables ]]; then
    KESTREL_ENGINE_TRIAL="$(windows_path "$dir")\\db.dll" KESTREL_ENGINE_TRIAL_SCRATCH='Z:\tmp' \
      timeout 120 wine "$dir/kestrel.exe" </dev/null 2>"$work/err" | cat >"$work/out"
  else
    timeout 120 wine "$dir/kestrel.exe" "kestrel-trial:$how:0123456789abcdef0123456789abcdef" \
      </dev/null 2>"$work/err" | cat >"$work/out"
  fi
  status=${PIPESTATUS[0]}
  set -e
  [[ $status -eq 0 ]] || fail "a run with $how exited $status: $(cat "$work/err")"
  [[ ! -s $work/err ]] || fail "a run with $how wrote to standard error: $(cat "$work/err")"
  cmp -s "$work/first" "$work/out" || fail "a run with $how printed: $(cat -v "$work/out")"
  [[ $(cd "$dir" && sha256sum db.dll kestrel.db) == "$sums" ]] || fail "a run with $how changed files"
}

# Standard output that fails, full or closed, in an installation: a report
# on standard error, exit status 1.
failing_output() {
  local how=$1 dir=$work/installed
  install "$dir"
  run_ok "$dir" >/dev/null
  set +e
  if [[ $how == full ]]; then
    timeout 120 wine "$dir/kestrel.exe" </dev/null >/dev/full 2>"$work/err"
  else
    timeout 120 wine "$dir/kestrel.exe" </dev/null >&- 2>"$work/err"
  fi
  status=$?
  set -e
  [[ $status -eq 1 ]] || fail "a $how standard output gave exit status $status"
  grep -q "I/O error" "$work/err" || fail "no I/O error report: $(cat "$work/err")"
}

# On a console the report is in the console's code page (under Wine 437,
# which its console shows on the terminal as UTF-8), not in the process's
# UTF-8: "é" in the executable's name reads right, and "日", which that code
# page lacks, becomes "?". The terminal breaks lines at 80 columns.
console_code_page() {
  local dir=$work/installed
  install "$dir"
  run_ok "$dir" >/dev/null
  cp "$exe" "$dir/kestrel-é-日.exe"
  set +e
  script -qec "wine '$dir/kestrel-é-日.exe' >/dev/full" /dev/null </dev/null >"$work/tty"
  status=$?
  set -e
  [[ $status -eq 1 ]] || fail "a full standard output on a console gave exit status $status"
  sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$work/tty" | tr -d '\r\n' |
    grep -q 'I/O error in kestrel-é-?\.exe at 0x' || fail "the report on a console: $(cat -v "$work/tty")"
}

# A build without the engine image fails to start, in a directory where it
# would have to write db.dll.
without_engine() {
  local dir=$work/bare
  mkdir "$dir"
  cp "$bare_exe" "$dir/kestrel.exe"
  run "$dir"
  [[ $status -eq 217 ]] || fail "a build without the engine exited $status"
  grep -Eq '^Runtime error 217 at 0x[0-9a-f]+' "$work/out" || fail "no run-time error line: $(cat "$work/out")"
  [[ $(entries "$dir") == "kestrel.exe|" ]] || fail "a build without the engine left $(entries "$dir")"
}

list_or_start "$@"
exe=$2 bare_exe=$3 image=$4 version=$5
run_case "$1"
