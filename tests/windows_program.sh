#!/usr/bin/env bash
# kestrel.exe end to end under Wine, checked from the Linux side: the exact
# report bytes on a Linux pipe, the files it makes, what Linux's sqlite3
# reads from its database, and its exit statuses.
set -euo pipefail
exe=$1 without_engine=$2 image=$3 version=$4
fail() { echo "FAIL: $*" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$exe" "$dir/kestrel.exe"
mkdir "$dir/bare"
cp "$without_engine" "$dir/bare/kestrel.exe"

run() { wine "$dir/kestrel.exe" 2>"$dir/err" | cat >"$dir/out"; echo "${PIPESTATUS[0]}"; }

# First run in an empty directory.
status=$(run)
[[ $status -eq 0 ]] || fail "first run exited $status: $(cat "$dir/err")"
[[ ! -s "$dir/err" ]] || fail "first run wrote to standard error: $(cat "$dir/err")"
rule=$(printf -- '-%.0s' $(seq 49))
uid=$(sed -n 2p "$dir/out" | tr -d '\r' | sed 's/^  uuid=//')
[[ $uid =~ ^[0-9]{40}$ && $uid != 0000000000000000000000000000000000000000 ]] ||
  fail "no installation UID in: $(cat "$dir/out")"
printf '%s\r\n  uuid=%s\r\n%s\r\n' "$rule" "$uid" "$rule" | cmp - "$dir/out" ||
  fail "the report is not the 151 expected bytes"

# db.dll is the carried image, stamped 384 bytes before its end.
size=$(stat -c %s "$image")
[[ $(stat -c %s "$dir/db.dll") -eq $size ]] || fail "db.dll is not the size of the image"
differing=$({ cmp -l "$image" "$dir/db.dll" || true; } | awk -v lo=$((size - 384 + 1)) -v hi=$((size - 384 + 16)) \
  '$1 < lo || $1 > hi {bad++} END {print bad + 0}')
[[ $differing -eq 0 ]] || fail "db.dll differs from the image outside the stamp"

# The database, as Linux's sqlite3 reads it.
keys=$(sqlite3 "$dir/kestrel.db" "SELECT group_concat(rowid, ' ') FROM (SELECT rowid FROM meta ORDER BY oid)")
[[ $keys == "me generator version build uuid db.uuid" ]] || fail "meta keys: $keys"
[[ $(sqlite3 "$dir/kestrel.db" "SELECT value FROM meta WHERE rowid='uuid'") == "$uid" ]] ||
  fail "meta uuid is not the printed UID"
[[ $(sqlite3 "$dir/kestrel.db" "SELECT value FROM meta WHERE rowid='version'") == "$version" ]] ||
  fail "meta version is not $version"
[[ $(sqlite3 "$dir/kestrel.db" "SELECT value FROM meta WHERE rowid='generator'") == kestrel.exe ]] ||
  fail "meta generator is not kestrel.exe"

# Second run: the same UID, nothing rewritten.
sums=$(sha256sum "$dir/db.dll" "$dir/kestrel.db")
cp "$dir/out" "$dir/first"
status=$(run)
[[ $status -eq 0 ]] || fail "second run exited $status"
cmp -s "$dir/first" "$dir/out" || fail "second run printed something else"
[[ $(sha256sum "$dir/db.dll" "$dir/kestrel.db") == "$sums" ]] || fail "files changed"

# Neither the variables of an older build's trial nor a trial child's mark
# written by hand make a run a trial child: with a section handle that the
# process does not hold (or holds as something else), each is a normal run.
token=0123456789abcdef0123456789abcdef
for how in variables 0000000000000000 0000000000000004 0000000000000008 \
  000000000000000c 0000000000000010 0000000000000020 0000000000000040 \
  ffffffffffffffff; do
  set +e
  if [[ $how == variables ]]; then
    KESTREL_ENGINE_TRIAL="Z:${dir//\//\\}\\db.dll" KESTREL_ENGINE_TRIAL_SCRATCH='Z:\tmp' \
      wine "$dir/kestrel.exe" 2>"$dir/err" | cat >"$dir/out"
  else
    wine "$dir/kestrel.exe" "kestrel-trial:$how:$token" 2>"$dir/err" | cat >"$dir/out"
  fi
  status=${PIPESTATUS[0]}
  set -e
  [[ $status -eq 0 ]] || fail "a run with $how exited $status: $(cat "$dir/err")"
  [[ ! -s "$dir/err" ]] || fail "a run with $how wrote to standard error: $(cat "$dir/err")"
  cmp -s "$dir/first" "$dir/out" || fail "a run with $how printed: $(cat -v "$dir/out")"
done
[[ $(sha256sum "$dir/db.dll" "$dir/kestrel.db") == "$sums" ]] || fail "a marked run changed files"

# Standard output that fails, full or closed: a report on standard error,
# exit status 1.
for how in full closed; do
  set +e
  if [[ $how == full ]]; then
    wine "$dir/kestrel.exe" >/dev/full 2>"$dir/err"
  else
    wine "$dir/kestrel.exe" >&- 2>"$dir/err"
  fi
  status=$?
  set -e
  [[ $status -eq 1 ]] || fail "a $how standard output gave exit status $status"
  grep -q "I/O error" "$dir/err" || fail "no I/O error report: $(cat "$dir/err")"
done

# On a console the report is in the console's code page (under Wine 437,
# which its console shows on the terminal as UTF-8), not in the process's
# UTF-8: "é" in the executable's name reads right, and "日", which that code
# page lacks, becomes "?". The terminal breaks lines at 80 columns.
cp "$exe" "$dir/kestrel-é-日.exe"
set +e
script -qec "wine '$dir/kestrel-é-日.exe' >/dev/full" /dev/null </dev/null >"$dir/tty"
status=$?
set -e
[[ $status -eq 1 ]] || fail "a full standard output on a console gave exit status $status"
sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$dir/tty" | tr -d '\r\n' | grep -q 'I/O error in kestrel-é-?\.exe at 0x' ||
  fail "the report on a console: $(cat -v "$dir/tty")"
rm "$dir/kestrel-é-日.exe"

# A build without the engine image fails to start, in a directory where it
# would have to write db.dll.
set +e
wine "$dir/bare/kestrel.exe" 2>"$dir/err" | cat >"$dir/out"
status=${PIPESTATUS[0]}
set -e
[[ $status -eq 217 ]] || fail "a build without the engine exited $status"
grep -Eq '^Runtime error 217 at 0x[0-9a-f]+' "$dir/out" || fail "no run-time error line: $(cat "$dir/out")"
[[ $(ls "$dir/bare") == kestrel.exe ]] || fail "a build without the engine left files"

echo "windows program: all checks passed (UID $uid)"
